// Each variable is read with a one-byte buffer: a longer value comes back as
// EFI_BUFFER_TOO_SMALL and counts as a failed read.
#include "uefi-stub/platform/secure_boot.h"

#include "uefi-stub/console/console.h"
#include "uefi-stub/road/stub_globals.h"

namespace {

EFI_STATUS read_byte_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                              uint8_t *value)
{
    UINTN size = 1;
    return saved_system_table->RuntimeServices->GetVariable(name, vendor, attributes, &size, value);
}

}  // namespace

int32_t query_secure_boot_state()
{
    uint8_t secure_boot = 0;
    EFI_STATUS status =
        read_byte_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
    if (status == EFI_NOT_FOUND)
        return kSecureBootDisabled;
    if (status != EFI_SUCCESS) {
        print_levelled_message(KOVRA_LEVEL_ERROR
                               "ERROR: Could not determine UEFI Secure Boot status.\n");
        return kSecureBootUnknown;
    }

    // A failed read leaves the preset: not in setup mode.
    uint8_t setup_mode = 0;
    read_byte_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1)
        return kSecureBootDisabled;

    // shim turns validation off with a volatile "MokSBStateRT" of 1; a non-volatile one could
    // have been planted by anyone, so it does not count.
    uint8_t mok_state = 0;
    UINT32 attributes = 0;
    status = read_byte_variable(u"MokSBStateRT", &MOK_STATE_VARIABLE_GUID, &attributes, &mok_state);
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1)
        return kSecureBootDisabled;

    print_levelled_message(KOVRA_LEVEL_INFO "UEFI Secure Boot is enabled.\n");
    return kSecureBootEnabled;
}
