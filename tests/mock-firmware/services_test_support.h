// Small helpers shared by the tests of the dtb= files, the initial RAM disk and the
// framebuffer description.
#pragma once

#include <ctype.h>
#include <stdint.h>

#include <string>

#include "tests/mock-firmware/mock_firmware.h"

// Bytes that differ from offset to offset, so a misplaced copy shows.
inline mock::Bytes pattern(size_t n, uint8_t seed = 5)
{
    mock::Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

// A GoogleTest parameter name from a row's description.
struct row_name {
    template <typename Info>
    std::string operator()(const Info &info) const
    {
        std::string name;
        for (const char *c = info.param.what; *c; c++)
            name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    }
};
