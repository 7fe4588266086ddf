// The string and memory routines of the boot image, which has no C library.
//
// Host seam: on the target these are the standard names (extern "C"), and GCC's own calls
// to memcpy, memset and memmove land here too. In the host build every other module uses
// the host C library, so this header includes <string.h> there and the project's routines
// are built as kovra_strlen, kovra_memcpy, ... (KOVRA_STRING_NAME) for the tests that
// compare them with the host library.
#pragma once

#include <stddef.h>

#if defined(KOVRA_HOST)
#include <string.h>
#define KOVRA_STRING_NAME(name) kovra_##name
#else
#define KOVRA_STRING_NAME(name) name
#endif

extern "C" {
size_t KOVRA_STRING_NAME(strlen)(const char *text);
size_t KOVRA_STRING_NAME(strnlen)(const char *text, size_t limit);
int KOVRA_STRING_NAME(strcmp)(const char *a, const char *b);
int KOVRA_STRING_NAME(strncmp)(const char *a, const char *b, size_t limit);
char *KOVRA_STRING_NAME(strchr)(const char *text, int c);
char *KOVRA_STRING_NAME(strrchr)(const char *text, int c);
char *KOVRA_STRING_NAME(strstr)(const char *haystack, const char *needle);
void *KOVRA_STRING_NAME(memset)(void *destination, int c, size_t length);
void *KOVRA_STRING_NAME(memcpy)(void *destination, const void *source, size_t length);
void *KOVRA_STRING_NAME(memmove)(void *destination, const void *source, size_t length);
int KOVRA_STRING_NAME(memcmp)(const void *a, const void *b, size_t length);
void *KOVRA_STRING_NAME(memchr)(const void *block, int c, size_t length);
}
