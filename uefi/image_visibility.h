// Included first into every source of the stub in the image build.
//
// The stub runs before the start path adjusts the global address table, so
// nothing it uses may be reached through a word of that table: every symbol
// that a stub source declares or defines (its own, the boot code's, libfdt's)
// is hidden, which makes -fpic code address it relative to the running code.
//
// Weak data still goes through the table, hidden or not: an inline variable
// (also "inline constexpr") whose address is taken or that is copied as a
// whole, or a static data member of a template. Declare such a constant
// "extern const" in the header and define it in one source file.
#pragma once
#pragma GCC visibility push(hidden)
