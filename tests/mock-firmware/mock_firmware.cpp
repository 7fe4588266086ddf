// The mock's core: simulated physical memory and its map, pages and pool, configuration
// tables, variables, leaving boot services, the call log and fault injection.
#include <sys/mman.h>

#include <algorithm>

#include "tests/mock-firmware/mock_internal.h"

// Compares all 16 bytes, which works because a GUID has no padding. It stands at global scope
// beside EFI_GUID so that argument-dependent lookup finds it from inside namespace mock.
bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof a) == 0; }

namespace mock {
namespace {

// Firmware services are plain C functions with no context argument, so they reach their object
// through this pointer. The constructor sets it and the destructor clears it.
Firmware *g_current = nullptr;

constexpr uint64_t kPage = EFI_PAGE_SIZE;
// The constructor allocates the array at this size once, so the address in the system table stays
// valid as entries come and go. Entry 65 gets EFI_OUT_OF_RESOURCES.
constexpr size_t kConfigCapacity = 64;

// The first address after the region, so neighbouring regions share this value.
uint64_t region_end(const Region &r) { return r.start + r.pages * kPage; }

// Conventional memory means free memory, so nobody may allocate as that type. The values from
// EfiMaxMemoryType up to 0x6fffffff are refused, and those from 0x70000000 on, which UEFI leaves
// to vendors and OS loaders, are accepted.
bool allocatable_type(EFI_MEMORY_TYPE t)
{
    return (t < EfiMaxMemoryType && t != EfiConventionalMemory) || t >= 0x70000000u;
}

// Keeps the order of the regions, which need not be sorted by address. The 0 fills the slot
// between type and physical start.
std::vector<EFI_MEMORY_DESCRIPTOR> descriptors_of(const std::vector<Region> &regions)
{
    std::vector<EFI_MEMORY_DESCRIPTOR> d;
    for (const Region &r : regions)
        d.push_back({r.type, 0, r.start, r.virtual_start, r.pages, r.attribute});
    return d;
}

// The services that enter accepts after ExitBootServices. The strings must match the names the
// entry points pass to enter.
bool runtime_service(const std::string &s)
{
    return s == "GetVariable" || s == "SetVariable" || s == "SetVirtualAddressMap";
}

}  // namespace

// Aborts when no firmware is alive, so callers need no null check.
Firmware &Firmware::current()
{
    if (!g_current)
        mock_abort("a firmware service was called with no mock::Firmware alive");
    return *g_current;
}

// --- Service entry points ------------------------------------------------------------------

std::optional<EFI_STATUS> Firmware::Impl::enter(const char *service, std::vector<uint64_t> args,
                                                const EFI_GUID *guid)
{
    // The order is log, hooks, faults. A failed call is therefore still in the log, and a hook can
    // register a fault that hits the very call it runs in. An empty result tells the service to do
    // its work; a status is what the service must return at once.
    State &f = s();
    Call c{service, std::move(args), {}};
    if (guid)
        c.guid = *guid;
    f.calls.push_back(std::move(c));
    if (f.exited && !runtime_service(service))
        misuse(std::string(service) + " called after ExitBootServices");
    // Walks by index because an action may add hooks and so reallocate the vector. The size is
    // read again each round, so a hook added for the same service with nth 1 still fires during
    // this call.
    for (size_t i = 0; i < f.hooks.size(); ++i) {
        if (f.hooks[i].service != service)
            continue;
        if (f.hooks[i].every) {
            std::function<void()> action = f.hooks[i].action;  // the action may add hooks
            action();
        } else if (--f.hooks[i].remaining == 0) {
            // Taken out and erased before it runs, so an action that calls the same service does
            // not trigger itself again.
            std::function<void()> action = std::move(f.hooks[i].action);
            // The erase moves the next hook to position i, and stepping back lets the loop's ++i
            // land on it. For i = 0 the unsigned value wraps and ++i brings it back to 0.
            f.hooks.erase(f.hooks.begin() + i--);
            action();
        }
    }
    // A fault that fires ends the search, so those behind it are not counted down by this call.
    // With nth 1 and nth 2 registered together on one service, call 1 fails, call 2 passes and
    // call 3 fails.
    for (auto it = f.faults.begin(); it != f.faults.end(); ++it) {
        if (it->service != service)
            continue;
        if (it->every)
            return it->status;
        if (--it->remaining == 0) {
            // Copied first, because erase invalidates the iterator. A counted fault fires once.
            EFI_STATUS s = it->status;
            f.faults.erase(it);
            return s;
        }
    }
    return std::nullopt;
}

namespace {
using Impl = Firmware::Impl;
using State = Firmware::State;

// Impl::allocate changes the region map, and page_blocks separately records what the caller now
// owns and must give back through FreePages.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory)
{
    if (auto s = Impl::enter("AllocatePages", {type, mem, pages, memory ? *memory : 0}))
        return *s;
    if (!memory || pages == 0 || type > AllocateAddress || !allocatable_type(mem))
        return EFI_INVALID_PARAMETER;
    // Works on a local copy, so the caller's address is unchanged on failure.
    uint64_t address = *memory;
    EFI_STATUS s = Impl::allocate(type, mem, pages, &address);
    if (s != EFI_SUCCESS)
        return s;
    State &f = Impl::s();
    // Only this service adds to page_blocks. Pool blocks also take whole pages, but FreePages will
    // not accept those.
    f.page_blocks.push_back({address, pages, mem});
    *memory = address;
    return EFI_SUCCESS;
}

// Accepts any run of allocated pages: part of one block, or a run across several adjacent ones.
EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
    if (auto s = Impl::enter("FreePages", {memory, pages}))
        return *s;
    State &f = Impl::s();
    if (memory % kPage || pages == 0)
        return EFI_INVALID_PARAMETER;
    // Sums the overlap with each block; as blocks do not overlap, the sum equals the length only
    // if every page is allocated. With two-page blocks at 0x1000 and 0x3000, freeing two pages at
    // 0x2000 finds 0x1000 + 0x1000, the full 0x2000.
    uint64_t end = memory + uint64_t(pages) * kPage, covered = 0;
    for (const PageBlock &b : f.page_blocks) {
        uint64_t lo = std::max(memory, b.address), hi = std::min(end, b.address + b.pages * kPage);
        if (hi > lo)
            covered += hi - lo;
    }
    // Checked before anything changes, so a refused call leaves blocks and map as they were.
    if (covered != end - memory) {
        Impl::misuse("FreePages of pages that were not allocated");
        return EFI_NOT_FOUND;
    }
    // Rebuilds the list with the freed span cut out. Freeing one page at 0x2000 from a four-page
    // block at 0x1000 leaves one page at 0x1000 and two at 0x3000.
    std::vector<PageBlock> kept;
    for (const PageBlock &b : f.page_blocks) {
        uint64_t b_end = b.address + b.pages * kPage;
        if (b_end <= memory || b.address >= end) {
            kept.push_back(b);
            continue;
        }
        if (b.address < memory)
            kept.push_back({b.address, (memory - b.address) / kPage, b.type});
        if (b_end > end)
            kept.push_back({end, (b_end - end) / kPage, b.type});
    }
    f.page_blocks = kept;
    // Turns the pages back into conventional memory and changes the map key.
    Impl::release(memory, pages);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                               UINTN *descriptor_size, UINT32 *descriptor_version)
{
    // The size is logged as the caller passed it, before it is overwritten below.
    if (auto s = Impl::enter("GetMemoryMap", {map_size ? *map_size : 0, addr_of(map)}))
        return *s;
    Firmware &fw = Firmware::current();
    State &f = fw.state();
    if (!map_size || !map_key || !descriptor_size || !descriptor_version)
        return EFI_INVALID_PARAMETER;
    // A reported_map replaces only what callers see; allocation still works on the real regions.
    std::vector<EFI_MEMORY_DESCRIPTOR> d =
        descriptors_of(fw.reported_map ? *fw.reported_map : fw.regions());
    // Uses the configured descriptor size, which may be larger than the struct, so that a caller
    // that steps by sizeof goes wrong in a test. Five regions at 48 bytes need 240.
    UINTN needed = UINTN(d.size()) * fw.descriptor_size;
    // The usual sizing call ends here. It learns the size and the descriptor size but gets no map
    // key.
    if (*map_size < needed) {
        *map_size = needed;
        *descriptor_size = fw.descriptor_size;
        return EFI_BUFFER_TOO_SMALL;
    }
    // Comes after the size check, so a null map with size 0 gets EFI_BUFFER_TOO_SMALL and not this
    // error.
    if (!map)
        return EFI_INVALID_PARAMETER;
    auto *out = reinterpret_cast<uint8_t *>(map);
    for (size_t i = 0; i < d.size(); ++i) {
        // Clears the whole stride first, so bytes beyond the known struct read as zero. The stride
        // must be at least the size of the struct, or entries would run into each other.
        memset(out + i * fw.descriptor_size, 0, fw.descriptor_size);
        memcpy(out + i * fw.descriptor_size, &d[i], sizeof d[i]);
    }
    *map_size = needed;
    *map_key = f.map_key;
    *descriptor_size = fw.descriptor_size;
    *descriptor_version = fw.descriptor_version;
    return EFI_SUCCESS;
}

// On failure the caller's pointer is left unchanged. A size of 0 is valid and still yields a block
// of its own.
EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
    if (auto s = Impl::enter("AllocatePool", {type, size}))
        return *s;
    if (!buffer || !allocatable_type(type))
        return EFI_INVALID_PARAMETER;
    bool ok;
    void *p = Impl::allocate_caller_pool(type, size, &ok);
    if (!ok)
        return EFI_OUT_OF_RESOURCES;
    *buffer = p;
    return EFI_SUCCESS;
}

