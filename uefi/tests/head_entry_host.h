// The host tests' start path: head_entry_from_uefi records its arguments and
// jumps back to the test that ran the stub through run_to_head_entry, in
// place of the start path that the image enters and never leaves.
#pragma once
#include <stdint.h>

// What the stub passed to head_entry_from_uefi.
struct head_entry_arguments {
  uint32_t kernel_address;
  const void* tree;
  uint32_t tree_size;
};

// Runs body(context); true when it ended in head_entry_from_uefi, whose
// arguments are then in *entered (left alone otherwise). The frames between
// are left by a long jump: they must not need destructors.
bool run_to_head_entry_with(void (*body)(void*), void* context, head_entry_arguments* entered);

// The same for a callable.
template <typename Body>
bool run_to_head_entry(Body&& body, head_entry_arguments* entered) {
  return run_to_head_entry_with([](void* b) { (*static_cast<Body*>(b))(); }, &body, entered);
}
