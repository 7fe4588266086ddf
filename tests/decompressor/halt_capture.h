// Host tests of the fatal halt: captures the debug character output and turns the halt
// into a jump back to the test, so a test sees the text and that nothing after it ran.
#pragma once

#include <setjmp.h>

#include <string>

#include "decompressor/halt.h"

namespace halt_capture {

inline std::string &output()
{
    static std::string text;
    return text;
}

inline jmp_buf &halt_point()
{
    static jmp_buf point;
    return point;
}

inline void start()
{
    output().clear();
    host_debug_character_hook = [](char c) { output() += c; };
    host_halt_hook = [] { longjmp(halt_point(), 1); };
}

inline void stop()
{
    host_debug_character_hook = nullptr;
    host_halt_hook = nullptr;
}

// Runs `body` with the debug output captured in output(); true when it ended in the halt
// (then nothing after the halt ran). Keep objects with destructors out of `body`: the halt
// jumps over them.
template <typename Body>
bool ends_in_halt(Body &&body)
{
    start();
    if (setjmp(halt_point()) == 0) {
        body();
        stop();
        return false;
    }
    stop();
    return true;
}

}  // namespace halt_capture