// Keeps a copy of the freed block's contents, so a test can inspect a buffer after the code under
// test has given it up.
EFI_STATUS EFIAPI FreePool(void *buffer)
{
    if (auto s = Impl::enter("FreePool", {addr_of(buffer)}))
        return *s;
    State &f = Impl::s();
    // Finds a block only by its exact start; a pointer into the middle, or one freed before,
    // counts as misuse.
    auto it = f.pool.find(addr_of(buffer));
    if (it == f.pool.end()) {
        Impl::misuse("FreePool of a pointer that is not a live pool block");
        return EFI_INVALID_PARAMETER;
    }
    PoolBlock b = it->second;
    f.pool.erase(it);
    // Must happen before release, which poisons the pages and would make this read an
    // AddressSanitizer error. Only the bytes asked for are copied, not the slack.
    b.contents.assign(static_cast<uint8_t *>(buffer), static_cast<uint8_t *>(buffer) + b.size);
    f.freed_pool.push_back(b);
    // The same rounding as in allocate_caller_pool. The two must agree, or pages would leak or a
    // neighbour's would be freed.
    Impl::release(b.address, std::max<uint64_t>(1, (b.size + kPage - 1) / kPage));
    return EFI_SUCCESS;
}

// A null table is not an error here: install_table takes it as a request to remove the entry.
EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, void *table)
{
    if (auto s = Impl::enter("InstallConfigurationTable", {addr_of(table)}, guid))
        return *s;
    if (!guid)
        return EFI_INVALID_PARAMETER;
    return Firmware::current().install_table(*guid, table);
}

EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image, UINTN map_key)
{
    if (auto s = Impl::enter("ExitBootServices", {addr_of(image), map_key}))
        return *s;
    State &f = Impl::s();
    // Each allocation, release or added region changes the key, so one from an older GetMemoryMap
    // is refused. The firmware then stays in boot services, and the caller can fetch the map again
    // and retry. A hook on this service runs before the comparison and can make the key stale.
    if (map_key != f.map_key)
        return EFI_INVALID_PARAMETER;
    f.exited = true;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                              UINTN *data_size, void *data)
{
    if (auto s = Impl::enter("GetVariable", {data_size ? *data_size : 0}, vendor))
        return *s;
    State &f = Impl::s();
    if (!name || !vendor || !data_size)
        return EFI_INVALID_PARAMETER;
    std::u16string n(name);
    // Recorded before the lookup, so names that do not exist are listed too. Calls ended by a
    // fault or a missing argument are not.
    f.variables_read.push_back(n);
    for (const auto &v : f.variables) {
        if (v.name != n || !(v.vendor == *vendor))
            continue;
        // Reports the needed size and leaves data and attributes untouched.
        if (*data_size < v.data.size()) {
            *data_size = UINTN(v.data.size());
            return EFI_BUFFER_TOO_SMALL;
        }
        // A null buffer passes only for an empty variable, as there is nothing to copy.
        if (!data && !v.data.empty())
            return EFI_INVALID_PARAMETER;
        // Skipped when empty because memcpy must not get a null pointer, even for zero bytes.
        if (!v.data.empty())
            memcpy(data, v.data.data(), v.data.size());
        *data_size = UINTN(v.data.size());
        if (attributes)
            *attributes = v.attributes;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// Only records the call for tests to inspect; the regions and their virtual addresses stay as they
// are.
EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size,
                                       UINT32 descriptor_version, EFI_MEMORY_DESCRIPTOR *map)
{
    if (auto s = Impl::enter("SetVirtualAddressMap",
                             {map_size, descriptor_size, descriptor_version, addr_of(map)}))
        return *s;
    State &f = Impl::s();
    if (!f.exited) {
        Impl::misuse("SetVirtualAddressMap before ExitBootServices");
        return EFI_UNSUPPORTED;
    }
    // The first accepted call fills virtual_map. A call refused earlier, by a fault or for its
    // timing, does not use up the one chance.
    if (f.virtual_map)
        return EFI_UNSUPPORTED;  // only once
    if (!map && map_size)
        return EFI_INVALID_PARAMETER;
    VirtualMapCall c{map_size, descriptor_size, descriptor_version, {}};
    // Taken as raw bytes, since the descriptor size is the caller's claim and may differ from the
    // struct. The copy also outlives the caller's buffer.
    if (map_size)
        c.map.assign(reinterpret_cast<uint8_t *>(map), reinterpret_cast<uint8_t *>(map) + map_size);
    f.virtual_map = std::move(c);
    return EFI_SUCCESS;
}

}  // namespace

