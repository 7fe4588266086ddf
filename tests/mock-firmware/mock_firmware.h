// A host double of the UEFI firmware that the stub runs under. Host tests build the stub's
// sources for x86-64 and hand them `fw.system_table()`; every service the stub calls lands
// here. One Firmware exists at a time (the boot services take no "This", so the mock is found
// through a global while it lives).
//
// Memory: simulated physical memory is a window of host memory mapped at a fixed address below
// 4 GiB (default 0x40000000, 256 MiB), so the 32-bit address slots of the stub hold real
// pointers. Tables, protocol structures, handles, placed blobs and every allocation live there.
// Memory that is not allocated is poisoned for AddressSanitizer: a stub that reads a freed or
// never-allocated block, or past the end of a pool block, fails the test.
//
// Typical test:
//
//   mock::Firmware fw;                                  // default map: RAM at 0x40000000
//   fw.set_load_options(u"dtb=a.dtb quiet");
//   fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);    // the 2nd AllocatePool from now fails
//   EFI_STATUS s = some_stub_function(...);              // stub reads saved_system_table
//   EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: ...\r\n");
//   EXPECT_TRUE(fw.live_pool().empty());                 // nothing leaked
//   EXPECT_TRUE(fw.misuse().empty());                    // no double free, no call after exit
//   EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"AllocatePool", "GetMemoryMap"}));
//
// Handle buffers (LocateHandle, LocateHandleBuffer) hold sizeof(EFI_HANDLE) bytes per handle:
// 4 on the target, 8 here; UINTN and EFI_STATUS are 32 bits in both builds.
//
// (tests/mock-firmware/stub_test.h has a fixture that also resets the stub's globals and
// points saved_system_table at the mock.)
//
// Service names in the call log and for fault injection are the UEFI names: boot and runtime
// services plain ("AllocatePages", "GetVariable", "SetVirtualAddressMap"), protocol functions
// with a prefix: "ConOut.OutputString", "ConIn.ReadKeyStroke", "FileSystem.OpenVolume",
// "File.Open", "File.Read", "File.GetInfo", "File.Close", "LoadFile2.LoadFile",
// "Gop.QueryMode", "Gop.SetMode", "Rng.GetRNG", "Tcg2.GetEventLog", "PciIo.GetLocation",
// "PciIo.Pci.Read", "PciIo.Pci.Write", "PciIo.Attributes".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi-stub/efi/efi.h"

// Byte equality, for tests and the mock (the stub itself compares GUIDs with memcmp).
bool operator==(const EFI_GUID &a, const EFI_GUID &b);

namespace mock {

using Bytes = std::vector<uint8_t>;

inline constexpr uint64_t kDefaultArenaBase = 0x40000000;
inline constexpr uint64_t kDefaultArenaSize = 256u << 20;
inline constexpr uint64_t kInternalAreaSize = 16u << 20;  // top of the arena: mock structures

// One firmware call as the log keeps it: the service name, its arguments as integers and the
// GUID it was given (zero when none or null). The arguments, in this order:
//   AllocatePages: type, memory type, pages, *Memory on entry   FreePages: address, pages
//   AllocatePool: memory type, size   FreePool: pointer   GetMemoryMap: *MemoryMapSize, map
//   ExitBootServices: image handle, map key   InstallConfigurationTable: table
//   GetVariable: *DataSize   SetVirtualAddressMap: map size, descriptor size, version, map
//   CreateEvent: type, TPL, notify, context   SetTimer: event, type, trigger time (100 ns)
//   WaitForEvent: count   Stall: microseconds   CloseEvent, SignalEvent, CheckEvent: event
//   HandleProtocol: handle   OpenProtocol: handle, agent, controller, attributes
//   LocateHandle: search type, search key, *BufferSize   LocateHandleBuffer: search type, key
//   LocateProtocol: registration   DisconnectController: controller, driver, child
//   File.Open: open mode, attributes   File.Read: *BufferSize, buffer   File.GetInfo: *BufferSize
//   LoadFile2.LoadFile: boot policy, *BufferSize, buffer   Gop.QueryMode, Gop.SetMode: mode
//   Rng.GetRNG: length, buffer   Tcg2.GetEventLog: format
//   PciIo.Pci.Read: width, offset, count   PciIo.Pci.Write: width, offset, count, first unit
//   PciIo.Attributes: operation, attributes   the rest: none
struct Call {
    std::string service;
    std::vector<uint64_t> args;
    EFI_GUID guid{};
};

struct Region {  // one entry of the memory map
    EFI_MEMORY_TYPE type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = 0;
    uint64_t virtual_start = 0;
};

struct PoolBlock {
    uint64_t address;
    UINTN size;
    EFI_MEMORY_TYPE type;
    Bytes contents;  // freed blocks only: the bytes the block held when FreePool was called
};

struct PageBlock {
    uint64_t address;
    uint64_t pages;
    EFI_MEMORY_TYPE type;
};

struct VirtualMapCall {  // the arguments of SetVirtualAddressMap
    UINTN map_size;
    UINTN descriptor_size;
    UINT32 descriptor_version;
    Bytes map;  // copy of the map_size bytes handed over
};

struct GraphicsMode {
    UINT32 width = 1024;
    UINT32 height = 768;
    EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor;
    EFI_PIXEL_BITMASK masks{};              // for PixelBitMask
    UINT32 pixels_per_scan_line = 0;        // 0: same as width
    EFI_STATUS query_status = EFI_SUCCESS;  // what QueryMode of this mode returns
};

class Firmware;

// An in-memory volume: SIMPLE_FILE_SYSTEM on a handle. Names are matched without a leading
// '\\' and ignoring ASCII case, as on FAT.
//   auto &fs = fw.add_file_system(fw.loaded_image()->DeviceHandle);
//   fs.add_file(u"a.dtb", bytes);
//   fs.file(u"a.dtb").read_limit = 100;   // every Read returns at most 100 bytes (0: none)
struct FileSystem {
    struct File {
        std::u16string name;
        Bytes data;
        std::optional<UINTN> read_limit;  // bytes per Read call
        bool directory = false;           // GetInfo reports EFI_FILE_DIRECTORY
    };
    File &add_file(std::u16string name, Bytes data);
    File &file(const std::u16string &name);

