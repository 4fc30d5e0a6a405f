// Builders of TPM event logs for the UEFI stub's tests: events in the
// TPM 1.2 and the crypto-agile format, the Spec ID event, whole logs with
// the offset of their last entry, and final-events tables.
#pragma once
#include <stdint.h>

#include <vector>

#include "uefi/tests/byte_builders.h"

struct Algorithm {
  uint16_t id;
  uint16_t digest_size;
};
constexpr Algorithm sha1{0x0004, 20};
constexpr Algorithm sha256{0x000b, 32};
constexpr Algorithm sha384{0x000c, 48};
constexpr Algorithm sm3{0x0012, 32};

// The algorithms of a log unless a test names others.
inline const std::vector<Algorithm> log_algorithms = {sha256, sha1, sha384};

// A TCG_PCR_EVENT (TPM 1.2 format) with data_size bytes of data.
inline Bytes pcr_event(uint32_t pcr, uint32_t type, uint32_t data_size) {
  Bytes e;
  put32(e, pcr);
  put32(e, type);
  e.insert(e.end(), 20, 0x5a);
  put32(e, data_size);
  for (uint32_t i = 0; i < data_size; ++i) e.push_back(static_cast<uint8_t>(i + 1));
  return e;
}

// The Spec ID event that opens a crypto-agile log, listing the algorithms
// (count: the number of algorithms it claims, by default as many as listed).
inline Bytes spec_id_event(const std::vector<Algorithm>& algorithms, int64_t count = -1) {
  Bytes data;
  const char signature[] = "Spec ID Event03";
  data.insert(data.end(), signature, signature + 16);
  put32(data, 0);                         // platform class
  data.insert(data.end(), {0, 2, 0, 2});  // version 2.0, errata 0, UINTN of 8 bytes
  put32(data, count < 0 ? static_cast<uint32_t>(algorithms.size()) : static_cast<uint32_t>(count));
  for (const Algorithm& a : algorithms) {
    put16(data, a.id);
    put16(data, a.digest_size);
  }
  data.push_back(0);  // no vendor information
  Bytes e;
  put32(e, 0);
  put32(e, 3);
  e.insert(e.end(), 20, 0);
  put32(e, static_cast<uint32_t>(data.size()));
  return joined({e, data});
}

// A TCG_PCR_EVENT2 with a digest of each algorithm in order and data_size
// bytes of data.
inline Bytes agile_event(uint32_t type, const std::vector<Algorithm>& digests, uint32_t data_size) {
  Bytes e;
  put32(e, 7);
  put32(e, type);
  put32(e, static_cast<uint32_t>(digests.size()));
  for (const Algorithm& a : digests) {
    put16(e, a.id);
    e.insert(e.end(), a.digest_size, static_cast<uint8_t>(a.id));
  }
  put32(e, data_size);
  for (uint32_t i = 0; i < data_size; ++i) e.push_back(static_cast<uint8_t>(0x80 + i));
  return e;
}

// The same with no data but claiming `claimed` bytes of it.
inline Bytes agile_event_claiming(uint32_t type, const std::vector<Algorithm>& digests, uint32_t claimed) {
  Bytes e = agile_event(type, digests, 0);
  for (int i = 0; i < 4; ++i) e[e.size() - 4 + i] = static_cast<uint8_t>(claimed >> (8 * i));
  return e;
}

inline uint32_t agile_size(const std::vector<Algorithm>& digests, uint32_t data_size) {
  uint32_t size = 12 + 4 + data_size;
  for (const Algorithm& a : digests) size += 2 + a.digest_size;
  return size;
}

// A log and where its last entry starts.
struct Log {
  Bytes bytes;
  uint32_t last_offset;
};

// Spec ID event and three events, the last one being `last`.
inline Log agile_log(const Bytes& last, const std::vector<Algorithm>& algorithms = log_algorithms) {
  const Bytes head =
      joined({spec_id_event(algorithms), agile_event(1, algorithms, 9), agile_event(0x80000008, algorithms, 0)});
  return {joined({head, last}), static_cast<uint32_t>(head.size())};
}

inline Log agile_log() { return agile_log(agile_event(13, log_algorithms, 23)); }

inline Log tpm12_log() {
  const Bytes head = joined({pcr_event(0, 8, 0), pcr_event(4, 13, 7)});
  return {joined({head, pcr_event(7, 0x80000001, 33)}), static_cast<uint32_t>(head.size())};
}

// A final-events table: version 1, the count, the events.
inline Bytes final_events_table(uint64_t count, const Bytes& events) {
  Bytes t;
  put32(t, 1);
  put32(t, 0);
  put32(t, static_cast<uint32_t>(count));
  put32(t, static_cast<uint32_t>(count >> 32));
  return joined({t, events});
}