// --- Memory --------------------------------------------------------------------------------

EFI_STATUS Firmware::Impl::allocate(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE mem, uint64_t pages,
                                    uint64_t *address)
{
    // Finds one conventional region that holds the whole request, then cuts the request out of it.
    // A request is not spread over two regions, even adjacent ones. The address is written back
    // only on success.
    State &f = s();
    uint64_t len = pages * kPage;
    // An index equal to the size means that no region has been found yet.
    size_t index = f.regions.size();
    uint64_t start = 0;
    // A fixed address may lie outside the arena, in a region a test added. Such memory can be
    // allocated in the map but has no host memory behind it.
    if (type == AllocateAddress) {
        start = *address;
        if (start % kPage)
            return EFI_INVALID_PARAMETER;
        for (size_t i = 0; i < f.regions.size(); ++i) {
            const Region &r = f.regions[i];
            if (r.type == EfiConventionalMemory && r.start <= start &&
                start + len <= region_end(r)) {
                index = i;
                break;
            }
        }
        if (index == f.regions.size())
            return EFI_NOT_FOUND;
    } else {
        // Top down, as firmware usually does, within the host-backed part below the limit.
        uint64_t limit = type == AllocateMaxAddress ? *address : UINT64_MAX;
        // The limit is the last usable byte, not the end. Capping it at the end of RAM also keeps
        // the limit + 1 below from overflowing when it starts as UINT64_MAX.
        limit = std::min(limit, f.ram_end() - 1);
        for (size_t i = 0; i < f.regions.size(); ++i) {
            const Region &r = f.regions[i];
            if (r.type != EfiConventionalMemory)
                continue;
            // The region is clipped to the arena, as only that part can be read and written.
            uint64_t lo = std::max(r.start, f.arena_base);
            uint64_t hi = std::min(region_end(r), limit + 1);
            if (hi <= lo || hi - lo < len)
                continue;
            // The limit may cut a page, so the start is rounded down. With limit 0x48000800 and
            // one page, hi is 0x48000801, hi - len is 0x47fff801 and the candidate 0x47fff000.
            uint64_t candidate = (hi - len) & ~(kPage - 1);
            // Rounding down can fall below the start of the usable part.
            if (candidate < lo)
                continue;
            // Regions may be in any order, so all are compared and the highest candidate wins.
            if (index == f.regions.size() || candidate > start) {
                index = i;
                start = candidate;
            }
        }
        if (index == f.regions.size())
            return EFI_OUT_OF_RESOURCES;
    }
    // Split the region in place: [head][allocated][tail].
    Region r = f.regions[index];
    // Empty parts are left out, and each part inherits the attribute. Two pages at 0x40004000 from
    // a 16-page region at 0x40000000 give parts of 4, 2 and 10 pages.
    std::vector<Region> parts;
    if (start > r.start)
        parts.push_back({r.type, r.start, (start - r.start) / kPage, r.attribute});
    parts.push_back({mem, start, pages, r.attribute});
    if (start + len < region_end(r))
        parts.push_back({r.type, start + len, (region_end(r) - start - len) / kPage, r.attribute});
    // Putting the parts at the old index keeps the map order, which release relies on to merge
    // neighbours. This works on the copy r, as the erase destroys the element.
    f.regions.erase(f.regions.begin() + index);
    f.regions.insert(f.regions.begin() + index, parts.begin(), parts.end());
    ++f.map_key;
    // Free RAM is poisoned, so it has to be opened for use. Addresses outside the arena are not
    // ours to touch.
    if (start >= f.arena_base && start + len <= f.ram_end())
        ASAN_UNPOISON_MEMORY_REGION(ptr_of(start), len);
    *address = start;
    return EFI_SUCCESS;
}

