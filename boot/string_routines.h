// The image's memory and string routines: byte accesses only, no state.
//
// They are defined under boot_* names in every build. The image also exports
// them under the standard names (memcpy, ...), which the device-tree library
// and compiler-generated copies call; on the host those names belong to the C
// library, so host code and tests reach ours through the boot_* names, and the
// decoder calls the boot_* names everywhere: the host measures the code that
// the image runs.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern "C" {
void* boot_memcpy(void* dst, const void* src, size_t n);
void* boot_memmove(void* dst, const void* src, size_t n);
void* boot_memset(void* s, int c, size_t n);
int boot_memcmp(const void* a, const void* b, size_t n);
void* boot_memchr(const void* s, int c, size_t n);
size_t boot_strlen(const char* s);
size_t boot_strnlen(const char* s, size_t max);
int boot_strcmp(const char* a, const char* b);
char* boot_strchr(const char* s, int c);
char* boot_strrchr(const char* s, int c);
}
