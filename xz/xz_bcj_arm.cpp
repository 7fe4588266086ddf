// An A32 BL is 0xEB in its top byte (condition "always", opcode BL) with a signed word
// offset in the low 24 bits, relative to the instruction's address + 8.
#include "xz/xz_bcj_arm.h"

namespace xz {

void bcj_arm_decode(uint8_t *buf, size_t size, uint32_t pos)
{
    for (size_t i = 0; i + 4 <= size; i += 4) {
        if (buf[i + 3] != 0xeb)
            continue;
        uint32_t target = ((uint32_t)buf[i + 2] << 16 | (uint32_t)buf[i + 1] << 8 | buf[i]) << 2;
        uint32_t offset = (target - (pos + (uint32_t)i + 8)) >> 2;
        buf[i] = (uint8_t)offset;
        buf[i + 1] = (uint8_t)(offset >> 8);
        buf[i + 2] = (uint8_t)(offset >> 16);
    }
}

}  // namespace xz