    EFI_HANDLE handle;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol;
    std::vector<File> files;
    int open_files = 0;  // handles opened and not closed, the root included
};

// LoadFile2 on a handle that also carries a device path (e.g. the initrd's vendor media path).
struct LoadFile2Device {
    EFI_HANDLE handle;
    EFI_LOAD_FILE2_PROTOCOL *protocol;
    Bytes content;
    std::optional<UINTN> deliver;   // bytes a loading call delivers (fewer than announced)
    std::vector<Bytes> paths_seen;  // the FilePath of each LoadFile call, up to its end node
};

// A graphics output with modes; Mode->Info and FrameBufferBase follow SetMode.
struct GraphicsOutput {
    EFI_HANDLE handle;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol;
    std::vector<GraphicsMode> modes;
    EFI_PHYSICAL_ADDRESS frame_buffer_base = 0x30000000;
    EFI_STATUS set_mode_status = EFI_SUCCESS;
    void set_current(UINT32 mode);  // changes the mode without a SetMode call being logged
};

// RNG: GetRNG hands out scripted bytes first, then a counter (1, 2, 3, ...).
struct Rng {
    EFI_RNG_PROTOCOL *protocol;
    std::vector<EFI_GUID> algorithms;  // accepted non-null algorithms (default: RAW)
    Bytes script;
    uint8_t counter = 0;
    struct Request {
        bool default_algorithm;
        EFI_GUID algorithm;
        UINTN length;
    };
    std::vector<Request> requests;
};

// TCG2: GetEventLog answers from the logs set per format (location 0 for an empty log); a
// format without a log is EFI_INVALID_PARAMETER. The final-events table is an ordinary table:
//   fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, fw.place(table_bytes));
struct Tcg2 {
    EFI_TCG2_PROTOCOL *protocol;
    struct Log {
        uint64_t location = 0;
        uint64_t last_entry = 0;
    };
    std::map<EFI_TCG2_EVENT_LOG_FORMAT, Log> logs;
    // Places the log in firmware memory; last_entry_offset is the offset of its last event.
    void set_log(Firmware &fw, EFI_TCG2_EVENT_LOG_FORMAT format, const Bytes &log,
                 uint64_t last_entry_offset);
};

// A PCI function with a 256-byte configuration space.
struct PciDevice {
    EFI_HANDLE handle;
    EFI_PCI_IO_PROTOCOL *protocol;
    UINTN segment, bus, device, function;
    uint8_t config[256]{};
    uint64_t attributes = 0, supported_attributes = 0;
    EFI_STATUS location_status = EFI_SUCCESS;
    EFI_STATUS read_status = EFI_SUCCESS;
    EFI_STATUS write_status = EFI_SUCCESS;
    struct Write {
        UINT32 offset;
        EFI_PCI_IO_PROTOCOL_WIDTH width;
        uint64_t value;
    };
    std::vector<Write> writes;
    uint16_t config16(UINT32 offset) const { return config[offset] | config[offset + 1] << 8; }
    void set_config16(UINT32 offset, uint16_t v)
    {
        config[offset] = uint8_t(v);
        config[offset + 1] = uint8_t(v >> 8);
    }
};

class Firmware {
public:
    explicit Firmware(uint64_t arena_base = kDefaultArenaBase,
                      uint64_t arena_size = kDefaultArenaSize);
    ~Firmware();
    Firmware(const Firmware &) = delete;
    Firmware &operator=(const Firmware &) = delete;

    EFI_SYSTEM_TABLE *system_table();
    EFI_HANDLE image_handle();
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image();

