// Loading the files that "dtb=" names. The scan works on the firmware's raw UTF-16 options,
// not on the parsed command line: it finds the option anywhere, even inside a longer word.
// Every file lands in one page buffer that is regrown (copy, then free) only when the pages
// it needs grow, so the device tree code sees the files as one contiguous blob.
#include "uefi-stub/platform/dtb_files.h"

#include "lib/string_routines.h"
#include "uefi-stub/console/console.h"
#include "uefi-stub/memory/memory_map.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

// EFI_FILE_INFO's 80-byte head and 256 name units; the name to open is built in the unit
// part, which GetInfo later overwrites.
constexpr uint32_t kFileInfoBufferSize = 0x250;
constexpr uint32_t kLongestName = 255;  // units, NUL not counted
constexpr CHAR16 kBackslash = 0x5c;
constexpr CHAR16 kSlash = 0x2f;
constexpr CHAR16 kBlank = 0x20;
constexpr CHAR16 kLineFeed = 0x0a;

struct file_information_buffer {
    union {
        EFI_FILE_INFO info;  // 8-byte alignment for its UINT64 fields
        uint8_t bytes[kFileInfoBufferSize];
    };
    CHAR16 *name() { return reinterpret_cast<CHAR16 *>(bytes + EFI_FILE_INFO_NAME_OFFSET); }
};
static_assert(sizeof(file_information_buffer) == kFileInfoBufferSize);
static_assert(EFI_FILE_INFO_NAME_OFFSET + (kLongestName + 1) * sizeof(CHAR16) ==
              kFileInfoBufferSize);

// Where the scan stands in the options.
struct options_scan {
    const CHAR16 *cursor;
    uint32_t remaining;  // units
};

// The named-file buffer as it grows.
struct named_file_buffer {
    uint32_t address;    // 0 until the first file with a byte
    uint32_t total;      // bytes loaded so far
    uint32_t allocated;  // bytes its pages were allocated for (what a failure releases)
};

EFI_BOOT_SERVICES *boot_services() { return saved_system_table->BootServices; }

// Rounds up to whole pages; bytes is at most kLargestPageBlock, so this cannot wrap.
uint32_t page_rounded(uint32_t bytes) { return (bytes + 0xfff) & ~uint32_t{0xfff}; }

// Finds the option with at least one unit after it, copies the name that follows into name
// and moves the scan past every unit taken. False when the option does not occur.
bool take_next_name(options_scan *scan, const CHAR16 *option, uint32_t option_units, CHAR16 *name)
{
    const CHAR16 *units = scan->cursor;
    uint32_t remaining = scan->remaining;
    uint32_t k = 0;
    while (k + option_units < remaining &&
           memcmp(units + k, option, option_units * sizeof(CHAR16)) != 0)
        k++;
    if (k + option_units >= remaining)
        return false;

    uint32_t i = k + option_units;
    while (i < remaining && (units[i] == kBackslash || units[i] == kSlash))
        i++;
    uint32_t length = 0;
    for (uint32_t taken = 0; taken < kLongestName && i < remaining; taken++) {
        CHAR16 unit = units[i++];
        if (unit == 0 || unit == kBlank || unit == kLineFeed)
            break;
        name[length++] = unit == kSlash ? kBackslash : unit;
    }
    name[length] = 0;

    scan->cursor = units + i;
    scan->remaining = remaining - i;
    return true;
}

EFI_STATUS open_boot_volume(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, EFI_FILE_PROTOCOL **volume)
{
    void *interface = nullptr;
    EFI_STATUS status = boot_services()->HandleProtocol(
        loaded_image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    if (status == EFI_SUCCESS && interface == nullptr)
        status = EFI_UNSUPPORTED;  // a file system without an interface to call
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
    }
    auto *file_system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
    status = file_system->OpenVolume(file_system, volume);
    if (status != EFI_SUCCESS)
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to open volume\n");
    return status;
}

EFI_STATUS allocate_below_limits(uint32_t bytes, uint32_t *address, uint32_t soft_limit,
                                 uint32_t hard_limit)
{
    if (soft_limit < hard_limit) {
        EFI_STATUS status = allocate_pages_below(bytes, address, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES)
            return status;
    }
    return allocate_pages_below(bytes, address, hard_limit);
}

