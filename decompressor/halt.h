// The decompressor's only text output and its fatal halt, with the fixed reports that wrap
// it. Assembly, the run-time divide and the XZ decoder's caller reach these by their names.
#pragma once

extern "C" {
// Hands each character of `text` to the debug character output: nothing by default, a
// PL011 UART when the build sets DEBUG_UART=pl011@ADDRESS.
void write_debug_text(const char *text);
// Writes "\n\n", the message and "\n\n -- System halted", then spins forever with modes,
// interrupt masks, caches and MMU left as they are.
[[noreturn]] void halt_with_message(const char *message);
[[noreturn]] void report_division_by_zero(void);
[[noreturn]] void report_stack_corruption(void);
// `name` (the routine whose bounds check failed) is not shown.
[[noreturn]] void report_buffer_overflow(const char *name);

#if defined(KOVRA_HOST)
// Host tests only: each debug character goes to this hook (null: dropped), and the halt
// calls host_halt_hook, which must not return (a test longjmps out); without one, or if it
// returns, the halt aborts the process.
extern void (*host_debug_character_hook)(char c);
extern void (*host_halt_hook)(void);
#endif
}