// Makes every part of the map inside the span conventional, whatever its type was. Callers check
// beforehand that the span was really allocated.
void Firmware::Impl::release(uint64_t start, uint64_t pages)
{
    State &f = s();
    uint64_t end = start + pages * kPage;
    std::vector<Region> out;
    for (const Region &r : f.regions) {
        uint64_t r_end = region_end(r);
        if (r_end <= start || r.start >= end) {
            out.push_back(r);
            continue;
        }
        // The overlap becomes free; what sticks out at either side keeps its type.
        uint64_t lo = std::max(r.start, start), hi = std::min(r_end, end);
        if (r.start < lo)
            out.push_back({r.type, r.start, (lo - r.start) / kPage, r.attribute});
        out.push_back({EfiConventionalMemory, lo, (hi - lo) / kPage, r.attribute});
        if (hi < r_end)
            out.push_back({r.type, hi, (r_end - hi) / kPage, r.attribute});
    }
    // Merge neighbours in map order that continue each other with the same type.
    std::vector<Region> merged;
    // Without merging, the map would stay in fragments and allocate, which looks at one region at
    // a time, could not serve a large request again. The 4, 2 and 10 pages of the split above
    // become one region of 16. Entries with a virtual address set are left apart.
    for (const Region &r : out) {
        if (!merged.empty()) {
            Region &m = merged.back();
            if (m.type == r.type && m.attribute == r.attribute && region_end(m) == r.start &&
                m.virtual_start == 0 && r.virtual_start == 0) {
                m.pages += r.pages;
                continue;
            }
        }
        merged.push_back(r);
    }
    f.regions = merged;
    ++f.map_key;
    // Poisoned again so that AddressSanitizer reports a use after free. Only the part inside the
    // arena is touched.
    uint64_t lo = std::max(start, f.arena_base), hi = std::min(end, f.ram_end());
    if (hi > lo)
        ASAN_POISON_MEMORY_REGION(ptr_of(lo), hi - lo);
}

// Gives each block pages of its own, so that an overrun meets poisoned slack and not another
// block.
void *Firmware::Impl::allocate_caller_pool(EFI_MEMORY_TYPE type, UINTN size, bool *ok)
{
    State &f = s();
    // At least one page, even for size 0; 4096 bytes take one page and 4097 take two.
    uint64_t pages = std::max<uint64_t>(1, (uint64_t(size) + kPage - 1) / kPage);
    uint64_t address = 0;
    *ok = allocate(AllocateAnyPages, type, pages, &address) == EFI_SUCCESS;
    if (!*ok)
        return nullptr;
    // Poison the slack after the block so overruns are caught; fill what the caller gets with
    // a pattern, since firmware pool is not cleared.
    ASAN_POISON_MEMORY_REGION(ptr_of(address), pages * kPage);
    // Opens just the requested bytes. As the block starts on a page boundary, the end is exact
    // even for a size that is not a multiple of 8.
    ASAN_UNPOISON_MEMORY_REGION(ptr_of(address), size);
    memset(ptr_of(address), 0xaf, size);
    // Keyed by address, which is how FreePool finds it. The contents stay empty until the block is
    // freed.
    f.pool[address] = PoolBlock{address, size, type, {}};
    return ptr_of(address);
}

// Hands out the mock's own area above ram_end by moving a pointer upwards. These blocks are zeroed
// and appear in neither the page nor the pool lists, so they do not disturb a test's leak checks.
void *Firmware::Impl::internal_alloc(size_t size)
{
    State &f = s();
    // Rounds up to 16 bytes, so each block starts aligned: 20 becomes 32.
    size = (size + 15) & ~size_t(15);
    if (f.internal_next + size > f.arena_base + f.arena_size)
        mock_abort("internal area exhausted");
    void *p = ptr_of(f.internal_next);
    f.internal_next += size;
    ASAN_UNPOISON_MEMORY_REGION(p, size);
    memset(p, 0, size);
    return p;
}

// Space is not reused; poisoning only makes later access an error. The size must be the one given
// to internal_alloc, so that the same rounding covers the block.
void Firmware::Impl::internal_free(void *p, size_t size)
{
    ASAN_POISON_MEMORY_REGION(p, (size + 15) & ~size_t(15));
}

// --- Public accessors ------------------------------------------------------------------------