    // --- Memory map and pages ------------------------------------------------------------------
    // The default map: EfiConventionalMemory over the arena below the internal area, and the
    // internal area as EfiBootServicesData. Regions keep the order they are added in (the map is
    // not sorted); allocations split them in place. EfiConventionalMemory outside the arena is
    // described but can be taken by AllocateAddress only (it has no host memory behind it).
    // Arena memory stays poisoned until it is allocated, whatever type its region has.
    uint64_t arena_base() const;
    uint64_t ram_end() const;  // end of the RAM that the default map describes
    void clear_memory_map();   // drops every region (the internal area keeps working)
    void add_region(const Region &r);
    const std::vector<Region> &regions() const;
    std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;  // the live map as descriptors
    UINTN descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);  // may be set above 40
    UINT32 descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    // When set, GetMemoryMap reports these descriptors instead of the live map (allocations
    // still split the live map): for tests that need a map of an exact size or shape.
    std::optional<std::vector<Region>> reported_map;
    UINTN map_key() const;  // changes on every allocation and release
    void bump_map_key();

    // Pages allocated through AllocatePages and not released, merged per memory type.
    std::vector<PageBlock> live_pages() const;
    // The number of pages in live_pages().
    uint64_t live_page_count() const;
    // Pool blocks handed to the caller (AllocatePool, QueryMode's information, the buffer of
    // LocateHandleBuffer) and not freed; and every freed block with its last contents.
    std::vector<PoolBlock> live_pool() const;
    const std::vector<PoolBlock> &freed_pool() const;
    // Firmware-owned copy of bytes below 4 GiB (configuration tables, logs, device trees).
    void *place(const Bytes &bytes);
    void *place(const void *data, size_t size);

    // --- Call log, fault injection, misuse ------------------------------------------------------
    const std::vector<Call> &calls() const;
    std::vector<std::string> call_names() const;
    std::vector<Call> calls_of(const std::string &service) const;
    size_t count(const std::string &service) const { return calls_of(service).size(); }
    // Names of the calls after the last call of service (all calls when there was none), e.g.
    //   EXPECT_EQ(fw.calls_after_last("GetMemoryMap"),
    //             std::vector<std::string>{"ExitBootServices"});
    std::vector<std::string> calls_after_last(const std::string &service) const;
    void clear_calls();
    // The nth call of service from now (1 = the next one) returns status and does nothing
    // else; with nth = 0 every call does. Output arguments are left untouched.
    void fail(const std::string &service, unsigned nth, EFI_STATUS status);
    // Runs action when the nth call of service from now arrives (nth = 0: every call), before
    // the service does its work or a fault applies, e.g. to change the map behind the caller:
    //   fw.on_call("ExitBootServices", 1, [&] { fw.bump_map_key(); });
    void on_call(const std::string &service, unsigned nth, std::function<void()> action);
    // Things a real firmware would not survive or that a correct stub never does: double or
    // unknown FreePool, FreePages of pages not allocated, boot services after ExitBootServices,
    // waiting on events that can never be signalled.
    const std::vector<std::string> &misuse() const;

    // --- Configuration tables and variables -----------------------------------------------------
    EFI_STATUS install_table(const EFI_GUID &guid, void *table);  // not logged
    void *config_table(const EFI_GUID &guid) const;               // null when absent
    void set_variable(const std::u16string &name, const EFI_GUID &vendor, UINT32 attributes,
                      const Bytes &data);
    const std::vector<std::u16string> &variables_read() const;

    // --- Leaving boot services and the runtime map -------------------------------------------
    bool boot_services_exited() const;
    const std::optional<VirtualMapCall> &virtual_map_call() const;

    // --- Console --------------------------------------------------------------------------------
    const std::vector<std::u16string> &console_strings() const;  // one per OutputString
    std::string console_text() const;  // every OutputString so far, as UTF-8
    void clear_console();
    // A key that becomes readable after_us microseconds of virtual time from now.
    void push_key(UINT16 scan_code, CHAR16 unicode_char, uint64_t after_us = 0);
    uint64_t now_100ns() const;  // virtual clock: WaitForEvent and Stall move it
    size_t open_events() const;  // created and not closed (WaitForKey excluded)

    // --- Handles and protocols ---------------------------------------------------------------
    EFI_HANDLE create_handle();
    void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
    // Sets the loaded image's options to text (with its NUL unless without_nul) or raw bytes.
    void set_load_options(const std::u16string &text, bool without_nul = false);
    void set_load_options_raw(const Bytes &bytes);
    FileSystem &add_file_system(EFI_HANDLE handle = nullptr);  // null: a new handle
    LoadFile2Device &add_load_file2(const Bytes &device_path, Bytes content);
    GraphicsOutput &add_graphics_output(std::vector<GraphicsMode> modes, UINT32 current = 0,
                                        bool console_out = false);
    Rng &add_rng();
    Tcg2 &add_tcg2();
    PciDevice &add_pci_device(UINTN segment, UINTN bus, UINTN device, UINTN function);
    const std::vector<EFI_HANDLE> &disconnected() const;  // DisconnectController handles

    // A device path of one vendor media node and the end node (24 bytes).
    static Bytes vendor_media_path(const EFI_GUID &guid);

    // The mock's state; the service entry points reach it through current().
    struct State;
    struct Impl;
    State &state() { return *state_; }
    static Firmware &current();

private:
    std::unique_ptr<State> state_;
};

std::string utf16_to_utf8(const std::u16string &s);

}  // namespace mock
