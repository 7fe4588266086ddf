// Each step's failure: the console text, the status the firmware gets back, and what stays
// allocated or installed.
#include <gtest/gtest.h>

#include "tests/uefi-entry/entry_fixture.h"
