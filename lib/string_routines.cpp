// Byte-exact string and memory routines (comparisons as unsigned char). Copies and fills go
// a word at a time only where both pointers share their alignment: the code may run with
// the MMU off, where an unaligned word access faults. Built with -fno-builtin and
// -fno-tree-loop-distribute-patterns so that GCC does not turn these loops into calls to
// themselves.
#include "lib/string_routines.h"

#include <stdint.h>

namespace {

// Word accesses that may alias any object, as the copies below need.
typedef uint32_t __attribute__((may_alias)) word;

constexpr uintptr_t kWordMask = sizeof(word) - 1;

bool co_aligned(const void *a, const void *b)
{
    return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & kWordMask) == 0;
}

bool word_aligned(const void *p) { return (reinterpret_cast<uintptr_t>(p) & kWordMask) == 0; }

void copy_forward(unsigned char *d, const unsigned char *s, size_t n)
{
    if (co_aligned(d, s)) {
        while (n > 0 && !word_aligned(d)) {
            *d++ = *s++;
            --n;
        }
        for (; n >= sizeof(word); n -= sizeof(word), d += sizeof(word), s += sizeof(word))
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
    }
    while (n-- > 0)
        *d++ = *s++;
}

// Copies from the top down, for a destination that overlaps the source from above.
void copy_backward(unsigned char *d, const unsigned char *s, size_t n)
{
    d += n;
    s += n;
    if (co_aligned(d, s)) {
        while (n > 0 && !word_aligned(d)) {
            *--d = *--s;
            --n;
        }
        for (; n >= sizeof(word); n -= sizeof(word)) {
            d -= sizeof(word);
            s -= sizeof(word);
            *reinterpret_cast<word *>(d) = *reinterpret_cast<const word *>(s);
        }
    }
    while (n-- > 0)
        *--d = *--s;
}

}  // namespace

extern "C" {

size_t KOVRA_STRING_NAME(strlen)(const char *text)
{
    const char *p = text;
    while (*p != '\0')
        ++p;
    return static_cast<size_t>(p - text);
}

size_t KOVRA_STRING_NAME(strnlen)(const char *text, size_t limit)
{
    size_t n = 0;
    while (n < limit && text[n] != '\0')
        ++n;
    return n;
}

int KOVRA_STRING_NAME(strcmp)(const char *a, const char *b)
{
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    while (*x != 0 && *x == *y) {
        ++x;
        ++y;
    }
    return *x - *y;
}

int KOVRA_STRING_NAME(strncmp)(const char *a, const char *b, size_t limit)
{
    const unsigned char *x = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *y = reinterpret_cast<const unsigned char *>(b);
    for (; limit > 0; --limit, ++x, ++y) {
        if (*x != *y)
            return *x - *y;
        if (*x == 0)
            break;
    }
    return 0;
}

char *KOVRA_STRING_NAME(strchr)(const char *text, int c)
{
    const char wanted = static_cast<char>(c);
    for (;; ++text) {
        if (*text == wanted)
            return const_cast<char *>(text);
        if (*text == '\0')
            return nullptr;
    }
}

char *KOVRA_STRING_NAME(strrchr)(const char *text, int c)
{
    const char wanted = static_cast<char>(c);
    const char *last = nullptr;
    for (;; ++text) {
        if (*text == wanted)
            last = text;
        if (*text == '\0')
            return const_cast<char *>(last);
    }
}

char *KOVRA_STRING_NAME(strstr)(const char *haystack, const char *needle)
{
    const size_t needle_length = KOVRA_STRING_NAME(strlen)(needle);
    if (needle_length == 0)
        return const_cast<char *>(haystack);
    for (; *haystack != '\0'; ++haystack) {
        // strncmp stops at the haystack's end, so a needle longer than the rest never matches.
        if (*haystack == *needle &&
            KOVRA_STRING_NAME(strncmp)(haystack, needle, needle_length) == 0)
            return const_cast<char *>(haystack);
    }
    return nullptr;
}

void *KOVRA_STRING_NAME(memset)(void *destination, int c, size_t length)
{
    unsigned char *d = static_cast<unsigned char *>(destination);
    const unsigned char byte = static_cast<unsigned char>(c);
    while (length > 0 && !word_aligned(d)) {
        *d++ = byte;
        --length;
    }
    const word pattern = byte * 0x01010101u;
    for (; length >= sizeof(word); length -= sizeof(word), d += sizeof(word))
        *reinterpret_cast<word *>(d) = pattern;
    while (length-- > 0)
        *d++ = byte;
    return destination;
}

void *KOVRA_STRING_NAME(memcpy)(void *destination, const void *source, size_t length)
{
    copy_forward(static_cast<unsigned char *>(destination),
                 static_cast<const unsigned char *>(source), length);
    return destination;
}

void *KOVRA_STRING_NAME(memmove)(void *destination, const void *source, size_t length)
{
    unsigned char *d = static_cast<unsigned char *>(destination);
    const unsigned char *s = static_cast<const unsigned char *>(source);
    // Integer compare: the two blocks may belong to different objects.
    const uintptr_t da = reinterpret_cast<uintptr_t>(d), sa = reinterpret_cast<uintptr_t>(s);
    if (da > sa && da - sa < length)
        copy_backward(d, s, length);
    else if (da != sa)
        copy_forward(d, s, length);
    return destination;
}

int KOVRA_STRING_NAME(memcmp)(const void *a, const void *b, size_t length)
{
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    for (; length > 0; --length, ++x, ++y)
        if (*x != *y)
            return *x - *y;
    return 0;
}

void *KOVRA_STRING_NAME(memchr)(const void *block, int c, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(block);
    const unsigned char wanted = static_cast<unsigned char>(c);
    for (; length > 0; --length, ++p)
        if (*p == wanted)
            return const_cast<unsigned char *>(p);
    return nullptr;
}

}  // extern "C"
