// The fatal halt and the fixed reports: subsystem 1's only failure path.
#include "decompressor/halt.h"

#if defined(KOVRA_HOST)
#include <stdlib.h>
#endif

extern "C" {

#if defined(KOVRA_HOST)
void (*host_halt_hook)(void) = nullptr;
#endif

void halt_with_message(const char *message)
{
    write_debug_text("\n\n");
    write_debug_text(message);
    write_debug_text("\n\n -- System halted");
#if defined(KOVRA_HOST)
    if (host_halt_hook != nullptr)
        host_halt_hook();
    abort();
#else
    // A branch to itself; the processor stays here until it is reset from outside.
    __asm__ volatile("1: b 1b");
    __builtin_unreachable();
#endif
}

void report_division_by_zero(void) { halt_with_message("Attempting division by 0!"); }

void report_stack_corruption(void)
{
    halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

void report_buffer_overflow(const char *) { halt_with_message("detected buffer overflow"); }

}  // extern "C"
