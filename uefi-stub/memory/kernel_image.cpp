// The kernel's extent read from the image itself, PC-relatively: the size word follows the
// payload at any alignment, so it is read byte by byte.
#include "uefi-stub/memory/kernel_image.h"

#include "uefi-stub/platform/record_bytes.h"
#include "uefi-stub/road/stub_globals.h"

#if KOVRA_HOST
KOVRA_STUB_DATA kernel_image_extent host_kernel_image = {0, 0};

kernel_image_extent read_kernel_image_extent() { return host_kernel_image; }
#else
extern "C" const uint8_t payload_size_word[], image_tag_table[];

kernel_image_extent read_kernel_image_extent()
{
    // The symbols carry no object size; keep the compiler's bounds tracking out of it.
    const uint8_t *size_word = payload_size_word, *tags = image_tag_table;
    __asm__("" : "+r"(size_word), "+r"(tags));
    return {read_le32(size_word), read_le32(tags + kTagTableKernelBssOffset)};
}
#endif