EFI_SYSTEM_TABLE *Firmware::system_table() { return state_->st; }
EFI_HANDLE Firmware::image_handle() { return state_->image_handle; }
EFI_LOADED_IMAGE_PROTOCOL *Firmware::loaded_image() { return state_->loaded_image; }
uint64_t Firmware::arena_base() const { return state_->arena_base; }
uint64_t Firmware::ram_end() const { return state_->ram_end(); }
// A reference to the live list, which the next allocation or release replaces; copy it to compare
// before and after.
const std::vector<Region> &Firmware::regions() const { return state_->regions; }
UINTN Firmware::map_key() const { return state_->map_key; }
// Makes a key the caller already holds stale without changing the map, so that ExitBootServices
// refuses it.
void Firmware::bump_map_key() { ++state_->map_key; }
const std::vector<PoolBlock> &Firmware::freed_pool() const { return state_->freed_pool; }
const std::vector<Call> &Firmware::calls() const { return state_->calls; }
// Empties the log only. Faults and hooks carry their own counters and go on counting.
void Firmware::clear_calls() { state_->calls.clear(); }
const std::vector<std::string> &Firmware::misuse() const { return state_->misuse; }
const std::vector<std::u16string> &Firmware::variables_read() const
{
    return state_->variables_read;
}
bool Firmware::boot_services_exited() const { return state_->exited; }
// Empty until a SetVirtualAddressMap call has been accepted.
const std::optional<VirtualMapCall> &Firmware::virtual_map_call() const
{
    return state_->virtual_map;
}
const std::vector<std::u16string> &Firmware::console_strings() const
{
    return state_->console_strings;
}
void Firmware::clear_console() { state_->console_strings.clear(); }
uint64_t Firmware::now_100ns() const { return state_->now; }
const std::vector<EFI_HANDLE> &Firmware::disconnected() const { return state_->disconnected; }

// The copy lives in the internal area as long as the firmware does. Even size 0 yields a valid,
// non-null address.
void *Firmware::place(const void *data, size_t size)
{
    void *p = Impl::internal_alloc(size ? size : 1);
    if (size)
        memcpy(p, data, size);
    return p;
}

void *Firmware::place(const Bytes &bytes) { return place(bytes.data(), bytes.size()); }

// Forgets only the description of memory; the arena and the live blocks remain. Until a region is
// added, allocations find no room.
void Firmware::clear_memory_map()
{
    state_->regions.clear();
    ++state_->map_key;
}

// The constructor's regions cover the whole arena, so to describe that range anew a test has to
// call clear_memory_map first.
void Firmware::add_region(const Region &r)
{
    State &f = *state_;
    if (r.start % kPage)
        mock_abort("add_region: start not page-aligned");
    // The system table and the mock's other structures live in this range. As conventional memory
    // it could be handed out and overwritten; other types may cover it.
    uint64_t internal_lo = f.ram_end(), internal_hi = f.arena_base + f.arena_size;
    if (r.type == EfiConventionalMemory && r.start < internal_hi && region_end(r) > internal_lo)
        mock_abort("add_region: conventional memory over the mock's internal area");
    // Ends are exclusive, so regions that merely touch are accepted.
    for (const Region &o : f.regions)
        if (r.start < region_end(o) && o.start < region_end(r))
            mock_abort("add_region: the region overlaps one already in the map");
    // Appended and not sorted, so a test can present a map in any order.
    f.regions.push_back(r);
    ++f.map_key;
}

// The real regions, even while reported_map makes GetMemoryMap show something else.
std::vector<EFI_MEMORY_DESCRIPTOR> Firmware::memory_map() const
{
    return descriptors_of(state_->regions);
}

// Sorts a copy and joins adjacent blocks of one type, so the result does not depend on how the
// allocations were split: two neighbouring one-page blocks appear as one of two pages.
std::vector<PageBlock> Firmware::live_pages() const
{
    std::vector<PageBlock> v = state_->page_blocks;
    std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.address < b.address; });
    std::vector<PageBlock> out;
    for (const PageBlock &b : v) {
        if (!out.empty() && out.back().type == b.type &&
            out.back().address + out.back().pages * kPage == b.address)
            out.back().pages += b.pages;
        else
            out.push_back(b);
    }
    return out;
}

// Counts AllocatePages memory only; pages behind pool blocks are not included.
uint64_t Firmware::live_page_count() const
{
    uint64_t pages = 0;
    for (const PageBlock &b : state_->page_blocks)
        pages += b.pages;
    return pages;
}

std::vector<PoolBlock> Firmware::live_pool() const
{
    std::vector<PoolBlock> v;
    for (const auto &[a, b] : state_->pool)
        v.push_back(b);
    return v;
}

// --- Call log and faults -------------------------------------------------------------------

std::vector<std::string> Firmware::call_names() const
{
    std::vector<std::string> v;
    for (const Call &c : state_->calls)
        v.push_back(c.service);
    return v;
}

std::vector<Call> Firmware::calls_of(const std::string &service) const
{
    std::vector<Call> v;
    for (const Call &c : state_->calls)
        if (c.service == service)
            v.push_back(c);
    return v;
}

std::vector<std::string> Firmware::calls_after_last(const std::string &service) const
{
    const std::vector<Call> &c = state_->calls;
    // Stays 0 if the service was never called, and then the whole log is returned. For a log of A,
    // B, A, C and service A the result is just C.
    size_t from = 0;
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].service == service)
            from = i + 1;
    std::vector<std::string> v;
    for (size_t i = from; i < c.size(); ++i)
        v.push_back(c[i].service);
    return v;
}

