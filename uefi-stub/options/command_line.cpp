// Load options to command line, and the stub's options read from a private copy of the line.
// The line is cut at 1023 bytes before the last blank outside quotes, so no word is split.
#include "uefi-stub/options/command_line.h"

#include "lib/character_class.h"
#include "lib/string_routines.h"
#include "uefi-stub/console/console.h"
#include "uefi-stub/console/format.h"
#include "uefi-stub/options/option_tokens.h"
#include "uefi-stub/options/video_options.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

bool is_high_surrogate(char16_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }

bool is_low_surrogate(char16_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// Bytes of UTF-8 that the formatter will write for the units, cut as described above.
uint32_t count_command_line_bytes(const char16_t *units, uint32_t count)
{
    bool quoted = false;
    uint32_t cut = 0;
    uint32_t length = 0;
    for (uint32_t i = 0; i < count; i++) {
        char16_t unit = units[i];
        if (unit == 0 || unit == u'\n')
            break;
        if (unit < 0x80) {
            if (unit == u'"')
                quoted = !quoted;
            else if (!quoted && (character_class_table[unit] & kCharacterSpace) != 0)
                cut = length;
            length += 1;
        } else if (unit < 0x800) {
            length += 2;
        } else if (is_high_surrogate(unit)) {
            if (i + 1 == count)
                break;  // half a pair at the very end is dropped
            if (is_low_surrogate(units[i + 1])) {
                length += 4;
                i++;
            } else {
                length += 3;  // written as U+FFFD
            }
        } else {
            length += 3;
        }
        if (length > kCommandLineMax) {
            print_levelled_message(
                KOVRA_LEVEL_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
            return cut;
        }
    }
    return length;
}

void apply_efi_list(const char *list)
{
    nochunk_flag = option_list_contains(list, "nochunk");
    novamap_flag = option_list_contains(list, "novamap");
    soft_reserve_off_flag = 0;
    if (option_list_contains(list, "disable_early_pci_dma"))
        pci_dma_quiesce_flag = 1;
    if (option_list_contains(list, "no_disable_early_pci_dma"))
        pci_dma_quiesce_flag = 0;
    if (option_list_contains(list, "debug"))
        print_threshold = 10;
}

}  // namespace

char *convert_load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t *size)
{
    const auto *units = static_cast<const char16_t *>(loaded_image->LoadOptions);
    uint32_t unit_count = loaded_image->LoadOptionsSize / 2;
    uint32_t length = 0;
    if (units != nullptr && unit_count != 0)
        length = count_command_line_bytes(units, unit_count);

    void *buffer = nullptr;
    if (saved_system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, &buffer) !=
        EFI_SUCCESS)
        return nullptr;
    char *line = static_cast<char *>(buffer);
    // With no units the formatter sees precision 0 and reads none of them.
    format_to_buffer_variadic(line, length + 1, "%.*ls", static_cast<int>(length), units);
    *size = length + 1;
    return line;
}

EFI_STATUS apply_command_line_options(const char *command_line)
{
    if (command_line == nullptr)
        return EFI_SUCCESS;

    size_t length = strnlen(command_line, kCommandLineMax);
    void *buffer = nullptr;
    EFI_STATUS status =
        saved_system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, &buffer);
    if (status != EFI_SUCCESS)
        return status;
    char *copy = static_cast<char *>(buffer);
    memcpy(copy, command_line, length);
    copy[length] = '\0';

    char *cursor = skip_space_characters(copy);
    while (*cursor != '\0') {
        char *name = nullptr;
        char *value = nullptr;
        cursor = split_next_token(cursor, &name, &value);
        if (strcmp(name, "--") == 0 && value == nullptr)
            break;
        if (strcmp(name, "nokaslr") == 0) {
            nokaslr_flag = 1;
        } else if (strcmp(name, "quiet") == 0) {
            print_threshold = 4;
        } else if (strcmp(name, "noinitrd") == 0) {
            noinitrd_flag = 1;
        } else if (strcmp(name, "efi") == 0 && value != nullptr) {
            apply_efi_list(value);
        } else if (strcmp(name, "video") == 0 && value != nullptr &&
                   matches_prefix(value, "efifb:")) {
            parse_framebuffer_options(value + strlen("efifb:"));
        }
    }

    saved_system_table->BootServices->FreePool(copy);
    return EFI_SUCCESS;
}
