// Runtime virtual addresses: each region keeps its offset within 64 KiB, regions of at least
// 2 MiB on a 2 MiB boundary get a 2 MiB-aligned address (so the kernel can map them with
// sections), and the virtual ranges ascend in map order without overlapping.
#include "uefi-stub/memory/runtime_map.h"

#include <stddef.h>

#include "lib/string_routines.h"
#include "uefi-stub/efi/efi.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr uint64_t kSmallAlignment = 0x10000;   // 64 KiB
constexpr uint64_t kLargeAlignment = 0x200000;  // 2 MiB
constexpr uint64_t kPageBytes = 0x1000;

// Descriptors follow each other at the firmware's stride, which need not keep the 64-bit
// fields aligned: every field goes through memcpy.
uint64_t load_field(const uint8_t *descriptor, size_t offset)
{
    uint64_t value;
    memcpy(&value, descriptor + offset, sizeof value);
    return value;
}

void store_field(uint8_t *descriptor, size_t offset, uint64_t value)
{
    memcpy(descriptor + offset, &value, sizeof value);
}

bool is_runtime(const uint8_t *descriptor)
{
    return (load_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, Attribute)) &
            EFI_MEMORY_RUNTIME) != 0;
}

// A stride shorter than the descriptor cannot hold one; such a map is walked as empty.
bool walkable(uint32_t descriptor_size) { return descriptor_size >= sizeof(EFI_MEMORY_DESCRIPTOR); }

// Rounds up to a multiple of a power of two; a multiple stays as it is.
uint64_t round_up(uint64_t value, uint64_t alignment)
{
    return ((value - 1) | (alignment - 1)) + 1;
}

}  // namespace

bool runtime_map_fits(uint32_t count, uint32_t descriptor_size, uint32_t capacity)
{
    return uint64_t{count} * descriptor_size <= capacity;
}

void assign_runtime_virtual_addresses(void *map, uint32_t map_size, uint32_t descriptor_size,
                                      void *runtime_map, uint32_t *count,
                                      uint32_t runtime_map_capacity)
{
    uint64_t base = runtime_virtual_base;
    *count = 0;
    if (!walkable(descriptor_size))
        return;
    uint8_t *entries = static_cast<uint8_t *>(map);
    uint8_t *copies = static_cast<uint8_t *>(runtime_map);
    for (uint32_t offset = 0; offset < map_size; offset += descriptor_size) {
        uint8_t *descriptor = entries + offset;
        if (!is_runtime(descriptor))
            continue;
        uint64_t physical = load_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart));
        store_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), physical);
        if (novamap_flag)
            continue;
        if (!runtime_identity_flag) {
            uint64_t pages = load_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages));
            uint64_t span = physical + pages * kPageBytes - (physical & ~(kSmallAlignment - 1));
            bool large = span >= kLargeAlignment && (physical & (kLargeAlignment - 1)) == 0;
            base = round_up(base, large ? kLargeAlignment : kSmallAlignment);
            store_field(descriptor, offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart),
                        base + (physical & (kSmallAlignment - 1)));
            base += span;
        }
        // Copies past the buffer are counted but not written; the caller sees the shortfall.
        if (runtime_map_fits(*count + 1, descriptor_size, runtime_map_capacity))
            memcpy(copies + *count * descriptor_size, descriptor, descriptor_size);
        *count += 1;
    }
}

void clear_runtime_virtual_starts(void *map, uint32_t map_size, uint32_t descriptor_size)
{
    if (!walkable(descriptor_size))
        return;
    uint8_t *entries = static_cast<uint8_t *>(map);
    for (uint32_t offset = 0; offset < map_size; offset += descriptor_size) {
        if (is_runtime(entries + offset))
            store_field(entries + offset, offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), 0);
    }
}
