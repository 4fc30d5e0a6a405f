// Byte builders of the UEFI stub's tests: little-endian fields appended to
// a byte vector, recognisable contents, vectors joined, and memory read back
// as bytes.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The low 16 bits of v appended, little-endian.
inline void put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// v appended, little-endian.
inline void put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// n bytes from seed on, 7 apart (modulo 256): distinct contents for each
// seed.
inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// The parts one after the other.
inline Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The size bytes of memory at at.
inline Bytes bytes_of(const void* at, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(at);
  return Bytes(p, p + size);
}

// The same at an address that the stub gives as a number.
inline Bytes bytes_at(uint64_t address, size_t size) {
  return bytes_of(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), size);
}
