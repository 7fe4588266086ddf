// The firmware double behind options_fixture; one instance at a time, kept in statics because
// the firmware calls carry no context.
#include "tests/uefi-options/options_fixture.h"

#include <string.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <map>

#include "uefi-stub/stub_globals.h"

namespace {

// Plays the firmware's boot services and text console for the stub, with pages, pool blocks and
// the memory map kept as bookkeeping in one heap-allocated state object. SetUp maps two fixed
// address ranges once per process; reset_firmware then builds a new state, hooks the callbacks
// into its tables and points saved_system_table at it. Each boot service logs its call first, and
// the two allocators and GetMemoryMap then ask take_fault whether to fail, so injected failures
// still show in the log. The fixture's queries read the same state and are valid only between
// SetUp and TearDown.
struct firmware_state {
    EFI_SYSTEM_TABLE system_table;
    EFI_BOOT_SERVICES boot_services;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console;
    std::string console_text;
    std::map<void *, size_t> pool;
    int pool_allocations = 0;
    std::vector<bool> page_used;
    std::vector<firmware_call> log;
    struct fault {
        int calls_to_go;
        EFI_STATUS status;
        bool persistent;
    };
    std::map<std::string, fault> faults;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    uint32_t descriptor_size = 40;
    uint32_t growth = 0;
    uint32_t map_calls = 0;
    UINTN map_key = 0;
};

// Null outside a running test; the callbacks and queries dereference it unchecked.
firmware_state *state;
void *simulated_memory;
void *pool_memory;
// Offset into the pool that only grows until the next reset, so a freed address is not handed out
// again and a late use of it hits poisoned memory.
uint32_t pool_cursor;

// Pool blocks come from their own stretch below 4 GiB (the stub keeps some pool addresses in
// 32-bit words), each between poisoned red zones, and stay poisoned once freed.
constexpr uint32_t kPoolBase = 0x50000000;
constexpr uint32_t kPoolSize = 0x1000000;
// A multiple of 8, so blocks stay aligned to ASan's 8-byte shadow granule.
constexpr uint32_t kRedZone = 64;

void *map_below_4gib(uint32_t address, uint32_t size)
{
    // MAP_FIXED_NOREPLACE fails rather than overwrite an existing mapping. A kernel that does not
    // know the flag takes the address as a hint and may map elsewhere, hence the comparison of the
    // result.
    void *memory = mmap(reinterpret_cast<void *>(uintptr_t{address}), size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    return memory == reinterpret_cast<void *>(uintptr_t{address}) ? memory : nullptr;
}

void *take_pool_block(size_t size)
{
    // Only the cursor uses the rounded size. For 13 bytes it moves by 16, but just 13 are
    // unpoisoned, so an overrun by one byte is caught.
    size_t rounded = (size + 7) & ~size_t{7};
    if (pool_cursor + kRedZone + rounded + kRedZone > kPoolSize)
        return nullptr;
    auto *block = static_cast<uint8_t *>(pool_memory) + pool_cursor + kRedZone;
    // Counts one red zone, because the zone after this block is also the one before the next. From
    // cursor 0, a 13-byte block sits at 64, the cursor becomes 80 and the next block starts at
    // 144.
    pool_cursor += kRedZone + static_cast<uint32_t>(rounded);
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    // Pool memory is not promised to be zeroed; the fill exposes code that assumes it is.
    memset(block, 0xcc, size);
    return block;
}

// True means the caller must return *status at once; otherwise *status is left unset. With n = 3,
// two calls pass while calls_to_go drops to 1, and the third fails. A persistent fault stays at 1
// and so hits each later call too.
bool take_fault(const char *service, EFI_STATUS *status)
{
    auto it = state->faults.find(service);
    if (it == state->faults.end())
        return false;
    auto &f = it->second;
    if (f.calls_to_go > 1) {
        f.calls_to_go--;
        return false;
    }
    *status = f.status;
    if (!f.persistent)
        state->faults.erase(it);
    return true;
}

constexpr uint32_t kPages = kSimulatedSize / 0x1000;

bool range_free(uint64_t address, uint64_t pages)
{
    // Bounds are checked before page_used is indexed, and the page limit keeps the product small.
    // One page at 0x43fff000 ends exactly at the top, 0x44000000, and is accepted; two pages there
    // are not.
    if (address < kSimulatedBase || address % 0x1000 != 0 || pages > kPages ||
        address + pages * 0x1000 > uint64_t{kSimulatedBase} + kSimulatedSize)
        return false;
    uint64_t first = (address - kSimulatedBase) / 0x1000;
    for (uint64_t i = first; i < first + pages; i++)
        if (state->page_used[i])
            return false;
    return true;
}

void mark(uint64_t address, uint64_t pages, bool used)
{
    uint64_t first = (address - kSimulatedBase) / 0x1000;
    for (uint64_t i = first; i < first + pages; i++)
        state->page_used[i] = used;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS *memory)
{
    // Logs *memory before it is overwritten, so the log keeps the address or limit that was asked
    // for.
    state->log.push_back({"AllocatePages", type, memory_type, pages, *memory});
    EFI_STATUS status;
    if (take_fault("AllocatePages", &status))
        return status;
    if (pages == 0)
        return EFI_INVALID_PARAMETER;
    if (type == AllocateAddress) {
        if (!range_free(*memory, pages))
            return EFI_NOT_FOUND;
        mark(*memory, pages, true);
        return EFI_SUCCESS;
    }
    // Highest free fit whose last byte is at or below the limit.
    uint64_t limit = type == AllocateMaxAddress ? *memory : 0xffffffff;
    // top is the exclusive end of the candidate range. With a limit of 0x41ffffff and one page,
    // the first top to pass is 0x42000000, giving 0x41fff000 if that page is free.
    for (uint64_t top = uint64_t{kSimulatedBase} + kSimulatedSize; top >= kSimulatedBase + pages * 0x1000;
         top -= 0x1000) {
        uint64_t start = top - pages * 0x1000;
        if (top - 1 <= limit && range_free(start, pages)) {
            mark(start, pages, true);
            *memory = start;
            return EFI_SUCCESS;
        }
    }
    return EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    state->log.push_back({"FreePages", memory, pages});
    if (memory < kSimulatedBase || memory + uint64_t{pages} * 0x1000 > uint64_t{kSimulatedBase} + kSimulatedSize)
        return EFI_NOT_FOUND;
    uint64_t first = (memory - kSimulatedBase) / 0x1000;
    // Checks the whole range before marking, so a range with one unallocated page is refused with
    // nothing freed.
    for (uint64_t i = first; i < first + pages; i++)
        if (!state->page_used[i])
            return EFI_NOT_FOUND;
    mark(memory, pages, false);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    state->log.push_back({"AllocatePool", size, type});
    EFI_STATUS status;
    if (take_fault("AllocatePool", &status))
        return status;
    *buffer = take_pool_block(size);
    if (*buffer == nullptr)
        return EFI_OUT_OF_RESOURCES;
    // Stores the requested size, not the rounded one; free_pool needs no more, as the tail was
    // never unpoisoned.
    state->pool[*buffer] = size;
    state->pool_allocations++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(void *buffer)
{
    state->log.push_back({"FreePool"});
    auto it = state->pool.find(buffer);
    if (it == state->pool.end()) {
        // A second free of the same block lands here as well, since the first one erased its
        // entry.
        ADD_FAILURE() << "FreePool of a block that is not pool memory";
        return EFI_INVALID_PARAMETER;
    }
    // Must come before the erase, which invalidates the iterator holding the size.
    ASAN_POISON_MEMORY_REGION(buffer, it->second);
    state->pool.erase(it);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                 UINTN *descriptor_size, UINT32 *version)
{
    state->log.push_back({"GetMemoryMap", *size});
    // The old count equals 1 on the second call only. Three descriptors with a growth of 2 are
    // reported as 3 the first time and 5 from then on. This runs ahead of the fault check, so a
    // call that fails by injection counts too.
    if (state->map_calls++ == 1 && !state->map.empty())
        state->map.insert(state->map.end(), state->growth, state->map.back());
    EFI_STATUS status;
    if (take_fault("GetMemoryMap", &status))
        return status;
    UINTN needed = static_cast<UINTN>(state->map.size() * state->descriptor_size);
    *descriptor_size = state->descriptor_size;
    // The stride has already been written here, so a caller can work out room for extra
    // descriptors; key and version stay untouched.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto *bytes = reinterpret_cast<uint8_t *>(map);
    // With a stride of 48, the 8 bytes after each 40-byte descriptor keep this fill, so code
    // stepping by the struct size instead of the reported stride reads garbage.
    memset(bytes, 0xa5, needed);
    for (size_t i = 0; i < state->map.size(); i++)
        memcpy(bytes + i * state->descriptor_size, &state->map[i],
               std::min<size_t>(sizeof(EFI_MEMORY_DESCRIPTOR), state->descriptor_size));
    *size = needed;
    *key = ++state->map_key;
    *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    return EFI_SUCCESS;
}

// Lone surrogates are encoded like other three-byte values, so 0xd83d becomes ED A0 BD and stays
// visible in the captured text.
void append_utf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text)
{
    for (; *text != 0; text++) {
        uint32_t cp = *text;
        if (cp >= 0xd800 && cp <= 0xdbff && text[1] >= 0xdc00 && text[1] <= 0xdfff) {
            // For D83D DE00 this is 0x10000 + 0xf400 + 0x200 = 0x1f600. Looking at text[1] stays
            // in bounds because the current unit is not the terminator.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (text[1] - 0xdc00);
            text++;
        }
        append_utf8(state->console_text, cp);
    }
    return EFI_SUCCESS;
}

}  // namespace

std::ostream &operator<<(std::ostream &out, const firmware_call &call)
{
    return out << call.service << std::hex << "(0x" << call.a << ", 0x" << call.b << ", 0x"
               << call.c << ", 0x" << call.d << ")" << std::dec;
}

EFI_MEMORY_DESCRIPTOR descriptor(uint32_t type, uint64_t start, uint64_t pages)
{
    EFI_MEMORY_DESCRIPTOR d = {};
    d.Type = type;
    d.PhysicalStart = start;
    d.NumberOfPages = pages;
    return d;
}

void options_fixture::SetUp()
{
    // The mappings last for the whole process. Page contents therefore carry over between tests;
    // only the bookkeeping starts afresh.
    if (simulated_memory == nullptr) {
        simulated_memory = map_below_4gib(kSimulatedBase, kSimulatedSize);
        pool_memory = map_below_4gib(kPoolBase, kPoolSize);
        ASSERT_NE(simulated_memory, nullptr);
        ASSERT_NE(pool_memory, nullptr);
    }
    reset_firmware();
}

void options_fixture::TearDown()
{
    delete state;
    state = nullptr;
    saved_system_table = nullptr;
}

void options_fixture::reset_firmware()
{
    delete state;
    // Value-initialised, so services not assigned below are null pointers.
    state = new firmware_state{};
    // Also revokes blocks the previous state never freed, before the cursor returns to the start.
    ASAN_POISON_MEMORY_REGION(pool_memory, kPoolSize);
    pool_cursor = 0;
    state->page_used.assign(kPages, false);
    state->boot_services.AllocatePages = allocate_pages;
    state->boot_services.FreePages = free_pages;
    state->boot_services.AllocatePool = allocate_pool;
    // Qualified because the plain name would find the fixture's own member here.
    state->boot_services.FreePool = ::free_pool;
    state->boot_services.GetMemoryMap = get_memory_map;
    state->console.OutputString = output_string;
    state->system_table.BootServices = &state->boot_services;
    state->system_table.ConOut = &state->console;
    reset_stub_globals();
    // Set after the globals are reset, so that the reset cannot undo it.
    saved_system_table = &state->system_table;
}

std::string options_fixture::console_output() const { return state->console_text; }
// Counts successful GetMemoryMap calls since the reset; 0 before the first.
uint32_t options_fixture::last_map_key() const { return state->map_key; }
int options_fixture::live_pool_blocks() const { return static_cast<int>(state->pool.size()); }
int options_fixture::pool_allocations_made() const { return state->pool_allocations; }
// Goes through the firmware callback, so a test's own frees are logged and checked as well.
void options_fixture::free_pool(void *block) { ::free_pool(block); }

uint32_t options_fixture::live_pages() const
{
    uint32_t count = 0;
    for (bool used : state->page_used)
        count += used;
    return count;
}

bool options_fixture::pages_allocated(uint32_t address, uint32_t pages) const
{
    // An address below the base wraps to a huge index, which the kPages check turns into false.
    uint64_t first = (uint64_t{address} - kSimulatedBase) / 0x1000;
    for (uint64_t i = first; i < first + pages; i++)
        if (i >= kPages || !state->page_used[i])
            return false;
    return true;
}

std::vector<firmware_call> options_fixture::calls(const char *service) const
{
    std::vector<firmware_call> out;
    for (const auto &call : state->log)
        if (call.service == service)
            out.push_back(call);
    return out;
}

void options_fixture::fail_call(const char *service, int n, EFI_STATUS status)
{
    // Replaces a fault still pending for the same service. It takes effect for AllocatePages,
    // AllocatePool and GetMemoryMap, the services that consult take_fault.
    state->faults[service] = {n, status, false};
}

void options_fixture::fail_calls_from(const char *service, int n, EFI_STATUS status)
{
    state->faults[service] = {n, status, true};
}

void options_fixture::set_memory_map(std::vector<EFI_MEMORY_DESCRIPTOR> map,
                                     uint32_t descriptor_size, uint32_t growth)
{
    state->map = std::move(map);
    state->descriptor_size = descriptor_size;
    state->growth = growth;
    // Restarts the count, so the growth comes at the second call after this one.
    state->map_calls = 0;
}
