// Publishing the framebuffer description: the table goes in first (zero-filled), the choice of
// graphics output and mode fills it, and a failed choice withdraws it again.
#include "uefi-stub/graphics/framebuffer.h"

#include "lib/string_routines.h"
#include "uefi-stub/console/console.h"
#include "uefi-stub/graphics/graphics_mode_choice.h"
#include "uefi-stub/graphics/graphics_mode_list.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr int32_t kPixelRedGreenBlue = 0;
constexpr int32_t kPixelBitMask = 2;

EFI_BOOT_SERVICES *boot_services() { return saved_system_table->BootServices; }

bool has_usable_mode(const EFI_GRAPHICS_OUTPUT_PROTOCOL *gop)
{
    // PixelBltOnly and above have no linear frame buffer.
    return static_cast<int32_t>(gop->Mode->Info->PixelFormat) <= kPixelBitMask;
}

// The graphics output on the console-out device when one there is usable, else the first
// usable one in handle order; null when none is.
EFI_GRAPHICS_OUTPUT_PROTOCOL *pick_graphics_output(EFI_HANDLE *handles, uint32_t count,
                                                   const EFI_GUID *protocol)
{
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first_usable = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        void *interface = nullptr;
        if (boot_services()->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS ||
            interface == nullptr)
            continue;
        auto *gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
        if (!has_usable_mode(gop))
            continue;
        void *marker = nullptr;
        if (boot_services()->HandleProtocol(handles[i], &CONSOLE_OUT_DEVICE_MARKER_GUID, &marker) ==
            EFI_SUCCESS)
            return gop;
        if (first_usable == nullptr)
            first_usable = gop;
    }
    return first_usable;
}

void set_fixed_layout(framebuffer_description *record, uint8_t red_position, uint8_t blue_position)
{
    record->red_size = 8;
    record->red_position = red_position;
    record->green_size = 8;
    record->green_position = 8;
    record->blue_size = 8;
    record->blue_position = blue_position;
    record->reserved_size = 8;
    record->reserved_position = 24;
    record->depth = 32;
}

// Fills record from the mode the firmware reports now.
void describe_current_mode(framebuffer_description *record,
                           const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode)
{
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
    record->display_type = kFramebufferDisplayType;
    record->width = static_cast<uint16_t>(info->HorizontalResolution);
    record->height = static_cast<uint16_t>(info->VerticalResolution);
    record->base_low = static_cast<uint32_t>(mode->FrameBufferBase);
    record->base_high = static_cast<uint32_t>(mode->FrameBufferBase >> 32);
    record->one = 1;

    int32_t format = static_cast<int32_t>(info->PixelFormat);
    if (format == kPixelBitMask) {
        const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
        measure_colour_mask(masks.RedMask, &record->red_position, &record->red_size);
        measure_colour_mask(masks.GreenMask, &record->green_position, &record->green_size);
        measure_colour_mask(masks.BlueMask, &record->blue_position, &record->blue_size);
        measure_colour_mask(masks.ReservedMask, &record->reserved_position, &record->reserved_size);
        // The sum of the widths, not the span that the mode choice counts.
        uint16_t depth = static_cast<uint16_t>(record->red_size + record->green_size +
                                               record->blue_size + record->reserved_size);
        record->depth = depth;
        record->line_length = static_cast<uint16_t>((info->PixelsPerScanLine * depth) >> 3);
    } else {
        if (format == kPixelRedGreenBlue)
            set_fixed_layout(record, 0, 16);
        else
            set_fixed_layout(record, 16, 0);
        record->line_length = static_cast<uint16_t>(info->PixelsPerScanLine * 4);
    }
    record->size = uint32_t{record->line_length} * uint32_t{record->height};

    record->flags |= kFramebufferFlagAlways;
    if (record->base_high != 0)
        record->flags |= kFramebufferFlagHighBase;
}

}  // namespace

framebuffer_description *publish_framebuffer_description()
{
    void *pool = nullptr;
    if (boot_services()->AllocatePool(EfiRuntimeServicesData, sizeof(framebuffer_description),
                                      &pool) != EFI_SUCCESS)
        return nullptr;
    memset(pool, 0, sizeof(framebuffer_description));
    if (boot_services()->InstallConfigurationTable(&KOVRA_FRAMEBUFFER_TABLE_GUID, pool) !=
        EFI_SUCCESS) {
        boot_services()->FreePool(pool);
        return nullptr;
    }
    return static_cast<framebuffer_description *>(pool);
}

void withdraw_framebuffer_description(framebuffer_description *record)
{
    if (record == nullptr)
        return;
    boot_services()->InstallConfigurationTable(&KOVRA_FRAMEBUFFER_TABLE_GUID, nullptr);
    boot_services()->FreePool(record);
}

EFI_STATUS configure_framebuffer(framebuffer_description *record, const EFI_GUID *protocol,
                                 uint32_t handle_buffer_size)
{
    void *pool = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(EfiLoaderData, handle_buffer_size, &pool);
    if (status != EFI_SUCCESS)
        return status;
    auto *handles = static_cast<EFI_HANDLE *>(pool);
    UINTN size = handle_buffer_size;
    status = boot_services()->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
    if (status != EFI_SUCCESS) {
        boot_services()->FreePool(pool);
        return status;
    }
    // A firmware that reports more handles than it was given room for is read no further
    // than the buffer.
    if (size > handle_buffer_size)
        size = handle_buffer_size;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop =
        pick_graphics_output(handles, size / sizeof(EFI_HANDLE), protocol);
    if (gop == nullptr) {
        boot_services()->FreePool(pool);
        return EFI_NOT_FOUND;
    }

    uint32_t mode;
    if (graphics_request.kind == kGraphicsRequestList) {
        list_graphics_modes(gop);
        mode = gop->Mode->Mode;
    } else {
        mode = choose_graphics_mode(gop);
    }
    if (mode != gop->Mode->Mode && gop->SetMode(gop, mode) != EFI_SUCCESS)
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to set requested mode\n");

    describe_current_mode(record, gop->Mode);
    boot_services()->FreePool(pool);
    return EFI_SUCCESS;
}

void measure_colour_mask(uint32_t mask, uint8_t *position, uint8_t *size)
{
    // The span of one mask is the depth of a bitmask mode that has only that mask.
    *size = compute_bits_per_pixel(kPixelBitMask, {mask, 0, 0, 0});
    uint8_t lowest = 0;
    while (mask != 0 && (mask & (uint32_t{1} << lowest)) == 0)
        lowest++;
    *position = lowest;
}
