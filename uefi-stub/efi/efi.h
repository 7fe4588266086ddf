// Everything the stub declares about the firmware: types, tables, protocols and GUIDs.
#pragma once

#include "uefi-stub/efi/efi_guids.h"
#include "uefi-stub/efi/efi_protocols.h"
#include "uefi-stub/efi/efi_system_table.h"
#include "uefi-stub/efi/efi_types.h"
