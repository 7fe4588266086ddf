// The debug character output. Without DEBUG_UART it drops every character; with
// DEBUG_UART=pl011@ADDRESS the build defines KOVRA_DEBUG_PL011 and characters go to that
// UART, each line feed preceded by a carriage return so that serial terminals start a new
// line. The UART is used as the loader or firmware left it: no set-up, transmit only.
#include "decompressor/halt.h"

#include <stdint.h>

namespace {

#if defined(KOVRA_HOST)

void put_debug_character(char c)
{
    if (host_debug_character_hook != nullptr)
        host_debug_character_hook(c);
}

#elif defined(KOVRA_DEBUG_PL011)

// PL011 registers (PrimeCell UART PL011 TRM, 3.2 and 3.3.3).
constexpr uintptr_t kPl011Base = KOVRA_DEBUG_PL011;
constexpr uintptr_t kPl011DataRegister = 0x000;     // UARTDR
constexpr uintptr_t kPl011FlagRegister = 0x018;     // UARTFR
constexpr uint32_t kPl011FlagTxFifoFull = 1u << 5;  // UARTFR.TXFF

volatile uint32_t &pl011_register(uintptr_t offset)
{
    return *reinterpret_cast<volatile uint32_t *>(kPl011Base + offset);
}

void put_uart_character(char c)
{
    while ((pl011_register(kPl011FlagRegister) & kPl011FlagTxFifoFull) != 0) {
    }
    pl011_register(kPl011DataRegister) = static_cast<unsigned char>(c);
}

void put_debug_character(char c)
{
    if (c == '\n')
        put_uart_character('\r');
    put_uart_character(c);
}

#else

void put_debug_character(char) {}

#endif

}  // namespace

extern "C" {

#if defined(KOVRA_HOST)
void (*host_debug_character_hook)(char c) = nullptr;
#endif

void write_debug_text(const char *text)
{
    for (; *text != '\0'; ++text)
        put_debug_character(*text);
}

}  // extern "C"
