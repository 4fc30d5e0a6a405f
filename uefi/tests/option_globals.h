// Puts the option parser's globals and the log level back to their values at
// load, for tests that parse command lines one after another.
#pragma once
#include "uefi/console.h"
#include "uefi/options.h"
#include "uefi/video_option.h"

inline void reset_option_globals() {
  option_nokaslr = 1;
  option_noinitrd = 0;
  option_nochunk = 0;
  option_novamap = 0;
  option_disable_early_pci_dma = 0;
  reserved_option_flag = 0;
  stub_log_level = 7;
  video_request = {};
}
