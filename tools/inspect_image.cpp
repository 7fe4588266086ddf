// kovra-inspect: prints a boot image's header, PE/COFF fields, tag table, payload bounds and
// size word, checks them (tools/image_checks.h) and decodes the payload as the boot does.
// Exit status 0: the image is sound; 1: a check failed; 2: the file cannot be read.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "tools/image_checks.h"

namespace {

// The whole file, or false with errno set.
bool read_file(const char *path, std::vector<uint8_t> &bytes)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return false;
    struct stat st;
    bool known = fstat(fileno(f), &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        int saved = !known ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        fclose(f);
        errno = saved;
        return false;
    }
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    bool ok = !ferror(f);
    int saved = errno;
    fclose(f);
    errno = saved;
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    bool quiet = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quiet") == 0)
            quiet = true;
        else
            path = argv[i];
    }
    if (!path) {
        fprintf(stderr, "usage: kovra-inspect [--quiet] IMAGE\n");
        return 2;
    }
    std::vector<uint8_t> bytes;
    if (!read_file(path, bytes)) {
        fprintf(stderr, "kovra-inspect: cannot read %s: %s\n", path, strerror(errno));
        return 2;
    }
    kovra_inspect::report r = kovra_inspect::inspect_image(bytes.data(), bytes.size());
    if (!quiet)
        for (const kovra_inspect::field &f : r.fields)
            printf("%-28s 0x%08x (%u)\n", f.name.c_str(), f.value, f.value);
    for (const std::string &v : r.violations)
        printf("VIOLATION: %s\n", v.c_str());
    if (!quiet)
        printf("%s\n", r.violations.empty() ? "OK" : "FAILED");
    return r.violations.empty() ? 0 : 1;
}
