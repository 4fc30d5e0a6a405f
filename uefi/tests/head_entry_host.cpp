// The host tests' start path (see head_entry_host.h).
#include "uefi/tests/head_entry_host.h"

#include <gtest/gtest.h>
#include <setjmp.h>
#include <stdlib.h>

#include "uefi/handoff.h"

namespace {

// The innermost run_to_head_entry_with in progress.
jmp_buf* return_point = nullptr;
// Changes together with return_point, so it belongs to the same run.
head_entry_arguments* record = nullptr;

}  // namespace

bool run_to_head_entry_with(void (*body)(void*), void* context, head_entry_arguments* entered) {
  jmp_buf here;
  // Kept so a nested run hands both globals back to the run around it. Neither local changes after
  // setjmp, so both still hold their values after the jump.
  jmp_buf* const outer_point = return_point;
  head_entry_arguments* const outer_record = record;
  return_point = &here;
  record = entered;
  if (setjmp(here) != 0) {
    return_point = outer_point;
    record = outer_record;
    return true;
  }
  body(context);
  return_point = outer_point;
  record = outer_record;
  return false;
}

extern "C" void head_entry_from_uefi(uint32_t kernel_address, const void* tree, uint32_t tree_size) {
  // Without a run in progress there is no frame to jump to, and returning would let the stub carry
  // on.
  if (return_point == nullptr) {
    ADD_FAILURE() << "head_entry_from_uefi reached outside run_to_head_entry";
    abort();
  }
  *record = {kernel_address, tree, tree_size};
  // The 1 comes back as setjmp's second result, which makes the run return true.
  longjmp(*return_point, 1);
}
