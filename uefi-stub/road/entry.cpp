// The UEFI road from the PE/COFF entry to the hand-off. Each step calls the service that owns
// it; the road keeps what it holds in one record, so that a failure gives it back in one
// ladder. Tables already published for the kernel stay installed when the road gives up.
#include "uefi-stub/road/entry.h"

#include "fdt/fdt.h"
#include "lib/string_routines.h"
#include "uefi-stub/console/console.h"
#include "uefi-stub/graphics/framebuffer.h"
#include "uefi-stub/memory/config_table.h"
#include "uefi-stub/memory/kernel_region.h"
#include "uefi-stub/memory/memory_map.h"
#include "uefi-stub/options/command_line.h"
#include "uefi-stub/platform/cpu_state.h"
#include "uefi-stub/platform/dtb_files.h"
#include "uefi-stub/platform/initrd.h"
#include "uefi-stub/platform/random_seed.h"
#include "uefi-stub/platform/record_bytes.h"
#include "uefi-stub/platform/secure_boot.h"
#include "uefi-stub/platform/tpm_event_log.h"
#include "uefi-stub/road/handoff.h"
#include "uefi-stub/road/kernel_tree.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

constexpr uint32_t kNoAddressLimit = 0xffffffff;
// The initial RAM disk stays within 512 MiB of the kernel's 4 MiB block.
constexpr uint32_t kInitrdBlockMask = ~uint32_t{0x3fffff};
constexpr uint32_t kInitrdWindow = 0x20000000;

// EFI_PROPERTIES_TABLE: MemoryProtectionAttribute's low word at 8, bit 0 non-executable PE data.
constexpr uint32_t kPropertiesProtectionOffset = 8;
constexpr uint32_t kPropertiesNonExecutablePeData = 1u << 0;
// EFI_RT_PROPERTIES_TABLE: RuntimeServicesSupported at 4.
constexpr uint32_t kRtPropertiesSupportedOffset = 4;
constexpr uint32_t kRtSupportedAll = 0x3fff;
constexpr uint32_t kRtSupportedSetVirtualAddressMap = 0x80;

// Runtime base randomisation: 0x20000000 + (r * 0x3f8 >> 11), below 0x20000000 + 2032 MiB.
constexpr uint64_t kRandomBaseScale = 0x3f8;
constexpr unsigned kRandomBaseShift = 11;

constexpr CHAR16 kDtbOption[] = u"dtb=";
constexpr uint32_t kDtbOptionBytes = 8;  // without the NUL
static_assert(sizeof kDtbOption == kDtbOptionBytes + sizeof(CHAR16));

// Everything the road holds that a failure hands back; sizes of 0 hold nothing.
struct road_holdings {
    char *command_line = nullptr;
    framebuffer_description *framebuffer = nullptr;
    uint32_t kernel_address = 0;
    uint32_t image_size = 0;
    uint32_t reserve_address = 0;
    uint32_t reserve_size = 0;
    uint32_t named_file_address = 0;
    uint32_t named_file_size = 0;
    uint32_t initrd_address = 0;
    uint32_t initrd_size = 0;
};

// Where a failure enters the release ladder; every later rung runs too.
enum release_rung : int {
    kReleaseInitrd = 1,
    kReleaseNamedFiles = 2,
    kReleaseImage = 3,
    kReleaseKernelRegion = 4,
    kReleaseFramebuffer = 5,
    kReleaseCommandLine = 6,
};

EFI_STATUS release_from(release_rung rung, const road_holdings &held, EFI_STATUS status)
{
    switch (rung) {
    case kReleaseInitrd:
        free_page_block(held.initrd_size, held.initrd_address);
        [[fallthrough]];
    case kReleaseNamedFiles:
        // Only the "dtb=" buffer: the firmware's tree is not ours, and a failed build has
        // already released the kernel tree's pages.
        free_page_block(held.named_file_size, held.named_file_address);
        [[fallthrough]];
    case kReleaseImage:
        free_page_block(held.image_size, held.kernel_address);
        [[fallthrough]];
    case kReleaseKernelRegion:
        free_page_block(held.reserve_size, held.reserve_address);
        [[fallthrough]];
    case kReleaseFramebuffer:
        withdraw_framebuffer_description(held.framebuffer);
        [[fallthrough]];
    case kReleaseCommandLine:
        saved_system_table->BootServices->FreePool(held.command_line);
        break;
    }
    return status;
}

uint32_t address_of(const void *pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

const void *pointer_to(uint32_t address)
{
    return reinterpret_cast<const void *>(uintptr_t{address});
}

// A framebuffer description when a graphics output exists and can be described; no failure
// here stops the boot.
framebuffer_description *set_up_framebuffer(EFI_BOOT_SERVICES *bs)
{
    UINTN handle_bytes = 0;
    if (bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &handle_bytes,
                         nullptr) != EFI_BUFFER_TOO_SMALL)
        return nullptr;
    framebuffer_description *record = publish_framebuffer_description();
    if (record != nullptr && configure_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                                   handle_bytes) != EFI_SUCCESS) {
        withdraw_framebuffer_description(record);
        record = nullptr;
    }
    return record;
}

