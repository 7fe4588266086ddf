// Lookup of the firmware's configuration tables by GUID.
#pragma once

#include "uefi-stub/efi/efi.h"

// VendorTable of the first configuration-table entry with this GUID, or null.
void *lookup_config_table(const EFI_GUID *guid);
