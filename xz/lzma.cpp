// Range decoder and LZMA symbol decoder: literals, matched literals, matches
// and repeated matches, the 12-value state machine and the match copy.
//
// This is the innermost loop of the boot, and what it costs is counted in
// instructions on in-order ARM cores. The decoder's registers (range, code,
// read pointer, window position, distances, state) live in locals for the
// whole call, and the bit decoder, the trees and the normalisation are
// inlined into the symbol loop. Input bytes are read without a bounds test;
// the chunk reader guarantees that a symbol begun at or before input_limit
// finds every byte it may read (at most lzma_symbol_bytes) inside the buffer.
//
// Trees walk their rows with the symbol kept as a byte offset (twice the
// entry index), since ARM's halfword loads take no scaled index. A bit's two
// outcomes are short enough for the compiler to turn into conditional
// instructions (ARM) or conditional moves (x86) instead of branches.
#include "xz/xz_internal.h"

#define TAVIK_XZ_INLINE inline __attribute__((always_inline))

// The form of the bits whose value follows no pattern (literal bits, direct
// bits) and of the match copy. On ARM every instruction counts and a bit's
// two outcomes become conditional instructions; on hosts with branch
// predictors they go without a branch on the bit's value, and the copy moves
// eight bytes a round where the distance allows. Both forms are meant to
// decode the same symbols from every input, also those that no encoder
// writes; nothing but the tests holds them to it, so the tests build both:
// the unit tests and the differential run against xz go once over each form,
// a fuzz target decodes every input with both and compares them, and the
// sanitised robustness build selects the ARM forms on the host.
#ifndef TAVIK_XZ_CONDITIONAL_BITS
#if defined(__arm__)
#define TAVIK_XZ_CONDITIONAL_BITS 1
#else
#define TAVIK_XZ_CONDITIONAL_BITS 0
#endif
#endif

