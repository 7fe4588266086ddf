// The kernel's device tree on the UEFI road and the way out of boot services: a copy of the
// chosen tree (or an empty one) in fresh pages, with the "/chosen" properties the kernel reads,
// the memory-map ones filled in place from the final map just before ExitBootServices.
#pragma once

#include <stdint.h>

#include "uefi-stub/efi/efi.h"
#include "uefi-stub/memory/memory_map.h"

// Handed through leave_boot_services to record_final_memory_map. Lives in the builder's frame.
struct exit_callback_context {
    void *runtime_map;              // buffer of the first memory map: receives the runtime map
    uint32_t *runtime_count;        // runtime descriptors meant for it
    void *kernel_tree;              // the packed kernel device tree
    uint32_t runtime_map_capacity;  // bytes of runtime_map
};

// Bytes of the kernel device tree's page buffer.
constexpr uint32_t kKernelTreeBufferSize = 0x200000;

// The tree of the firmware's EFI_DTB_TABLE_GUID table, or null (no table, or a table whose
// header is invalid, which is reported). *size receives its total size only when a tree is
// returned. The tree stays the firmware's.
const void *find_firmware_device_tree(uint32_t *size);

// Builds the kernel device tree and leaves boot services. *tree_slot receives the tree's
// address as soon as its pages are allocated. initrd_size 0: no initial RAM disk.
// command_line and input_tree may be null; input_size 0: the caller does not know the size.
// EFI_SUCCESS once boot services are gone (the tree, the final map and the runtime map stay
// allocated); the first memory-map fetch's status when that fails; EFI_LOAD_ERROR for every
// other failure, after which nothing this call allocated is held except, when the exit got
// as far as ExitBootServices, the final map buffer.
EFI_STATUS build_kernel_tree_and_leave_firmware(EFI_HANDLE image_handle, uint32_t *tree_slot,
                                                uint64_t initrd_start, uint64_t initrd_size,
                                                const char *command_line, const void *input_tree,
                                                uint32_t input_size);

// The exit callback: gives the runtime regions their virtual addresses, rebuilds the runtime
// map and writes the final map's address, size, descriptor size and version over the
// placeholders in "/chosen". EFI_LOAD_ERROR when "/chosen" or a placeholder is missing.
EFI_STATUS record_final_memory_map(const memory_map_request *request,
                                   exit_callback_context *context);
