// A GoogleTest fixture for stub code: a fresh mock firmware, the stub's globals at their load
// values, and saved_system_table pointing at the mock, as the entry would leave it.
//   class ConsoleTest : public StubTest {};
//   TEST_F(ConsoleTest, Prints) { ...; EXPECT_EQ(fw.console_text(), "..."); }
// Tests that use it link kovra_uefi_stub and kovra_mock_firmware.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "tests/mock-firmware/mock_firmware.h"
#include "uefi-stub/road/stub_globals.h"

class StubTest : public ::testing::Test {
protected:
    StubTest()
    {
        reset_stub_globals();
        saved_system_table = fw.system_table();
    }
    ~StubTest() override { saved_system_table = nullptr; }

    mock::Firmware fw;
};

// For tests that need a fresh firmware per table row: drops the firmware in `slot` (only one
// may exist at a time), makes a new one from `args` and sets up the stub as StubTest does.
template <typename... Args>
mock::Firmware &replace_firmware(std::unique_ptr<mock::Firmware> &slot, Args &&...args)
{
    saved_system_table = nullptr;
    slot.reset();
    slot = std::make_unique<mock::Firmware>(std::forward<Args>(args)...);
    reset_stub_globals();
    saved_system_table = slot->system_table();
    return *slot;
}
