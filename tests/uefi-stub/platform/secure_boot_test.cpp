// The secure-boot state from "SecureBoot", "SetupMode" and "MokSBStateRT": each result, the
// one message of each, which variables are read, and one-byte reads.
#include "uefi-stub/platform/secure_boot.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/uefi-stub/platform/services_fixture.h"

namespace {

class SecureBoot : public services_fixture {};

struct variable {
    mock::Bytes data;
    UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
};
constexpr UINT32 kNonVolatile =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

constexpr const char *kEnabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";
constexpr const char *kUnknown =
    "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

TEST_F(SecureBoot, DecidesFromTheThreeVariables)
{
    const std::optional<variable> none;
    const struct {
        const char *what;
        std::optional<variable> secure_boot, setup_mode, mok_state;
        unsigned failing_read;  // 1..3: that GetVariable returns EFI_DEVICE_ERROR
        int32_t result;
        const char *console;
        std::vector<std::u16string> read;
    } cases[] = {
        {"no SecureBoot", none, variable{{0}}, variable{{1}}, 0, 2, "", {u"SecureBoot"}},
        {"enabled, no MokSBStateRT",
         variable{{1}},
         variable{{0}},
         none,
         0,
         3,
         kEnabled,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"any non-zero SecureBoot byte",
         variable{{0x80}},
         variable{{0}},
         none,
         0,
         3,
         kEnabled,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"SecureBoot 0",
         variable{{0}},
         variable{{0}},
         none,
         0,
         2,
         "",
         {u"SecureBoot", u"SetupMode"}},
        {"setup mode", variable{{1}}, variable{{1}}, none, 0, 2, "", {u"SecureBoot", u"SetupMode"}},
        {"SetupMode 2 is not setup mode",
         variable{{1}},
         variable{{2}},
         none,
         0,
         3,
         kEnabled,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"no SetupMode",
         variable{{1}},
         none,
         none,
         0,
         3,
         kEnabled,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"two-byte SetupMode reads as 0",
         variable{{1}},
         variable{{1, 1}},
         none,
         0,
         3,
         kEnabled,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"volatile MokSBStateRT 1",
         variable{{1}},
         variable{{0}},
         variable{{1}},
         0,
         2,
         "",
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"non-volatile MokSBStateRT 1",
         variable{{1}},
         variable{{0}},
         variable{{1}, kNonVolatile},
         0,
         3,
         kEnabled,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"MokSBStateRT 0",
         variable{{1}},
         variable{{0}},
         variable{{0}},
         0,
         3,
         kEnabled,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"two-byte MokSBStateRT",
         variable{{1}},
         variable{{0}},
         variable{{1, 0}},
         0,
         3,
         kEnabled,
         {u"SecureBoot", u"SetupMode", u"MokSBStateRT"}},
        {"two-byte SecureBoot",
         variable{{1, 0}},
         variable{{0}},
         none,
         0,
         1,
         kUnknown,
         {u"SecureBoot"}},
        {"SecureBoot unreadable", variable{{1}}, variable{{0}}, none, 1, 1, kUnknown, {}},
        {"SetupMode unreadable",
         variable{{1}},
         variable{{1}},
         none,
         2,
         3,
         kEnabled,
         {u"SecureBoot", u"MokSBStateRT"}},
        {"MokSBStateRT unreadable",
         variable{{1}},
         variable{{0}},
         variable{{1}},
         3,
         3,
         kEnabled,
         {u"SecureBoot", u"SetupMode"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh_firmware();
        if (c.secure_boot)
            fw().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes,
                              c.secure_boot->data);
        if (c.setup_mode)
            fw().set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes,
                              c.setup_mode->data);
        if (c.mok_state)
            fw().set_variable(u"MokSBStateRT", MOK_STATE_VARIABLE_GUID, c.mok_state->attributes,
                              c.mok_state->data);
        if (c.failing_read)
            fw().fail("GetVariable", c.failing_read, EFI_DEVICE_ERROR);

        EXPECT_EQ(query_secure_boot_state(), c.result);
        EXPECT_EQ(fw().console_text(), c.console);
        EXPECT_EQ(fw().variables_read(), c.read);
        for (const auto &call : fw().calls_of("GetVariable"))
            EXPECT_EQ(call.args[0], 1u) << "one-byte reads only";
    }
}

TEST_F(SecureBoot, ReadsEachVariableUnderItsVendor)
{
    // The same names under the other vendor do not count.
    fw().set_variable(u"SecureBoot", MOK_STATE_VARIABLE_GUID, 6, {1});
    EXPECT_EQ(query_secure_boot_state(), 2);

    fresh_firmware();
    fw().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1});
    fw().set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
    fw().set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, 6, {1});
    EXPECT_EQ(query_secure_boot_state(), 3);
    const auto reads = fw().calls_of("GetVariable");
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].guid, EFI_GLOBAL_VARIABLE);
    EXPECT_EQ(reads[1].guid, EFI_GLOBAL_VARIABLE);
    EXPECT_EQ(reads[2].guid, MOK_STATE_VARIABLE_GUID);
}

}  // namespace
