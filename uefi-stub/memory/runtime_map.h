// Virtual addresses for the firmware's runtime regions: given out in the final memory map that
// the kernel receives, and copied into the runtime map that SetVirtualAddressMap installs.
// Runs between the last GetMemoryMap and ExitBootServices, so it only reads and writes memory.
#pragma once

#include <stdint.h>

// Gives every runtime descriptor of the map (Attribute bit 63) its VirtualStart, starting again
// from runtime_virtual_base, and copies each one into runtime_map, which holds
// runtime_map_capacity bytes. *count receives the number of runtime descriptors meant for the
// runtime map; only those that fit are copied, so a count whose descriptors exceed the
// capacity means the runtime map is incomplete and must not be installed. With novamap_flag
// set, runtime descriptors keep VirtualStart = PhysicalStart and the count stays 0.
void assign_runtime_virtual_addresses(void *map, uint32_t map_size, uint32_t descriptor_size,
                                      void *runtime_map, uint32_t *count,
                                      uint32_t runtime_map_capacity);

// True when count descriptors of descriptor_size bytes fit in capacity bytes.
bool runtime_map_fits(uint32_t count, uint32_t descriptor_size, uint32_t capacity);

// Sets VirtualStart to 0 in every runtime descriptor of the map: the firmware did not take
// the runtime map, so the kernel must not use the virtual addresses given out.
void clear_runtime_virtual_starts(void *map, uint32_t map_size, uint32_t descriptor_size);
