// Linear search of the system table's configuration tables; the first match wins.
#include "uefi-stub/memory/config_table.h"

#include "lib/string_routines.h"
#include "uefi-stub/road/stub_globals.h"

void *lookup_config_table(const EFI_GUID *guid)
{
    const EFI_CONFIGURATION_TABLE *tables = saved_system_table->ConfigurationTable;
    for (UINTN i = 0; i < saved_system_table->NumberOfTableEntries; i++) {
        if (memcmp(&tables[i].VendorGuid, guid, sizeof(EFI_GUID)) == 0)
            return tables[i].VendorTable;
    }
    return nullptr;
}