// Counts from the moment of registration: 1 means the next call, and 0 means each call until the
// firmware is gone.
void Firmware::fail(const std::string &service, unsigned nth, EFI_STATUS status)
{
    state_->faults.push_back({service, nth, nth == 0, status});
}

// Counts like fail. The action runs after the call is logged and before its faults are checked, so
// it can change the state that the service is about to see.
void Firmware::on_call(const std::string &service, unsigned nth, std::function<void()> action)
{
    state_->hooks.push_back({service, nth, nth == 0, std::move(action)});
}

// --- Configuration tables and variables ----------------------------------------------------

EFI_STATUS Firmware::install_table(const EFI_GUID &guid, void *table)
{
    // Serves both the boot service and tests that call it directly; a direct call is not logged
    // and meets no faults.
    EFI_SYSTEM_TABLE *st = state_->st;
    EFI_CONFIGURATION_TABLE *a = state_->config_array;
    UINTN n = st->NumberOfTableEntries;
    for (UINTN i = 0; i < n; ++i) {
        if (!(a[i].VendorGuid == guid))
            continue;
        // Replacing keeps the entry's position in the array.
        if (table) {
            a[i].VendorTable = table;
        } else {
            // Closes the gap so that the first NumberOfTableEntries slots stay in use without
            // holes. Removing entry 1 of 4 moves two entries down.
            memmove(&a[i], &a[i + 1], (n - i - 1) * sizeof *a);
            st->NumberOfTableEntries = n - 1;
        }
        return EFI_SUCCESS;
    }
    // There was no entry to remove.
    if (!table)
        return EFI_NOT_FOUND;
    if (n == kConfigCapacity)
        return EFI_OUT_OF_RESOURCES;
    a[n] = {guid, table};
    st->NumberOfTableEntries = n + 1;
    return EFI_SUCCESS;
}

// Null if there is no entry for the GUID.
void *Firmware::config_table(const EFI_GUID &guid) const
{
    for (UINTN i = 0; i < state_->st->NumberOfTableEntries; ++i)
        if (state_->config_array[i].VendorGuid == guid)
            return state_->config_array[i].VendorTable;
    return nullptr;
}

void Firmware::set_variable(const std::u16string &name, const EFI_GUID &vendor, UINT32 attributes,
                            const Bytes &data)
{
    // Name and vendor together identify a variable, so one name may exist under two vendors. Empty
    // data keeps the variable, with size 0.
    for (auto &v : state_->variables)
        if (v.name == name && v.vendor == vendor) {
            v.attributes = attributes;
            v.data = data;
            return;
        }
    state_->variables.push_back({name, vendor, attributes, data});
}

// --- Construction --------------------------------------------------------------------------

