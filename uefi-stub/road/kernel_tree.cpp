// The kernel device tree. Everything that depends on the final memory map is written by the
// exit callback into placeholders of fixed length, so that between the last GetMemoryMap and
// ExitBootServices the tree only changes in place.
#include "uefi-stub/road/kernel_tree.h"

#include "fdt/fdt.h"
#include "lib/string_routines.h"
#include "uefi-stub/console/console.h"
#include "uefi-stub/memory/config_table.h"
#include "uefi-stub/memory/runtime_map.h"
#include "uefi-stub/road/leave_boot_services.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr uint32_t kNoAddressLimit = 0xffffffff;

const uint8_t kPlaceholder[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

uint32_t address_of(const void *pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

void *pointer_to(uint32_t address) { return reinterpret_cast<void *>(uintptr_t{address}); }

int set_u32(void *tree, int node, const char *name, uint32_t value)
{
    uint8_t bytes[4];
    fdt32_st(bytes, value);
    return fdt_setprop(tree, node, name, bytes, sizeof bytes);
}

int set_u64(void *tree, int node, const char *name, uint64_t value)
{
    uint8_t bytes[8];
    fdt64_st(bytes, value);
    return fdt_setprop(tree, node, name, bytes, sizeof bytes);
}

// Copies the input tree into the buffer, or lays out an empty one; false after reporting a
// damaged input tree or when the copy does not fit.
bool lay_out_tree(void *tree, const void *input_tree, uint32_t input_size)
{
    if (input_tree == nullptr) {
        if (fdt_create_empty_tree(tree, kKernelTreeBufferSize) != 0)
            return false;
        int root = fdt_path_offset(tree, "/");
        set_u32(tree, root, "#address-cells", 2);
        set_u32(tree, root, "#size-cells", 2);
        return true;
    }
    if (fdt_check_header(input_tree) != 0) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Device Tree header not valid!\n");
        return false;
    }
    if (input_size != 0 && input_size < fdt_totalsize(input_tree)) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Truncated device tree! foo!\n");
        return false;
    }
    // A sound header says nothing of the nodes behind it; the copy and the edits trust them.
    if (fdt_check_full(input_tree, fdt_totalsize(input_tree)) != 0) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Device Tree structure not valid!\n");
        return false;
    }
    return fdt_open_into(input_tree, tree, kKernelTreeBufferSize) == 0;
}

// The "/chosen" properties, the memory-map ones as all-ones placeholders; false when a node or
// property cannot be written.
bool write_chosen(void *tree, uint64_t initrd_start, uint64_t initrd_size, const char *command_line)
{
    int chosen = fdt_subnode_offset(tree, 0, "chosen");
    if (chosen < 0)
        chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0)
        return false;

    if (command_line != nullptr) {
        size_t length = strlen(command_line);
        if (length != 0 &&
            fdt_setprop(tree, chosen, "bootargs", command_line, static_cast<int>(length + 1)) != 0)
            return false;
    }
    if (initrd_size != 0) {
        if (set_u64(tree, chosen, "kovra,initrd-start", initrd_start) != 0 ||
            set_u64(tree, chosen, "kovra,initrd-end", initrd_start + initrd_size) != 0)
            return false;
    }

    chosen = fdt_subnode_offset(tree, 0, "chosen");
    return set_u64(tree, chosen, "kovra,uefi-system-table", address_of(saved_system_table)) == 0 &&
           fdt_setprop(tree, chosen, "kovra,uefi-mmap-start", kPlaceholder, 8) == 0 &&
           fdt_setprop(tree, chosen, "kovra,uefi-mmap-size", kPlaceholder, 4) == 0 &&
           fdt_setprop(tree, chosen, "kovra,uefi-mmap-desc-size", kPlaceholder, 4) == 0 &&
           fdt_setprop(tree, chosen, "kovra,uefi-mmap-desc-ver", kPlaceholder, 4) == 0;
}

bool build_tree(void *tree, uint64_t initrd_start, uint64_t initrd_size, const char *command_line,
                const void *input_tree, uint32_t input_size)
{
    if (!lay_out_tree(tree, input_tree, input_size))
        return false;
    // The kernel learns reserved memory from the memory map, not from the tree.
    for (int n = fdt_num_mem_rsv(tree) - 1; n >= 0; n--)
        fdt_del_mem_rsv(tree, n);
    if (!write_chosen(tree, initrd_start, initrd_size, command_line))
        return false;
    fdt_pack(tree);
    return true;
}

