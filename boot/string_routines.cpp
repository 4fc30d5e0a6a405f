// The image's memory and string routines. Every access is a single byte, so
// they are safe at any alignment with the caches and the MMU off, and they use
// no global data, so they work before the global address table is fixed up.
//
// The build keeps the compiler from turning these loops into calls of the
// library routines they implement (-fno-tree-loop-distribute-patterns); a test
// disassembles the image's objects to check both properties.
#include "boot/string_routines.h"

extern "C" {

void* boot_memcpy(void* dst, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  // Strictly ascending order, so a destination below an overlapping source is
  // copied correctly.
  for (size_t groups = n >> 3; groups != 0; --groups) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = s[3];
    d[4] = s[4];
    d[5] = s[5];
    d[6] = s[6];
    d[7] = s[7];
    d += 8;
    s += 8;
  }
  if (n & 4) {
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    d[3] = s[3];
    d += 4;
    s += 4;
  }
  if (n & 2) {
    d[0] = s[0];
    d[1] = s[1];
    d += 2;
    s += 2;
  }
  if (n & 1) {
    d[0] = s[0];
  }
  return dst;
}

void* boot_memmove(void* dst, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dst);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  if (d == s) {
    return dst;
  }
  // The direction follows from the addresses alone: a lower destination is
  // copied forwards, a higher one backwards.
  if (reinterpret_cast<uintptr_t>(d) < reinterpret_cast<uintptr_t>(s)) {
    return boot_memcpy(dst, src, n);
  }
  while (n != 0) {
    --n;
    d[n] = s[n];
  }
  return dst;
}

void* boot_memset(void* s, int c, size_t n) {
  unsigned char* p = static_cast<unsigned char*>(s);
  const unsigned char byte = static_cast<unsigned char>(c);
  for (size_t i = 0; i != n; ++i) {
    p[i] = byte;
  }
  return s;
}

int boot_memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(a);
  const unsigned char* q = static_cast<const unsigned char*>(b);
  for (size_t i = 0; i != n; ++i) {
    if (p[i] != q[i]) {
      return p[i] - q[i];
    }
  }
  return 0;
}

void* boot_memchr(const void* s, int c, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(s);
  const unsigned char byte = static_cast<unsigned char>(c);
  for (size_t i = 0; i != n; ++i) {
    if (p[i] == byte) {
      return const_cast<unsigned char*>(p + i);
    }
  }
  return nullptr;
}

size_t boot_strlen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') {
    ++n;
  }
  return n;
}

size_t boot_strnlen(const char* s, size_t max) {
  size_t n = 0;
  while (n != max && s[n] != '\0') {
    ++n;
  }
  return n;
}

int boot_strcmp(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  while (*p == *q && *p != '\0') {
    ++p;
    ++q;
  }
  return *p - *q;
}

char* boot_strchr(const char* s, int c) {
  const char byte = static_cast<char>(c);
  for (;; ++s) {
    if (*s == byte) {
      return const_cast<char*>(s);
    }
    if (*s == '\0') {
      return nullptr;
    }
  }
}

char* boot_strrchr(const char* s, int c) {
  const char byte = static_cast<char>(c);
  const char* last = nullptr;
  for (;; ++s) {
    if (*s == byte) {
      last = s;
    }
    if (*s == '\0') {
      return const_cast<char*>(last);
    }
  }
}

#ifndef TAVIK_HOST
// The image has no C library: its routines also answer to the standard names,
// which the device-tree library and compiler-generated copies call.
void* memcpy(void* dst, const void* src, size_t n) __attribute__((alias("boot_memcpy")));
void* memmove(void* dst, const void* src, size_t n) __attribute__((alias("boot_memmove")));
void* memset(void* s, int c, size_t n) __attribute__((alias("boot_memset")));
int memcmp(const void* a, const void* b, size_t n) __attribute__((alias("boot_memcmp")));
void* memchr(const void* s, int c, size_t n) __attribute__((alias("boot_memchr")));
size_t strlen(const char* s) __attribute__((alias("boot_strlen")));
size_t strnlen(const char* s, size_t max) __attribute__((alias("boot_strnlen")));
int strcmp(const char* a, const char* b) __attribute__((alias("boot_strcmp")));
char* strchr(const char* s, int c) __attribute__((alias("boot_strchr")));
char* strrchr(const char* s, int c) __attribute__((alias("boot_strrchr")));
#endif

}  // extern "C"
