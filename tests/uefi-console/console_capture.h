// A firmware console for the console tests: a system table whose ConOut records every
// OutputString call as one UTF-16 string.
#pragma once

#include <string>
#include <vector>

#include "uefi-stub/efi/efi.h"
#include "uefi-stub/stub_globals.h"

// Puts a recording console in place of the firmware's for as long as the object lives. The
// constructor points the stub's system table global at its own table, and output_string, having no
// context argument, finds the object through current(). That single pointer means one live capture
// at a time: a second would take over the recording, and its end would clear both globals.
struct console_capture {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol = {};
    EFI_SYSTEM_TABLE system_table = {};
    std::vector<std::u16string> calls;
    EFI_STATUS status = EFI_SUCCESS;  // what OutputString returns

    console_capture()
    {
        reset_stub_globals();
        protocol.OutputString = &output_string;
        system_table.ConOut = &protocol;
        saved_system_table = &system_table;
        current() = this;
    }
    ~console_capture()
    {
        saved_system_table = nullptr;
        current() = nullptr;
    }
    // system_table.ConOut points into this object, so a copy would still refer to the original's
    // protocol.
    console_capture(const console_capture &) = delete;
    console_capture &operator=(const console_capture &) = delete;

    static console_capture *&current()
    {
        static console_capture *instance;
        return instance;
    }

    static EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text)
    {
        console_capture *capture = current();
        if (self != &capture->protocol)
            capture->calls.push_back(u"<wrong This>");
        else
            capture->calls.push_back(text);
        return capture->status;
    }
};
