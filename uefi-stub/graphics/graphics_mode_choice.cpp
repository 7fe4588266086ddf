// Mode choice for a "video=efifb:" request: a mode number, a resolution with optional format
// or depth, or the largest mode. The current mode is always the fallback.
#include "uefi-stub/graphics/graphics_mode_choice.h"

#include "uefi-stub/console/console.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr int32_t kPixelBitMask = 2;

// The fields of a mode that the choice compares.
struct mode_summary {
    uint32_t width;
    uint32_t height;
    int32_t pixel_format;
    uint8_t depth;
};

mode_summary summarise(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info)
{
    int32_t format = static_cast<int32_t>(info->PixelFormat);
    return {info->HorizontalResolution, info->VerticalResolution, format,
            compute_bits_per_pixel(format, info->PixelInformation)};
}

bool is_usable(const mode_summary &mode)
{
    return mode.pixel_format <= kPixelBitMask;  // PixelBltOnly and above have no framebuffer
}

// Reads mode n through QueryMode and releases the firmware's record at once.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t n, mode_summary *mode)
{
    UINTN info_size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    if (gop->QueryMode(gop, n, &info_size, &info) != EFI_SUCCESS)
        return false;
    *mode = summarise(info);
    saved_system_table->BootServices->FreePool(info);
    return true;
}

uint32_t choose_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    uint32_t current = gop->Mode->Mode;
    uint32_t n = graphics_request.mode_or_width;
    if (n == current)
        return current;
    if (n >= gop->Mode->MaxMode) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Requested mode is invalid\n");
        return current;
    }
    mode_summary mode;
    if (!query_mode(gop, n, &mode)) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Couldn't get mode information\n");
        return current;
    }
    if (!is_usable(mode)) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Invalid PixelFormat\n");
        return current;
    }
    return n;
}

bool matches_resolution_request(const mode_summary &mode)
{
    const auto &r = graphics_request;
    return mode.width == r.mode_or_width && mode.height == r.height &&
           (r.pixel_format < 0 || mode.pixel_format == r.pixel_format) &&
           (r.depth == 0 || r.depth == mode.depth);
}

uint32_t choose_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    uint32_t current = gop->Mode->Mode;
    if (matches_resolution_request(summarise(gop->Mode->Info)))
        return current;
    for (uint32_t n = 0; n < gop->Mode->MaxMode; n++) {
        mode_summary mode;
        if (n == current || !query_mode(gop, n, &mode) || !is_usable(mode))
            continue;
        if (matches_resolution_request(mode))
            return n;
    }
    print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Couldn't find requested mode\n");
    return current;
}

uint32_t choose_largest(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    uint32_t current = gop->Mode->Mode;
    mode_summary best = summarise(gop->Mode->Info);
    uint32_t best_area = best.width * best.height;
    uint32_t chosen = current;
    for (uint32_t n = 0; n < gop->Mode->MaxMode; n++) {
        mode_summary mode;
        if (n == current || !query_mode(gop, n, &mode) || !is_usable(mode))
            continue;
        uint32_t area = mode.width * mode.height;
        if (area > best_area || (area == best_area && mode.depth > best.depth)) {
            best = mode;
            best_area = area;
            chosen = n;
        }
    }
    return chosen;
}

}  // namespace

uint32_t choose_graphics_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *graphics_output)
{
    switch (graphics_request.kind) {
    case kGraphicsRequestMode:
        return choose_mode_number(graphics_output);
    case kGraphicsRequestResolution:
        return choose_resolution(graphics_output);
    case kGraphicsRequestAuto:
        return choose_largest(graphics_output);
    default:
        return graphics_output->Mode->Mode;
    }
}

uint8_t compute_bits_per_pixel(int32_t pixel_format, EFI_PIXEL_BITMASK pixel_information)
{
    if (pixel_format != kPixelBitMask)
        return 32;
    uint32_t bits = pixel_information.RedMask | pixel_information.GreenMask |
                    pixel_information.BlueMask | pixel_information.ReservedMask;
    if (bits == 0)
        return 0;
    unsigned lowest = 0;
    while ((bits & (uint32_t{1} << lowest)) == 0)
        lowest++;
    unsigned highest = 31;
    while ((bits & (uint32_t{1} << highest)) == 0)
        highest--;
    return static_cast<uint8_t>(highest + 1 - lowest);
}
