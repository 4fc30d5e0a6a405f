// The two ends of the boot-loader path that face the machine.
#include "boot/unpack.h"

extern "C" {

// No character output device in this configuration: nothing is shown.
void boot_putc(char) {}

void boot_wait_forever() {
  for (;;) {
    asm volatile("");  // a loop that does nothing, kept as a loop
  }
}

}  // extern "C"
