// The host side of the case comparison: the portable decoder over a case file, each stream
// copied into a block of exactly its size so the sanitizers catch any read past in_size.
// usage: xz_host_cases CASE_FILE   (prints what the target prints for the same file)
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "tests/xz/qemu/cases.h"

namespace {
std::unique_ptr<uint8_t[]> input;

const uint8_t *exact_copy(const uint8_t *stream, size_t size)
{
    input.reset(new uint8_t[size ? size : 1]);
    memcpy(input.get(), stream, size);
    return input.get();
}

void print(const char *line) { fputs(line, stdout); }
}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CASE_FILE\n", argv[0]);
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)),
                                    std::istreambuf_iterator<char>());
    if (!is_case_file(file.data(), file.size())) {
        fprintf(stderr, "%s: not a case file\n", argv[1]);
        return 2;
    }
    std::vector<uint32_t> out((64u << 20) / 4);
    const bool ok = run_cases(file.data(), file.size(), (uint8_t *)out.data(), out.size() * 4,
                              exact_copy, print);
    puts(ok ? "cases=done" : "cases=malformed");
    return 0;
}