Firmware::Firmware(uint64_t arena_base, uint64_t arena_size) : state_(new State)
{
    // All services share g_current, so a second instance would take over the first one's calls.
    if (g_current)
        mock_abort("only one mock::Firmware may exist at a time");
    // Addresses must fit in 32 bits; an arena that ends at exactly 4 GiB is still accepted.
    if (arena_base % kPage || arena_size <= kInternalAreaSize ||
        arena_base + arena_size > 1ull << 32)
        mock_abort("the arena must be page-aligned, below 4 GiB and larger than the internal area");
    State &f = *state_;
    f.arena_base = arena_base;
    f.arena_size = arena_size;
    // Mapped at the simulated physical address itself, so an address the firmware returns can be
    // used directly as a pointer. MAP_NORESERVE lets the arena be large without reserving swap for
    // it.
    void *p = mmap(ptr_of(arena_base), arena_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    // Catches a failed mapping as well as one placed at another address.
    if (p != ptr_of(arena_base))
        mock_abort("cannot map the simulated physical memory");
    f.arena = static_cast<uint8_t *>(p);
    // Everything starts out forbidden, and each allocation opens only its own bytes.
    ASAN_POISON_MEMORY_REGION(f.arena, f.arena_size);
    // Comes before the tables are built, because the helpers below are static and find their state
    // through the current firmware.
    g_current = this;
    // Must be set before the first internal_alloc, which starts handing out memory here.
    f.internal_next = f.ram_end();

    f.regions.push_back(
        {EfiConventionalMemory, arena_base, (f.ram_end() - arena_base) / kPage, EFI_MEMORY_WB});
    // Listed as boot services data, so allocate passes over it while a caller still sees it in the
    // map.
    f.regions.push_back(
        {EfiBootServicesData, f.ram_end(), kInternalAreaSize / kPage, EFI_MEMORY_WB});

    f.st = Impl::make<EFI_SYSTEM_TABLE>();
    f.bs = Impl::make<EFI_BOOT_SERVICES>();
    f.rt = Impl::make<EFI_RUNTIME_SERVICES>();
    // Allocated at full capacity, as install_table adds entries in place.
    f.config_array = static_cast<EFI_CONFIGURATION_TABLE *>(
        Impl::internal_alloc(kConfigCapacity * sizeof(EFI_CONFIGURATION_TABLE)));
    static const char16_t vendor[] = u"Kovra mock firmware";
    f.st->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, (2u << 16) | 100, sizeof *f.st, 0, 0};
    // sizeof includes the terminating NUL, which readers of the vendor string need.
    f.st->FirmwareVendor = static_cast<CHAR16 *>(place(vendor, sizeof vendor));
    f.st->FirmwareRevision = 0x10000;
    f.st->BootServices = f.bs;
    f.st->RuntimeServices = f.rt;
    f.st->ConfigurationTable = f.config_array;
    f.st->NumberOfTableEntries = 0;

    EFI_BOOT_SERVICES *bs = f.bs;
    bs->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, (2u << 16) | 100, sizeof *bs, 0, 0};
    bs->AllocatePages = AllocatePages;
    bs->FreePages = FreePages;
    bs->GetMemoryMap = GetMemoryMap;
    bs->AllocatePool = AllocatePool;
    bs->FreePool = FreePool;
    bs->InstallConfigurationTable = InstallConfigurationTable;
    bs->ExitBootServices = ExitBootServices;
    f.rt->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 100, sizeof *f.rt, 0, 0};
    f.rt->GetVariable = GetVariable;
    f.rt->SetVirtualAddressMap = SetVirtualAddressMap;
    Impl::install_boot_protocol_services(bs);
    Impl::install_console();

    // The handle has to exist before a protocol can be installed on it below.
    f.image_handle = create_handle();
    f.loaded_image = Impl::make<EFI_LOADED_IMAGE_PROTOCOL>();
    f.loaded_image->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    f.loaded_image->SystemTable = f.st;
    f.loaded_image->DeviceHandle = create_handle();
    f.loaded_image->ImageCodeType = EfiLoaderCode;
    f.loaded_image->ImageDataType = EfiLoaderData;
    // Lets the code under test find its loaded image through the image handle, as a real
    // application does.
    install_protocol(f.image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, f.loaded_image);
}

Firmware::~Firmware()
{
    // The poison belongs to the address range and would outlast the mapping, so whatever is mapped
    // here next would raise false errors.
    ASAN_UNPOISON_MEMORY_REGION(state_->arena, state_->arena_size);
    munmap(state_->arena, state_->arena_size);
    // Allows the next firmware to be constructed.
    g_current = nullptr;
}

void Firmware::set_load_options(const std::u16string &text, bool without_nul)
{
    // Counts UTF-16 units and is turned into bytes below: "ab" gives 6 bytes, or 4 without the
    // NUL.
    size_t units = text.size() + (without_nul ? 0 : 1);
    state_->loaded_image->LoadOptions = place(text.c_str(), units * sizeof(char16_t));
    state_->loaded_image->LoadOptionsSize = UINT32(units * sizeof(char16_t));
}

// For options that are not well-formed text, such as an odd number of bytes. No bytes give a null
// pointer and size 0.
void Firmware::set_load_options_raw(const Bytes &bytes)
{
    state_->loaded_image->LoadOptions = bytes.empty() ? nullptr : place(bytes);
    state_->loaded_image->LoadOptionsSize = UINT32(bytes.size());
}

std::string utf16_to_utf8(const std::u16string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        // Joins a surrogate pair and uses up its second half through ++i: d83d de00 becomes
        // 0x10000 + 0xf400 + 0x200 = 0x1f600. A half without its partner becomes U+FFFD.
        if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 &&
            s[i + 1] < 0xe000)
            c = 0x10000 + ((c - 0xd800) << 10) + (s[++i] - 0xdc00);
        else if (c >= 0xd800 && c < 0xe000)
            c = 0xfffd;
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // Two bytes, of 5 and 6 bits: 0xe9 gives c3 a9.
            out += char(0xc0 | c >> 6);
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            // Three bytes, of 4, 6 and 6 bits: 0x20ac gives e2 82 ac.
            out += char(0xe0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::string Firmware::console_text() const
{
    // Joined before converting, so a surrogate pair split over two output calls still decodes as
    // one character.
    std::u16string all;
    for (const auto &s : state_->console_strings)
        all += s;
    return utf16_to_utf8(all);
}

}  // namespace mock
