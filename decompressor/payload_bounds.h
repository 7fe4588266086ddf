// Where the payload lies: the XZ stream, then the 4-byte payload size word. In the image the
// linker script defines the two bounds; host tests point host_payload at their own bytes.
#pragma once

#include <stdint.h>

struct payload_bounds {
    const unsigned char *start;  // first byte of the XZ stream
    const unsigned char *end;    // first byte past the payload size word
};

#if defined(KOVRA_HOST)
extern payload_bounds host_payload;
inline payload_bounds current_payload_bounds() { return host_payload; }
#else
extern "C" const unsigned char payload_start[], payload_end[];
inline payload_bounds current_payload_bounds()
{
    // The symbols carry no object size the compiler could know; hide them from its bounds
    // tracking, which would otherwise flag the read of the size word below payload_end.
    const unsigned char *start = payload_start, *end = payload_end;
    __asm__("" : "+r"(start), "+r"(end));
    return {start, end};
}
#endif
