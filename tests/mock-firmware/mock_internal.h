// Shared between the mock's two sources: the service entry points and small helpers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tests/mock-firmware/mock_firmware.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size)   ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace mock {

inline uint64_t addr_of(const void *p) { return reinterpret_cast<uintptr_t>(p); }
inline void *ptr_of(uint64_t a) { return reinterpret_cast<void *>(static_cast<uintptr_t>(a)); }

[[noreturn]] inline void mock_abort(const char *what)
{
    std::fprintf(stderr, "mock firmware: %s\n", what);
    std::abort();
}

// A protocol structure as the mock lays it out in firmware memory: the UEFI part first, so
// that "This" leads back to the mock object that serves it.
template <class Protocol, class Owner>
struct Instance {
    Protocol proto;
    Owner *owner;
    static Owner &of(const void *This) { return *static_cast<const Instance *>(This)->owner; }
};

// Everything the mock keeps; member names follow the public accessors.
struct Firmware::State {
    uint64_t arena_base, arena_size;
    uint8_t *arena = nullptr;
    uint64_t internal_next;
    uint64_t ram_end() const { return arena_base + arena_size - kInternalAreaSize; }

    EFI_SYSTEM_TABLE *st;
    EFI_BOOT_SERVICES *bs;
    EFI_RUNTIME_SERVICES *rt;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *con_out;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in;
    EFI_HANDLE image_handle;
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
    EFI_CONFIGURATION_TABLE *config_array;

    std::vector<Region> regions;
    UINTN map_key = 1;
    std::vector<PageBlock> page_blocks;  // the caller's live pages, split on partial release
    std::map<uint64_t, PoolBlock> pool;
    std::vector<PoolBlock> freed_pool;

    std::vector<Call> calls;
    struct Fault {
        std::string service;
        unsigned remaining;  // calls until the failing one, that one included
        bool every;
        EFI_STATUS status;
    };
    std::vector<Fault> faults;
    struct Hook {
        std::string service;
        unsigned remaining;
        bool every;
        std::function<void()> action;
    };
    std::vector<Hook> hooks;
    std::vector<std::string> misuse;

    struct Variable {
        std::u16string name;
        EFI_GUID vendor;
        UINT32 attributes;
        Bytes data;
    };
    std::vector<Variable> variables;
    std::vector<std::u16string> variables_read;
    bool exited = false;
    std::optional<VirtualMapCall> virtual_map;

    std::vector<std::u16string> console_strings;
    struct Key {
        EFI_INPUT_KEY key;
        uint64_t at;
    };
    std::vector<Key> keys;
    uint64_t now = 0;
    struct Event {
        bool armed = false;
        uint64_t deadline = 0;
        uint64_t period = 0;
        bool signalled = false;
    };
    std::map<EFI_EVENT, Event> events;
    EFI_EVENT key_event;

    struct HandleEntry {
        EFI_HANDLE handle;
        std::vector<std::pair<EFI_GUID, void *>> protocols;
    };
    std::vector<HandleEntry> handles;
    std::vector<EFI_HANDLE> disconnected;

    std::vector<std::unique_ptr<FileSystem>> file_systems;
    std::vector<std::unique_ptr<LoadFile2Device>> load_files;
    std::vector<std::unique_ptr<GraphicsOutput>> graphics;
    std::vector<std::unique_ptr<Rng>> rngs;
    std::vector<std::unique_ptr<Tcg2>> tcg2s;
    std::vector<std::unique_ptr<PciDevice>> pci_devices;
};

struct Firmware::Impl {
    static State &s() { return current().state(); }
    // Logs the call; returns the injected status when a fault is armed for it.
    static std::optional<EFI_STATUS> enter(const char *service, std::vector<uint64_t> args,
                                           const EFI_GUID *guid = nullptr);
    static void misuse(const std::string &what) { s().misuse.push_back(what); }

    // Memory (mock_firmware.cpp).
    static EFI_STATUS allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, uint64_t pages,
                               uint64_t *address);
    static void release(uint64_t start, uint64_t pages);
    static void *allocate_caller_pool(EFI_MEMORY_TYPE type, UINTN size, bool *ok);
    // Mock structures in the internal area: zeroed, never reused, poisoned when released.
    static void *internal_alloc(size_t size);
    static void internal_free(void *p, size_t size);
    template <class T>
    static T *make()
    {
        return new (internal_alloc(sizeof(T))) T();
    }

    // Console, events, handles and protocols (mock_protocols.cpp).
    static void install_console();
    static void install_boot_protocol_services(EFI_BOOT_SERVICES *bs);
};

}  // namespace mock
