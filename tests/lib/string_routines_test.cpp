// The project's string and memory routines against the host C library, over one table of
// strings placed at every alignment and over byte buffers with every offset pairing.
#include "lib/string_routines.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

// The C standard fixes only the sign of a comparison result, not its size, so results are reduced
// to -1, 0 or 1 before they are compared.
int sign(int v) { return (v > 0) - (v < 0); }

// Pairs covering equal, prefix, empty, high bytes (above 0x7f compare as unsigned) and
// needles longer than the haystack.
const std::vector<std::pair<std::string, std::string>> kPairs = {
    {"", ""},
    {"", "a"},
    {"abc", "abc"},
    {"abc", "abd"},
    {"abc", "ab"},
    {"a\x80", "a\x7f"},
    {"\xff", "\x01"},
    {"caf\xe9", "caf"},
    {"hello world", "world"},
    {"hello world", "o w"},
    {"aaab", "aab"},
    {"short", "much longer needle"},
    {"abcabcabd", "abcabd"},
    {"x", ""},
    {"console=ttyAMA0 quiet", "quiet"},
};

// Copies `text` into a buffer so that it starts `offset` bytes past a word boundary.
struct placed {
    std::vector<char> storage;
    // Points into storage, so a copy of this struct would still refer to the original's buffer.
    char *text;
    // The 8 spare bytes cover at most 3 bytes of alignment padding plus an offset of up to 3.
    placed(const std::string &s, size_t offset) : storage(s.size() + 1 + 8)
    {
        // The inner term is the distance to the next multiple of 4: an address with remainder 2
        // gives (8 - 2) % 4 = 2, an aligned one gives 0.
        text =
            storage.data() + ((8 - reinterpret_cast<uintptr_t>(storage.data()) % 4) % 4) + offset;
        memcpy(text, s.c_str(), s.size() + 1);
    }
};

TEST(LibStrings, MatchHostLibraryOverTable)
{
    for (const auto &[first, second] : kPairs) {
        for (size_t offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE("\"" + first + "\" vs \"" + second + "\" at offset " +
                         std::to_string(offset));
            // The offsets add up to 3, so the two strings never share an alignment: the pairs are
            // 0/3, 1/2, 2/1 and 3/0.
            placed a(first, offset), b(second, 3 - offset);
            EXPECT_EQ(kovra_strlen(a.text), strlen(a.text));
            // Runs from a limit of zero to two past the length, so the scan stops before, at and
            // beyond the terminator.
            for (size_t limit = 0; limit <= first.size() + 2; ++limit) {
                EXPECT_EQ(kovra_strnlen(a.text, limit), strnlen(a.text, limit)) << limit;
                EXPECT_EQ(sign(kovra_strncmp(a.text, b.text, limit)),
                          sign(strncmp(a.text, b.text, limit)))
                    << limit;
            }
            EXPECT_EQ(sign(kovra_strcmp(a.text, b.text)), sign(strcmp(a.text, b.text)));
            EXPECT_EQ(sign(kovra_strcmp(b.text, a.text)), sign(strcmp(b.text, a.text)));
            // Compares pointers, so the position of the first match counts, as does null for no
            // match; an empty needle must return the haystack itself.
            EXPECT_EQ(kovra_strstr(a.text, b.text), strstr(a.text, b.text));
            EXPECT_EQ(kovra_strstr(b.text, a.text), strstr(b.text, a.text));
            // Every character present, the terminator, an absent one and one given above 0xff.
            std::string wanted = second + '\0' + "Z\xe9";
            for (char c : wanted) {
                EXPECT_EQ(kovra_strchr(a.text, c), strchr(a.text, c)) << int(c);
                EXPECT_EQ(kovra_strrchr(a.text, c), strrchr(a.text, c)) << int(c);
            }
            // The searched value is converted to char first, so 0x100 + 'a' must find a plain 'a'.
            EXPECT_EQ(kovra_strchr(a.text, 0x100 + 'a'), strchr(a.text, 0x100 + 'a'));
        }
    }
}

// Must hold the furthest access of the tests below: a start of 7 + 12 = 19 plus 70 bytes ends at
// 89.
constexpr size_t kBufferSize = 96;

