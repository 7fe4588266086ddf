// The stub's access to firmware memory: the memory map in a pool buffer with room to spare,
// and page blocks below an address limit. Addresses and sizes travel in 32-bit words.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"

// Six caller-owned words that fetch_memory_map fills; descriptor_version and map_key may be
// null. After success the caller owns the pool buffer at *map and releases it with FreePool.
struct memory_map_request {
    uint32_t *map;                 // address of the pool buffer holding the map
    uint32_t *map_size;            // bytes of map that the firmware wrote
    uint32_t *descriptor_size;     // stride of the map's entries, as the firmware reports it
    uint32_t *descriptor_version;  // may be null
    uint32_t *map_key;             // may be null; what ExitBootServices checks
    uint32_t *buffer_size;         // bytes of the pool buffer, for reading the map again
};

// Size of the memory descriptor as this stub declares it: the first guess of the stride.
inline constexpr uint32_t kMemoryDescriptorGuess = 40;
// Largest byte size that still has a page count in 32 bits.
inline constexpr uint32_t kLargestPageBlock = 0xfffff000;

// Current memory map with room for at least 8 more descriptors in its buffer. EFI_SUCCESS, the
// failing status of AllocatePool or GetMemoryMap, or EFI_INVALID_PARAMETER when the firmware
// reports a descriptor size of 0. On failure nothing is held and no word is meaningful.
EFI_STATUS fetch_memory_map(const memory_map_request *request);

// Pages for size bytes whose last byte lies at or below limit; *address is written only on
// success. Returns the status of AllocatePages (EFI_INVALID_PARAMETER for a size above
// kLargestPageBlock, with no firmware call).
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *address, uint32_t limit);

// Releases the pages of a block of size bytes at address; a size of 0 does nothing. Failures
// are not reported.
void free_page_block(uint32_t size, uint32_t address);

// Pages covering size bytes (size at most kLargestPageBlock).
inline uint32_t page_count_for(uint32_t size) { return (size + 0xfff) / 0x1000; }
