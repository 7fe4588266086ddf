// A fresh mock firmware per table row for the stub's service tests, the stub's globals at
// their load values, and helpers to read records byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/mock-firmware/mock_firmware.h"
#include "tests/mock-firmware/stub_test.h"
#include "uefi-stub/arch/cpu_registers.h"
#include "uefi-stub/platform/cpu_state.h"
#include "uefi-stub/road/stub_globals.h"

class services_fixture : public ::testing::Test {
protected:
    void SetUp() override { fresh_firmware(); }
    void TearDown() override
    {
        saved_system_table = nullptr;
        fw_.reset();
    }

    // Drops the firmware of the last row and starts the next row from load values.
    void fresh_firmware()
    {
        replace_firmware(fw_);
        fake_cpu_registers = {};
        cpu_state_pointer = 0;
    }
    mock::Firmware &fw() { return *fw_; }

    // The names of the calls so far, console output left out.
    std::vector<std::string> service_calls() const
    {
        std::vector<std::string> names;
        for (const auto &name : fw_->call_names())
            if (name.rfind("ConOut.", 0) != 0)
                names.push_back(name);
        return names;
    }

    std::unique_ptr<mock::Firmware> fw_;
};

inline mock::Bytes bytes_at(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return mock::Bytes(b, b + n);
}

inline void *address_to_pointer(uint64_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

// Little-endian builders for expected records and firmware blobs.
inline void append_le(mock::Bytes &out, uint64_t value, int width)
{
    for (int i = 0; i < width; i++)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline void append(mock::Bytes &out, const mock::Bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

// The names of the firmware calls, for order checks.
using call_list = std::vector<std::string>;