// A buffer of distinct bytes, so misplaced copies show; bytes above 0x7f included.
std::vector<unsigned char> pattern(unsigned seed)
{
    std::vector<unsigned char> b(kBufferSize);
    // 7 is odd, so the products differ modulo 256 for all 96 positions; the seed only shifts the
    // whole sequence.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(i * 7 + seed * 13 + 1);
    return b;
}

TEST(LibMemory, CopyFillAndMoveMatchHostOverOffsetsAndLengths)
{
    for (size_t dst = 0; dst < 8; ++dst) {
        for (size_t src = 0; src < 8; ++src) {
            for (size_t n = 0; n <= 70; ++n) {
                SCOPED_TRACE("dst " + std::to_string(dst) + " src " + std::to_string(src) + " n " +
                             std::to_string(n));
                // Both destinations start out identical and are compared whole, so a byte written
                // before or after the n requested ones shows up too.
                auto from = pattern(1), ours = pattern(2), theirs = pattern(2);
                EXPECT_EQ(kovra_memcpy(ours.data() + dst, from.data() + src, n), ours.data() + dst);
                memcpy(theirs.data() + dst, from.data() + src, n);
                EXPECT_EQ(ours, theirs) << "memcpy";

                // Overlapping moves in one buffer, the destination above and below the source.
                for (size_t gap = 0; gap < 6; gap += 5) {
                    auto mine = pattern(3), host = pattern(3);
                    // d runs from 0 to 17 and s from 12 to 19, so the ranges can overlap either
                    // way or coincide; the second move below swaps the roles to cover the opposite
                    // direction.
                    const size_t d = dst + gap * 2, s = src + 12;
                    EXPECT_EQ(kovra_memmove(mine.data() + d, mine.data() + s, n), mine.data() + d);
                    memmove(host.data() + d, host.data() + s, n);
                    EXPECT_EQ(mine, host) << "memmove down, d " << d;
                    // The first move has changed both buffers, so they are rebuilt before the next
                    // one.
                    mine = pattern(3), host = pattern(3);
                    kovra_memmove(mine.data() + s, mine.data() + d, n);
                    memmove(host.data() + s, host.data() + d, n);
                    EXPECT_EQ(mine, host) << "memmove up, d " << d;
                }
                // A fill has no source, so one pass over src is enough.
                if (src == 0) {
                    // Only the low byte of the value is stored: 0x1ff and -1 must both fill with
                    // 0xff.
                    for (int value : {0, 0xa5, 0x1ff, -1}) {
                        auto mine = pattern(4), host = pattern(4);
                        EXPECT_EQ(kovra_memset(mine.data() + dst, value, n), mine.data() + dst);
                        memset(host.data() + dst, value, n);
                        EXPECT_EQ(mine, host) << "memset " << value;
                    }
                }
            }
        }
    }
}

TEST(LibMemory, CompareAndSearchMatchHost)
{
    for (size_t offset = 0; offset < 4; ++offset) {
        for (size_t n = 0; n <= 40; ++n) {
            // The last round, diff == n, changes nothing and checks that equal ranges compare as
            // 0.
            for (size_t diff = 0; diff <= n; ++diff) {
                auto a = pattern(5), b = pattern(5);
                // Flipping the top bit puts one of the two bytes above 0x7f, so a comparison of
                // signed bytes would give the wrong sign: 0x42 against 0xc2, for instance.
                if (diff < n)
                    b[offset + diff] = static_cast<unsigned char>(a[offset + diff] ^ 0x80);
                EXPECT_EQ(sign(kovra_memcmp(a.data() + offset, b.data() + offset, n)),
                          sign(memcmp(a.data() + offset, b.data() + offset, n)))
                    << n << " " << diff;
                EXPECT_EQ(sign(kovra_memcmp(b.data() + offset, a.data() + offset, n)),
                          sign(memcmp(b.data() + offset, a.data() + offset, n)));
            }
            const auto a = pattern(6);
            // The first and middle bytes, the middle one with a high bit that must be ignored,
            // then two values that pattern(6) does not contain. With n at 0 even the first byte
            // must not be found.
            for (int c :
                 {int(a[offset]), int(a[offset + n / 2]), 0x100 + a[offset + n / 2], 0, 0xee}) {
                EXPECT_EQ(kovra_memchr(a.data() + offset, c, n), memchr(a.data() + offset, c, n))
                    << n << " " << c;
            }
        }
    }
}

}  // namespace
