// Fuzz target for the command-line road: arbitrary bytes as UTF-16 load options, converted to
// the UTF-8 line and read for options. Pool memory is exact-size malloc blocks so that ASan
// sees any access outside a buffer; the load options get no terminating NUL unit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "uefi-stub/options/command_line.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

int live_pool_blocks = 0;

EFI_STATUS EFIAPI fuzz_allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer)
{
    *buffer = malloc(size == 0 ? 1 : size);
    live_pool_blocks++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fuzz_free_pool(void *buffer)
{
    free(buffer);
    live_pool_blocks--;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI fuzz_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text)
{
    // Walk to the NUL so that a missing terminator shows.
    while (*text != 0)
        text++;
    return EFI_SUCCESS;
}

EFI_BOOT_SERVICES boot_services;
EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console;
EFI_SYSTEM_TABLE system_table;

void set_up_firmware()
{
    boot_services.AllocatePool = fuzz_allocate_pool;
    boot_services.FreePool = fuzz_free_pool;
    console.OutputString = fuzz_output_string;
    system_table.BootServices = &boot_services;
    system_table.ConOut = &console;
    saved_system_table = &system_table;
}

void reset_options()
{
    print_threshold = 7;
    nokaslr_flag = 1;
    noinitrd_flag = novamap_flag = pci_dma_quiesce_flag = nochunk_flag = 0;
    soft_reserve_off_flag = 0;
    memset(&graphics_request, 0, sizeof graphics_request);
}

bool is_flag(uint8_t value) { return value == 0 || value == 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    set_up_firmware();
    reset_options();

    // An exact-size copy: reading one unit too far is caught.
    void *options = size != 0 ? malloc(size) : nullptr;
    if (size != 0)
        memcpy(options, data, size);
    EFI_LOADED_IMAGE_PROTOCOL image = {};
    image.LoadOptions = options;
    image.LoadOptionsSize = static_cast<UINT32>(size);

    uint32_t line_size = 0;
    char *line = convert_load_options_to_utf8(&image, &line_size);
    if (line == nullptr || line_size == 0 || line_size > kCommandLineMax + 1)
        abort();
    size_t length = strlen(line);
    // The written line is the counted one, but for a lone high surrogate cut at its end.
    if (length + 1 != line_size && length + 4 != line_size)
        abort();

    std::vector<char> before(line, line + length + 1);
    if (apply_command_line_options(line) != EFI_SUCCESS)
        abort();
    if (memcmp(before.data(), line, length + 1) != 0)
        abort();
    if (live_pool_blocks != 1)
        abort();
    if (!is_flag(nokaslr_flag) || !is_flag(noinitrd_flag) || !is_flag(novamap_flag) ||
        !is_flag(pci_dma_quiesce_flag) || !is_flag(nochunk_flag) ||
        (print_threshold != 4 && print_threshold != 7 && print_threshold != 10) ||
        graphics_request.kind > 4)
        abort();

    fuzz_free_pool(line);
    free(options);
    return 0;
}
