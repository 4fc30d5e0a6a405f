// The print engine's table of cases on the ARM target: each failed case is
// reported with its format, result and buffer bytes through semihosting,
// then the totals; the exit status is 0 when every case passed, 1 otherwise.
#include <stddef.h>
#include <stdint.h>

#include "tests/harness/semihosting.h"

#include "uefi/tests/print_cases.h"

namespace {


// Lines are gathered here and written in one call each.
char line[1024];
uint32_t line_length;

void put(const char* text) {
  while (*text && line_length + 1 < sizeof line) line[line_length++] = *text++;
}

void put_char(char c) {
  if (line_length + 1 < sizeof line) line[line_length++] = c;
}

void put_hex_byte(uint8_t value) {
  put_char("0123456789abcdef"[value >> 4]);
  put_char("0123456789abcdef"[value & 0xf]);
}

void put_number(uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) put_char(digits[--n]);
}

void put_signed(int value) {
  if (value < 0) {
    put_char('-');
    put_number(0u - static_cast<uint32_t>(value));
  } else {
    put_number(static_cast<uint32_t>(value));
  }
}

void end_line() {
  put_char('\n');
  line[line_length] = 0;
  semihosting::write(line);
  line_length = 0;
}

char buffer[print_case_capacity];

// The buffer up to the last byte that differs from the fill, in hex.
void put_buffer() {
  uint32_t used = print_case_capacity;
  while (used > 0 && static_cast<uint8_t>(buffer[used - 1]) == print_case_fill) --used;
  for (uint32_t i = 0; i < used; ++i) {
    put_char(' ');
    put_hex_byte(static_cast<uint8_t>(buffer[i]));
  }
}

}  // namespace

extern "C" [[noreturn]] void print_cases_main() {
  uint32_t passed = 0, failed = 0;
  for (size_t i = 0; i < sizeof print_cases / sizeof print_cases[0]; ++i) {
    const print_case& c = print_cases[i];
    const int result = run_print_case(c, buffer);
    if (print_case_matches(c, buffer, result)) {
      ++passed;
      continue;
    }
    ++failed;
    put("FAIL print case ");
    put_number(static_cast<uint32_t>(i));
    put(" \"");
    put(c.format);
    put("\" size ");
    put_number(c.size);
    put(": result ");
    put_signed(result);
    put(" (expected ");
    put_signed(c.expected_result);
    put("), buffer");
    put_buffer();
    end_line();
  }
  put("print cases on ARM: ");
  put_number(passed);
  put(" passed, ");
  put_number(failed);
  put(" failed");
  end_line();
  semihosting::exit_with_status(failed == 0 ? 0 : 1);
}
