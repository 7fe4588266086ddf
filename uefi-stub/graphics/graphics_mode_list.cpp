// Mode listing for "video=efifb:list". The lines carry no level, so they print whatever the
// threshold ("quiet" included): the user asked to see them. The wait is the stub's only use
// of a firmware event.
#include "uefi-stub/graphics/graphics_mode_list.h"

#include "uefi-stub/console/console.h"
#include "uefi-stub/graphics/graphics_mode_choice.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr uint32_t kListingWait = 10000000;  // microseconds
constexpr int32_t kPixelBitMask = 2;
constexpr int32_t kPixelBltOnly = 3;

EFI_BOOT_SERVICES *boot_services() { return saved_system_table->BootServices; }

// Text after the resolution; the depth shows only for bitmask modes ("%.0hhu" prints
// nothing for 0).
const char *format_text(int32_t pixel_format)
{
    switch (pixel_format) {
    case 0:
        return "rgb";
    case 1:
        return "bgr";
    case kPixelBitMask:
        return "";
    case kPixelBltOnly:
        return "blt";
    default:
        return "xxx";
    }
}

void print_mode_line(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t n)
{
    UINTN info_size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    if (gop->QueryMode(gop, n, &info_size, &info) != EFI_SUCCESS)
        return;
    uint32_t width = info->HorizontalResolution;
    uint32_t height = info->VerticalResolution;
    int32_t format = static_cast<int32_t>(info->PixelFormat);
    unsigned depth =
        format == kPixelBitMask ? compute_bits_per_pixel(format, info->PixelInformation) : 0;
    boot_services()->FreePool(info);
    print_levelled_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n,
                           n == gop->Mode->Mode ? '*' : ' ', format >= kPixelBltOnly ? '-' : ' ',
                           width, height, format_text(format), depth);
}

}  // namespace

void list_graphics_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *graphics_output)
{
    uint32_t modes = graphics_output->Mode->MaxMode;
    print_levelled_message("Available graphics modes are 0-%u\n", modes - 1);
    write_console_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t n = 0; n < modes; n++)
        print_mode_line(graphics_output, n);
    write_console_utf8("\nPress any key to continue (or wait 10 seconds)\n");

    EFI_INPUT_KEY key;
    EFI_STATUS status = await_key_or_timeout(kListingWait, &key);
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        print_levelled_message(KOVRA_LEVEL_ERROR
                               "ERROR: Unable to read key, continuing in 10 seconds\n");
        boot_services()->Stall(kListingWait);
    }
}

EFI_STATUS await_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key)
{
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *console_in = saved_system_table->ConIn;
    if (console_in == nullptr)
        return EFI_UNSUPPORTED;
    EFI_EVENT timer = nullptr;
    EFI_STATUS status = boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
    if (status != EFI_SUCCESS)
        return status;
    // The trigger time counts 100 ns units.
    status = boot_services()->SetTimer(timer, TimerRelative, uint64_t{microseconds} * 10);
    if (status == EFI_SUCCESS) {
        EFI_EVENT events[2] = {console_in->WaitForKey, timer};
        UINTN index = 0;
        status = boot_services()->WaitForEvent(2, events, &index);
        if (status == EFI_SUCCESS)
            status = index != 0 ? EFI_TIMEOUT : console_in->ReadKeyStroke(console_in, key);
    }
    boot_services()->CloseEvent(timer);
    return status;
}