namespace {

constexpr uint32_t rc_top = 1u << 24;
constexpr uint32_t prob_bits = 11;
constexpr uint32_t prob_one = 1u << prob_bits;
constexpr uint32_t prob_move_bits = 5;

struct rc_regs {
  uint32_t range;
  uint32_t code;
  const uint8_t* in;
};

// About one bit in ten needs a new input byte. The empty asm statement
// keeps the compiler from turning these three steps into conditional
// instructions, which every bit would then execute: a branch around them
// costs fewer.
TAVIK_XZ_INLINE void rc_normalize(rc_regs& r) {
  if (r.range < rc_top) {
    asm("" : "+r"(r.range));
    r.range <<= 8;
    r.code = (r.code << 8) | *r.in++;
  }
}

// One bit with the adaptive probability p of a 0.
TAVIK_XZ_INLINE bool rc_bit(rc_regs& r, uint16_t* p) {
  rc_normalize(r);
  const uint32_t prob = *p;
  const uint32_t bound = (r.range >> prob_bits) * prob;
  if (r.code < bound) {
    r.range = bound;
    *p = static_cast<uint16_t>(prob + ((prob_one - prob) >> prob_move_bits));
    return false;
  }
  r.range -= bound;
  r.code -= bound;
  *p = static_cast<uint16_t>(prob - (prob >> prob_move_bits));
  return true;
}

// One step down a bit tree: at is the byte offset of the current entry in
// row; it becomes the offset of the child that the decoded bit names.
TAVIK_XZ_INLINE void rc_tree_step(rc_regs& r, uint8_t* row, uint32_t& at) {
  rc_normalize(r);
  uint16_t* const p = reinterpret_cast<uint16_t*>(row + at);
  uint32_t prob = *p;
  const uint32_t bound = (r.range >> prob_bits) * prob;
  uint32_t next = at << 1;
  if (r.code < bound) {
    r.range = bound;
    prob += (prob_one - prob) >> prob_move_bits;
  } else {
    r.range -= bound;
    r.code -= bound;
    prob -= prob >> prob_move_bits;
    next += 2;
  }
  *p = static_cast<uint16_t>(prob);
  at = next;
}

// A tree step for the literal bits: on ARM the plain step, whose outcomes
// become conditional instructions; on hosts both outcomes are computed and
// picked with a mask, since no branch predictor learns these bits.
TAVIK_XZ_INLINE void rc_literal_step(rc_regs& r, uint8_t* row, uint32_t& at) {
#if TAVIK_XZ_CONDITIONAL_BITS
  rc_tree_step(r, row, at);
#else
  rc_normalize(r);
  uint16_t* const p = reinterpret_cast<uint16_t*>(row + at);
  const uint32_t prob = *p;
  const uint32_t bound = (r.range >> prob_bits) * prob;
  const uint32_t bit = r.code >= bound ? 1 : 0;
  const uint32_t mask = 0u - bit;  // all ones for a 1 bit
  r.range = bound + ((r.range - 2 * bound) & mask);
  r.code -= bound & mask;
  *p = static_cast<uint16_t>(prob + (((prob_one - prob) >> prob_move_bits) & ~mask) -
                             ((prob >> prob_move_bits) & mask));
  at = (at << 1) + 2 * bit;
#endif
}

// One bit of a matched literal at the entry for match_bit; false when the
// decoded bit differs from the match bit (0 or 0x100).
TAVIK_XZ_INLINE bool rc_matched_step(rc_regs& r, uint8_t* row, uint32_t& at,
                                     uint32_t match_bit) {
#if TAVIK_XZ_CONDITIONAL_BITS
  rc_normalize(r);
  uint16_t* const p = reinterpret_cast<uint16_t*>(row + at);
  uint32_t prob = *p;
  const uint32_t bound = (r.range >> prob_bits) * prob;
  uint32_t next = at << 1;
  uint32_t differs = match_bit;
  if (r.code < bound) {
    r.range = bound;
    prob += (prob_one - prob) >> prob_move_bits;
  } else {
    r.range -= bound;
    r.code -= bound;
    prob -= prob >> prob_move_bits;
    next += 2;
    differs ^= 0x100;
  }
  *p = static_cast<uint16_t>(prob);
  at = next;
  return differs == 0;
#else
  const uint32_t before = at;
  rc_literal_step(r, row, at);
  // The decoded bit is at - 2 * before (0 or 2).
  return (at - 2 * before) << 7 == match_bit;
#endif
}

// A bit tree of the given depth over the row of u16 entries, most
// significant bit first. The short trees (distance slots, the low and mid
// lengths) are open-coded, which saves each bit its loop test; the 8-bit
// tree of the long lengths, rarer, stays a loop.
TAVIK_XZ_INLINE uint32_t rc_bit_tree(rc_regs& r, uint16_t* tree, uint32_t bits) {
  uint8_t* const row = reinterpret_cast<uint8_t*>(tree);
  uint32_t at = 2;
#pragma GCC unroll 6
  for (uint32_t i = 0; i < bits; ++i) {
    rc_tree_step(r, row, at);
  }
  return (at >> 1) - (1u << bits);
}

TAVIK_XZ_INLINE uint32_t rc_bit_tree_loop(rc_regs& r, uint16_t* tree, uint32_t bits) {
  uint8_t* const row = reinterpret_cast<uint8_t*>(tree);
  const uint32_t top = 2u << bits;
  uint32_t at = 2;
  do {
    rc_tree_step(r, row, at);
  } while (at < top);
  return (at - top) >> 1;
}

// A bit tree of the given depth (at least 1) read least significant bit
// first, added to value.
TAVIK_XZ_INLINE uint32_t rc_reverse_tree(rc_regs& r, uint16_t* tree, uint32_t bits,
                                         uint32_t value) {
  uint8_t* const row = reinterpret_cast<uint8_t*>(tree);
  const uint32_t top = 1u << bits;
  uint32_t at = 2;
  uint32_t weight = 1;
  do {
    rc_normalize(r);
    uint16_t* const p = reinterpret_cast<uint16_t*>(row + at);
    uint32_t prob = *p;
    const uint32_t bound = (r.range >> prob_bits) * prob;
    uint32_t next = at << 1;
    if (r.code < bound) {
      r.range = bound;
      prob += (prob_one - prob) >> prob_move_bits;
    } else {
      r.range -= bound;
      r.code -= bound;
      prob -= prob >> prob_move_bits;
      next += 2;
      value += weight;
    }
    *p = static_cast<uint16_t>(prob);
    at = next;
    weight <<= 1;
  } while (weight != top);
  return value;
}

// count (at least 1) bits of equal probability, appended to value. The
// bit is decided by the sign bit of code - range, not by code >= range: a
// valid stream can leave the code at or above the range (a direct bit at
// an odd range with the code one below it leaves code == range), and the
// difference then grows at each normalisation; once it reaches 2^31 the
// two tests disagree, and the sign bit is the one that decodes the stream.
TAVIK_XZ_INLINE uint32_t rc_direct_bits(rc_regs& r, uint32_t count, uint32_t value) {
  do {
    rc_normalize(r);
    r.range >>= 1;
#if TAVIK_XZ_CONDITIONAL_BITS
    value <<= 1;
    r.code -= r.range;
    if (static_cast<int32_t>(r.code) < 0) {
      r.code += r.range;
    } else {
      value += 1;
    }
#else
    r.code -= r.range;
    const uint32_t zero_mask = 0u - (r.code >> 31);  // all ones for a 0 bit
    r.code += r.range & zero_mask;
    value = (value << 1) + (zero_mask + 1);
#endif
  } while (--count != 0);
  return value;
}

// A match length (2 to 273) from the given length coder.
TAVIK_XZ_INLINE uint32_t lzma_decode_length(rc_regs& r, uint16_t* coder, uint32_t pos_state) {
  if (!rc_bit(r, &coder[length_choice])) {
    return 2 + rc_bit_tree(r, &coder[length_low + 8 * pos_state], 3);
  }
  if (!rc_bit(r, &coder[length_choice2])) {
    return 10 + rc_bit_tree(r, &coder[length_mid + 8 * pos_state], 3);
  }
  return 18 + rc_bit_tree_loop(r, &coder[length_high], 8);
}

// Copies n (at least 1) bytes to dst from distance + 1 bytes before it, one
// byte at a time front to back, so that a distance shorter than the length
// repeats the bytes just written.
TAVIK_XZ_INLINE void copy_bytes(uint8_t* dst, const uint8_t* from, uint32_t n, uint32_t distance) {
#if !TAVIK_XZ_CONDITIONAL_BITS
  if (distance >= 7) {
    // The source lies at least eight bytes behind the destination, so eight
    // bytes read before any of them is written are the bytes that the
    // strict byte order would copy.
    for (; n >= 8; n -= 8) {
      uint8_t group[8];
      for (int i = 0; i < 8; ++i) {
        group[i] = from[i];
      }
      for (int i = 0; i < 8; ++i) {
        dst[i] = group[i];
      }
      dst += 8;
      from += 8;
    }
  }
#else
  (void)distance;
#endif
  if ((n & 1) != 0) {
    *dst++ = *from++;
  }
  if ((n & 2) != 0) {
    dst[0] = from[0];
    dst[1] = from[1];
    dst += 2;
    from += 2;
  }
  for (n >>= 2; n != 0; --n) {
    dst[0] = from[0];
    dst[1] = from[1];
    dst[2] = from[2];
    dst[3] = from[3];
    dst += 4;
    from += 4;
  }
}

// Copies min(limit - pos, pending) bytes from distance + 1 bytes back. pos
// never wraps (limit <= end); the source wraps at end only in the
// window-owning modes, so the copy goes in runs up to the window's end
// instead of testing every byte.
TAVIK_XZ_INLINE void lzma_window_copy_match(uint8_t* base, uint32_t& pos, uint32_t limit,
                                            uint32_t end, uint32_t& pending,
                                            uint32_t distance) {
  uint32_t n = limit - pos;
  if (n > pending) {
    n = pending;
  }
  pending -= n;
  uint8_t* dst = base + pos;
  if (distance < pos) {
    // The whole source lies before dst: the one case in single_call mode.
    pos += n;
    copy_bytes(dst, dst - distance - 1, n, distance);
    return;
  }
  uint32_t src = pos - distance - 1 + end;
  pos += n;
  while (n != 0) {
    uint32_t run = end - src;
    if (run > n) {
      run = n;
    }
    copy_bytes(dst, base + src, run, distance);
    dst += run;
    n -= run;
    src += run;
    if (src == end) {
      src = 0;
    }
  }
}

}  // namespace