// The firmware's word on runtime protection and on SetVirtualAddressMap; then, when
// randomisation is allowed, the runtime regions' virtual base.
void read_runtime_properties()
{
    const auto *properties =
        static_cast<const uint8_t *>(lookup_config_table(&EFI_PROPERTIES_TABLE_GUID));
    runtime_identity_flag =
        properties != nullptr &&
        (read_le32(properties + kPropertiesProtectionOffset) & kPropertiesNonExecutablePeData);

    const auto *rt_properties =
        static_cast<const uint8_t *>(lookup_config_table(&EFI_RT_PROPERTIES_TABLE_GUID));
    uint32_t supported =
        rt_properties != nullptr
            ? read_le32(rt_properties + kRtPropertiesSupportedOffset) & kRtSupportedAll
            : kRtSupportedAll;
    if ((supported & kRtSupportedSetVirtualAddressMap) == 0)
        novamap_flag = 1;

    if (nokaslr_flag == 0 && runtime_identity_flag == 0) {
        uint32_t random = 0;
        if (read_firmware_random(sizeof random, &random) == EFI_SUCCESS)
            runtime_virtual_base = kDefaultRuntimeVirtualBase +
                                   ((uint64_t{random} * kRandomBaseScale) >> kRandomBaseShift);
    }
}

// An empty memreserve entry for the kernel; failures are reported and the boot goes on.
void install_memory_reservation_table(EFI_BOOT_SERVICES *bs)
{
    void *pool = nullptr;
    if (bs->AllocatePool(EfiLoaderData, sizeof(memory_reservation_record), &pool) != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to allocate memreserve entry!\n");
        return;
    }
    auto *record = static_cast<memory_reservation_record *>(pool);
    record->field_0 = 0;
    record->field_4 = 0;
    record->field_8 = 0;
    if (bs->InstallConfigurationTable(&KOVRA_MEMORY_RESERVATION_TABLE_GUID, record) !=
        EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR
                               "ERROR: Failed to install memreserve config table!\n");
        bs->FreePool(record);  // nobody can find it
    }
}

}  // namespace

extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table)
{
    saved_system_table = system_table;
    if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    EFI_STATUS status = verify_cpu_mode_and_lpae();
    if (status != EFI_SUCCESS)
        return status;

    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    void *interface = nullptr;
    status = bs->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    if (status == EFI_SUCCESS && interface == nullptr)
        status = EFI_UNSUPPORTED;  // no record to read the options from
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to get loaded image protocol\n");
        return status;
    }
    auto *loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);

    road_holdings held;
    uint32_t command_line_size = 0;
    held.command_line = convert_load_options_to_utf8(loaded_image, &command_line_size);
    if (held.command_line == nullptr) {
        print_levelled_message(KOVRA_LEVEL_ERROR
                               "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    if (command_line_size > 0) {
        status = apply_command_line_options(held.command_line);
        if (status != EFI_SUCCESS) {
            print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to parse options\n");
            return release_from(kReleaseCommandLine, held, status);
        }
    }

    // From here on the options are in force ("quiet" hides this line).
    print_levelled_message(KOVRA_LEVEL_INFO "Booting Kovra Kernel...\n");

    held.framebuffer = set_up_framebuffer(bs);

    status = reserve_kernel_region(&held.kernel_address, &held.image_size, &held.reserve_address,
                                   &held.reserve_size, loaded_image);
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to relocate kernel\n");
        return release_from(kReleaseFramebuffer, held, status);
    }

    publish_tpm_event_log();

    // The input tree's address doubles as the builder's tree slot.
    uint32_t tree_address = 0, tree_size = 0;
    if (query_secure_boot_state() == kSecureBootDisabled) {
        status = load_option_named_files(loaded_image, kDtbOption, kDtbOptionBytes, kNoAddressLimit,
                                         kNoAddressLimit, &tree_address, &tree_size);
        if (status != EFI_SUCCESS) {
            print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to load device tree!\n");
            return release_from(kReleaseImage, held, status);
        }
        if (tree_address != 0) {
            held.named_file_address = tree_address;
            held.named_file_size = tree_size;
        }
    } else if (strstr(held.command_line, "dtb=") != nullptr) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Ignoring DTB from command line.\n");
    }
    if (tree_address != 0) {
        print_levelled_message(KOVRA_LEVEL_INFO "Using DTB from command line\n");
    } else {
        tree_address = address_of(find_firmware_device_tree(&tree_size));
        if (tree_address != 0)
            print_levelled_message(KOVRA_LEVEL_INFO "Using DTB from configuration table\n");
        else
            print_levelled_message(KOVRA_LEVEL_INFO "Generating empty DTB\n");
    }

    if (noinitrd_flag == 0) {
        // Near 4 GiB the window would wrap below the kernel; it ends at 4 GiB instead.
        uint32_t block = held.kernel_address & kInitrdBlockMask;
        uint32_t hard_limit =
            block > kNoAddressLimit - kInitrdWindow ? kNoAddressLimit : block + kInitrdWindow;
        if (fetch_initrd_from_media_path(loaded_image, &held.initrd_address, &held.initrd_size,
                                         kNoAddressLimit, hard_limit) != EFI_SUCCESS)
            print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to load initrd!\n");
    }

    install_boot_random_seed();
    read_runtime_properties();
    install_memory_reservation_table(bs);

    status = build_kernel_tree_and_leave_firmware(image_handle, &tree_address, held.initrd_address,
                                                  held.initrd_size, held.command_line,
                                                  pointer_to(tree_address), tree_size);
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR
                               "ERROR: Failed to update FDT and exit boot services\n");
        return release_from(kReleaseInitrd, held, status);
    }

    // Boot services are gone: nothing is printed, allocated or freed from here on.
    record_exit_cpu_state();
    enter_from_uefi_stub(held.kernel_address, tree_address,
                         fdt_totalsize(pointer_to(tree_address)));
}