// Makes room for new_total bytes, moving what is loaded into a larger block when the pages
// must grow. A total whose pages would not fit in 32 bits is refused before any allocation.
EFI_STATUS grow_buffer(named_file_buffer *buffer, uint64_t file_size, uint32_t soft_limit,
                       uint32_t hard_limit)
{
    EFI_STATUS status = EFI_SUCCESS;
    if (file_size > kLargestPageBlock - buffer->total) {
        status = EFI_OUT_OF_RESOURCES;
    } else {
        uint32_t new_total = buffer->total + static_cast<uint32_t>(file_size);
        if (page_rounded(new_total) <= page_rounded(buffer->total)) {
            buffer->allocated = new_total;
            return EFI_SUCCESS;
        }
        uint32_t address = 0;
        status = allocate_below_limits(new_total, &address, soft_limit, hard_limit);
        if (status == EFI_SUCCESS) {
            if (buffer->address != 0) {
                memcpy(reinterpret_cast<void *>(uintptr_t{address}),
                       reinterpret_cast<const void *>(uintptr_t{buffer->address}), buffer->total);
                free_page_block(buffer->total, buffer->address);
            }
            buffer->address = address;
            buffer->allocated = new_total;
            return EFI_SUCCESS;
        }
    }
    print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to allocate memory for files\n");
    return status;
}

// Reads bytes bytes to at. A Read that succeeds with nothing while bytes are due would never
// finish the file, and one that claims more than it was asked for has written past the
// buffer or lies: both count as a failed read.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL *file, uint8_t *at, uint32_t bytes)
{
    while (bytes != 0) {
        UINTN chunk = bytes;
        EFI_STATUS status = file->Read(file, &chunk, at);
        if (status == EFI_SUCCESS && (chunk == 0 || chunk > bytes))
            status = EFI_DEVICE_ERROR;
        if (status != EFI_SUCCESS) {
            print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to read file\n");
            return status;
        }
        at += chunk;
        bytes -= chunk;
    }
    return EFI_SUCCESS;
}

// Appends one open file to the buffer; the caller closes the file.
EFI_STATUS append_file(EFI_FILE_PROTOCOL *file, file_information_buffer *information,
                       named_file_buffer *buffer, uint32_t soft_limit, uint32_t hard_limit)
{
    UINTN information_size = kFileInfoBufferSize;
    EFI_STATUS status = file->GetInfo(file, &EFI_FILE_INFO_ID, &information_size, information);
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to get file info\n");
        return status;
    }
    // A directory opens like a file, but what Read gives from it is entries, not bytes.
    if (information->info.Attribute & EFI_FILE_DIRECTORY) {
        information->name()[kLongestName] = 0;  // the firmware's name, terminated
        print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to read file: %ls is a directory\n",
                               information->name());
        return EFI_INVALID_PARAMETER;
    }
    uint64_t file_size = information->info.FileSize;
    status = grow_buffer(buffer, file_size, soft_limit, hard_limit);
    if (status != EFI_SUCCESS)
        return status;
    uint32_t bytes = static_cast<uint32_t>(file_size);
    if (bytes == 0)
        return EFI_SUCCESS;
    status = read_whole_file(
        file, reinterpret_cast<uint8_t *>(uintptr_t{buffer->address}) + buffer->total, bytes);
    if (status == EFI_SUCCESS)
        buffer->total += bytes;
    return status;
}

}  // namespace

void adjust_load_options_hook(const CHAR16 **options, uint32_t *options_bytes)
{
    (void)options;
    (void)options_bytes;
}

EFI_STATUS load_option_named_files(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *option,
                                   uint32_t option_bytes, uint32_t soft_limit, uint32_t hard_limit,
                                   uint32_t *address, uint32_t *size)
{
    if (address == nullptr || size == nullptr)
        return EFI_INVALID_PARAMETER;

    const CHAR16 *options = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
    uint32_t options_bytes = loaded_image->LoadOptionsSize;
    adjust_load_options_hook(&options, &options_bytes);
    options_scan scan = {options, options_bytes / 2};
    uint32_t option_units = option_bytes / 2;

    file_information_buffer information;
    named_file_buffer buffer = {0, 0, 0};
    EFI_FILE_PROTOCOL *volume = nullptr;
    EFI_STATUS status = EFI_SUCCESS;
    while (take_next_name(&scan, option, option_units, information.name())) {
        if (volume == nullptr) {
            status = open_boot_volume(loaded_image, &volume);
            if (status != EFI_SUCCESS)
                return status;
        }
        EFI_FILE_PROTOCOL *file = nullptr;
        status = volume->Open(volume, &file, information.name(), EFI_FILE_MODE_READ, 0);
        if (status != EFI_SUCCESS) {
            print_levelled_message(KOVRA_LEVEL_ERROR "ERROR: Failed to open file: %ls\n",
                                   information.name());
            break;
        }
        status = append_file(file, &information, &buffer, soft_limit, hard_limit);
        file->Close(file);
        if (status != EFI_SUCCESS)
            break;
    }

    if (status != EFI_SUCCESS) {
        // Anything loaded before the failing name goes too.
        volume->Close(volume);
        free_page_block(buffer.allocated, buffer.address);
        return status;
    }
    *address = buffer.address;
    *size = buffer.total;
    if (volume != nullptr)
        volume->Close(volume);
    return EFI_SUCCESS;
}
