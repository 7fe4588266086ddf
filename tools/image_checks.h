// The checks of kovra-inspect, apart from its command line so that host tests and the fuzzer
// call them on bytes in memory. Every read is bounded by the buffer and every loop by the
// layout, whatever the bytes say: a damaged image yields violations, never a hang or a fault.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace kovra_inspect {

struct field {
    std::string name;
    uint32_t value;
};

struct report {
    std::vector<field> fields;            // what the image says, in reading order
    std::vector<std::string> violations;  // empty: the image is sound
};

struct options {
    // Largest kernel image the payload check decodes; a larger size word is a violation.
    // The command line takes every size the 32-bit address space allows; the fuzzer less.
    uint64_t max_kernel_size = UINT32_MAX;
};

report inspect_image(const uint8_t *bytes, size_t size, const options &opt = {});

// What the payload decoder left: the boot road's decoder, run as the boot runs it.
struct decode_result {
    int xz_result;   // enum xz_ret; XZ_MEM_ERROR also when the state does not fit the heap
    size_t in_pos;   // bytes of the input consumed
    size_t out_pos;  // bytes of kernel image written
};

// Decodes `in` into a buffer of `out_size` bytes with the project's XZ decoder, its
// allocations held to the scratch heap's size and rules. False: no buffer could be had.
bool decode_payload(const uint8_t *in, size_t in_size, size_t out_size, decode_result *result);

}  // namespace kovra_inspect
