// Places bytes against an inaccessible page, so that a routine reading past
// their end (or before their start) faults at once.
#pragma once
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

class GuardPage : public testing::Test {
 protected:
  void SetUp() override {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<char*>(p);
    // inaccessible | usable | inaccessible
    ASSERT_EQ(0, mprotect(base_, page_, PROT_NONE));
    ASSERT_EQ(0, mprotect(base_ + 2 * page_, page_, PROT_NONE));
  }
  void TearDown() override { munmap(base_, 3 * page_); }

  // Copies the bytes so that they end at the guard page after them; the
  // start is rounded down to `align`, leaving at most align - 1 bytes after.
  char* at_end(const void* bytes, size_t n, size_t align = 1) {
    char* p = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(base_ + 2 * page_ - n) & ~(align - 1));
    std::memset(base_ + page_, 0, page_);
    std::memcpy(p, bytes, n);
    return p;
  }
  // Copies the bytes so that they start right after the guard page before them.
  char* at_start(const void* bytes, size_t n) {
    std::memset(base_ + page_, 0, page_);
    std::memcpy(base_ + page_, bytes, n);
    return base_ + page_;
  }

  size_t page_ = 0;
  char* base_ = nullptr;
};
