// Whether UEFI Secure Boot is in force, from the firmware's variables "SecureBoot",
// "SetupMode" and shim's "MokSBStateRT". The road honours "dtb=" files only when disabled.
#pragma once

#include <stdint.h>

constexpr int32_t kSecureBootUnknown = 1;  // "SecureBoot" unreadable for another reason
constexpr int32_t kSecureBootDisabled = 2;
constexpr int32_t kSecureBootEnabled = 3;

// One of the three values above; cannot fail.
int32_t query_secure_boot_state();