bool lzma_decode_symbols(lzma2_decoder* d) {
  lzma_window& w = d->window;
  rc_regs r{d->rc.range, d->rc.code, d->rc.input + d->rc.input_pos};
  const uint8_t* const in_limit = d->rc.input + d->rc.input_limit;
  uint8_t* const base = w.base;
  const uint32_t limit = w.limit;
  const uint32_t end = w.end;
  const uint32_t dict_size = w.size;
  uint32_t pos = w.pos;
  // pos never wraps within a call, so the valid bytes are always
  // max(full at entry, pos); full is stored back once at the end.
  const uint32_t full_at_entry = w.full;
  uint32_t rep0 = d->rep0, rep1 = d->rep1, rep2 = d->rep2, rep3 = d->rep3;
  uint32_t state = d->state;
  uint32_t pending = d->pending_length;
  uint16_t* const probs = d->probs;
  const uint32_t literal_shift = 8 - d->lc;
  const uint32_t lc = d->lc;
  const uint32_t literal_pos_mask = d->literal_pos_mask;
  const uint32_t pos_mask = d->pos_mask;
  bool ok = true;

  // First finish a match that the previous call's limit cut short.
  if (pos < limit && pending > 0 && rep0 < (pos > full_at_entry ? pos : full_at_entry) &&
      rep0 < dict_size) {
    lzma_window_copy_match(base, pos, limit, end, pending, rep0);
  }

  while (pos < limit && r.in <= in_limit) {
    const uint32_t pos_state = pos & pos_mask;

    if (!rc_bit(r, &probs[lzma_is_match + 16 * state + pos_state])) {
      // Literal, coded in the context of the previous byte and the position.
      uint32_t prev = 0;
      if (pos != 0) {
        prev = base[pos - 1];
      } else if (full_at_entry != 0) {
        prev = base[end - 1];
      }
      uint8_t* const coder = reinterpret_cast<uint8_t*>(
          &probs[lzma_literal +
                 0x300 * ((prev >> literal_shift) + ((pos & literal_pos_mask) << lc))]);
      uint32_t at = 2;  // byte offset of the tree symbol, starting at 1
      if (state < 7) {
        // The eight bits of a plain literal, open-coded.
#pragma GCC unroll 8
        for (uint32_t i = 0; i < 8; ++i) {
          rc_literal_step(r, coder, at);
        }
      } else {
        // Matched literal: while the decoded bits agree with the byte at
        // rep0 + 1 back, each bit has its own probabilities (entries 0x100
        // to 0x2ff, chosen by the match bit); from the first bit that
        // differs the rest is a plain tree over entries 1 to 0xff.
        // The window holds that byte without a test. A state of 7 or more
        // follows a match whose rep0 passed the distance test (one that
        // fails ends decoding). Only a dictionary reset empties the window
        // after that, and a stored chunk (control 1) makes one without
        // touching state or rep0; but every dictionary reset sets the
        // need-properties flag, so the next LZMA chunk must carry
        // properties, and they reset the state to 0.
        uint32_t at_byte = pos - rep0 - 1;
        if (rep0 >= pos) {
          at_byte += end;
        }
        uint32_t match_byte = base[at_byte];
        uint8_t* const matched = coder + 2 * 0x100;
        for (;;) {
          match_byte <<= 1;
          const uint32_t match_bit = match_byte & 0x100;
          if (!rc_matched_step(r, matched + 2 * match_bit, at, match_bit)) {
            while (at < 0x200) {
              rc_literal_step(r, coder, at);
            }
            break;
          }
          if (at >= 0x200) {
            break;
          }
        }
      }
      base[pos++] = static_cast<uint8_t>(at >> 1);
      state = state <= 3 ? 0 : (state <= 9 ? state - 3 : state - 6);
      continue;
    }

    if (!rc_bit(r, &probs[lzma_is_rep + state])) {
      // Match with a new distance.
      state = state < 7 ? 7 : 10;
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      pending = lzma_decode_length(r, &probs[lzma_match_len], pos_state);
      const uint32_t length_state = pending < 6 ? pending - 2 : 3;
      const uint32_t slot = rc_bit_tree(r, &probs[lzma_dist_slot + 64 * length_state], 6);
      if (slot < 4) {
        rep0 = slot;
      } else {
        const uint32_t k = (slot >> 1) - 1;
        if (slot < 14) {
          rep0 = (2 + (slot & 1)) << k;
          rep0 = rc_reverse_tree(r, &probs[lzma_dist_special + rep0 - slot - 1], k, rep0);
        } else {
          rep0 = rc_direct_bits(r, k - 4, 2 + (slot & 1)) << 4;
          rep0 = rc_reverse_tree(r, &probs[lzma_dist_align], 4, rep0);
        }
      }
    } else {
      // Repeated match at one of the four recent distances.
      bool one_byte = false;
      if (!rc_bit(r, &probs[lzma_is_rep_g0 + state])) {
        one_byte = !rc_bit(r, &probs[lzma_is_rep0_long + 16 * state + pos_state]);
      } else {
        uint32_t distance;
        if (!rc_bit(r, &probs[lzma_is_rep_g1 + state])) {
          distance = rep1;
        } else {
          if (!rc_bit(r, &probs[lzma_is_rep_g2 + state])) {
            distance = rep2;
          } else {
            distance = rep3;
            rep3 = rep2;
          }
          rep2 = rep1;
        }
        rep1 = rep0;
        rep0 = distance;
      }
      if (one_byte) {
        state = state < 7 ? 9 : 11;
        pending = 1;
      } else {
        state = state < 7 ? 8 : 11;
        pending = lzma_decode_length(r, &probs[lzma_rep_len], pos_state);
      }
    }

    // Distance test: no match reaches before the window's valid bytes or
    // further back than the dictionary. The end-of-payload marker
    // (distance field 0xffffffff) fails here too.
    if (rep0 >= (pos > full_at_entry ? pos : full_at_entry) || rep0 >= dict_size) {
      ok = false;
      break;
    }
    lzma_window_copy_match(base, pos, limit, end, pending, rep0);
  }

  if (ok) {
    rc_normalize(r);
  }
  d->rc.range = r.range;
  d->rc.code = r.code;
  d->rc.input_pos = static_cast<uint32_t>(r.in - d->rc.input);
  w.pos = pos;
  w.full = pos > full_at_entry ? pos : full_at_entry;
  d->rep0 = rep0;
  d->rep1 = rep1;
  d->rep2 = rep2;
  d->rep3 = rep3;
  d->state = state;
  d->pending_length = pending;
  return ok;
}
