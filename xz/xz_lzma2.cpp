// The LZMA2 chunk layer. A chunk header is one control byte:
//   0x00 end; 0x01 stored chunk with dictionary reset; 0x02 stored chunk;
//   0x80..0xff LZMA chunk, bits 5-6 the reset level (0 none, 1 state, 2 state and new
//   properties, 3 also the dictionary), bits 0-4 bits 16-20 of the unpacked size - 1;
// then the 16-bit big-endian sizes (minus one) and, from level 2, the properties byte.
#include "xz/xz_lzma2.h"

namespace xz {
namespace {

constexpr uint8_t kEnd = 0x00;
constexpr uint8_t kStoredDictReset = 0x01;
constexpr uint8_t kStored = 0x02;
constexpr uint8_t kLzma = 0x80;
constexpr uint8_t kLzmaStateReset = 0xa0;
constexpr uint8_t kLzmaNewProps = 0xc0;
constexpr uint8_t kLzmaDictReset = 0xe0;

}  // namespace

xz_ret lzma2_decode(lzma_decoder *d, const uint8_t *in, size_t in_size, size_t *in_pos,
                    uint8_t *out, size_t *out_pos, size_t out_limit)
{
    size_t ip = *in_pos;
    size_t op = *out_pos;
    uint8_t *dict = out + op;
    bool need_dict_reset = true;
    bool need_props = true;
    xz_ret ret = XZ_OK;
    for (;;) {
        if (ip >= in_size) {
            ret = XZ_BUF_ERROR;
            break;
        }
        const uint8_t control = in[ip];
        if (control == kEnd) {
            ++ip;
            break;
        }
        if (control >= kLzmaDictReset || control == kStoredDictReset) {
            need_dict_reset = false;
            need_props = true;
            dict = out + op;
        } else if (need_dict_reset || (control > kStored && control < kLzma)) {
            ret = XZ_DATA_ERROR;
            break;
        }
        if (control >= kLzma) {
            const size_t header = control >= kLzmaNewProps ? 6 : 5;
            if (in_size - ip < header) {
                ret = XZ_BUF_ERROR;
                break;
            }
            const size_t unpacked =
                ((size_t)(control & 0x1f) << 16 | (size_t)in[ip + 1] << 8 | in[ip + 2]) + 1;
            const size_t packed = ((size_t)in[ip + 3] << 8 | in[ip + 4]) + 1;
            if (control >= kLzmaNewProps) {
                ret = lzma_set_properties(d, in[ip + 5]);
                if (ret != XZ_OK)
                    break;
                need_props = false;
                lzma_reset_state(d);
            } else if (need_props) {
                ret = XZ_DATA_ERROR;
                break;
            } else if (control >= kLzmaStateReset) {
                lzma_reset_state(d);
            }
            ip += header;
            if (in_size - ip < packed || out_limit - op < unpacked) {
                ret = XZ_BUF_ERROR;
                break;
            }
            ret = lzma_decode_chunk(d, in + ip, packed, dict, out + op, out + op + unpacked);
            if (ret != XZ_OK)
                break;
            ip += packed;
            op += unpacked;
        } else {
            if (in_size - ip < 3) {
                ret = XZ_BUF_ERROR;
                break;
            }
            const size_t size = ((size_t)in[ip + 1] << 8 | in[ip + 2]) + 1;
            ip += 3;
            if (in_size - ip < size || out_limit - op < size) {
                ret = XZ_BUF_ERROR;
                break;
            }
            __builtin_memcpy(out + op, in + ip, size);
            ip += size;
            op += size;
        }
    }
    *in_pos = ip;
    *out_pos = op;
    return ret;
}

}  // namespace xz