int overwrite_u32(void *tree, int node, const char *name, uint32_t value)
{
    uint8_t bytes[4];
    fdt32_st(bytes, value);
    return fdt_setprop_inplace(tree, node, name, bytes, sizeof bytes);
}

}  // namespace

const void *find_firmware_device_tree(uint32_t *size)
{
    const void *tree = lookup_config_table(&EFI_DTB_TABLE_GUID);
    if (tree == nullptr)
        return nullptr;
    if (fdt_check_header(tree) != 0) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Invalid header detected on UEFI "
                                                 "supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = fdt_totalsize(tree);
    return tree;
}

EFI_STATUS record_final_memory_map(const memory_map_request *request,
                                   exit_callback_context *context)
{
    assign_runtime_virtual_addresses(pointer_to(*request->map), *request->map_size,
                                     *request->descriptor_size, context->runtime_map,
                                     context->runtime_count, context->runtime_map_capacity);
    void *tree = context->kernel_tree;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0)
        return EFI_LOAD_ERROR;
    uint8_t start[8];
    fdt64_st(start, *request->map);
    if (fdt_setprop_inplace(tree, chosen, "kovra,uefi-mmap-start", start, sizeof start) != 0 ||
        overwrite_u32(tree, chosen, "kovra,uefi-mmap-size", *request->map_size) != 0 ||
        overwrite_u32(tree, chosen, "kovra,uefi-mmap-desc-size", *request->descriptor_size) != 0 ||
        overwrite_u32(tree, chosen, "kovra,uefi-mmap-desc-ver", *request->descriptor_version) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

EFI_STATUS build_kernel_tree_and_leave_firmware(EFI_HANDLE image_handle, uint32_t *tree_slot,
                                                uint64_t initrd_start, uint64_t initrd_size,
                                                const char *command_line, const void *input_tree,
                                                uint32_t input_size)
{
    EFI_BOOT_SERVICES *bs = saved_system_table->BootServices;
    uint32_t runtime_map = 0, final_map = 0, map_size = 0, descriptor_size = 0;
    uint32_t descriptor_version = 0, map_key = 0, buffer_size = 0;
    memory_map_request request = {&runtime_map,        &map_size, &descriptor_size,
                                  &descriptor_version, &map_key,  &buffer_size};

    // Read only for a buffer of the right size: the runtime map is built in it later.
    EFI_STATUS status = fetch_memory_map(&request);
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
        return status;
    }
    const uint32_t runtime_map_capacity = buffer_size;
    request.map = &final_map;

    print_levelled_message(KOVRA_LEVEL_INFO "Exiting boot services...\n");

    if (allocate_pages_below(kKernelTreeBufferSize, tree_slot, kNoAddressLimit) != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR
                               "ERROR: Unable to allocate memory for new device tree.\n");
        bs->FreePool(pointer_to(runtime_map));
        return EFI_LOAD_ERROR;
    }
    void *tree = pointer_to(*tree_slot);

    const char *failure = nullptr;
    uint32_t runtime_count = 0;
    if (!build_tree(tree, initrd_start, initrd_size, command_line, input_tree, input_size)) {
        failure = KOVRA_LEVEL_ERROR "ERROR: Unable to construct new device tree.\n";
    } else {
        exit_callback_context context = {pointer_to(runtime_map), &runtime_count, tree,
                                         runtime_map_capacity};
        if (leave_boot_services(image_handle, &request, &context, record_final_memory_map) !=
            EFI_SUCCESS)
            failure = KOVRA_LEVEL_ERROR "ERROR: Exit boot services failed.\n";
    }
    if (failure != nullptr) {
        print_levelled_message(failure);
        free_page_block(kKernelTreeBufferSize, *tree_slot);
        bs->FreePool(pointer_to(runtime_map));
        return EFI_LOAD_ERROR;
    }

    // Boot services are gone: from here on only runtime services, and nothing is printed.
    if (novamap_flag)
        return EFI_SUCCESS;
    EFI_RUNTIME_SERVICES *rt = saved_system_table->RuntimeServices;
    // A runtime map that outgrew its buffer is incomplete: the firmware must not get it.
    if (!runtime_map_fits(runtime_count, descriptor_size, runtime_map_capacity) ||
        rt->SetVirtualAddressMap(
            runtime_count * descriptor_size, descriptor_size, descriptor_version,
            static_cast<EFI_MEMORY_DESCRIPTOR *>(pointer_to(runtime_map))) != EFI_SUCCESS)
        clear_runtime_virtual_starts(pointer_to(final_map), map_size, descriptor_size);
    return EFI_SUCCESS;
}
