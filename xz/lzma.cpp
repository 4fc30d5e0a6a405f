// Range decoder and LZMA symbol decoder: literals, matched literals, matches
// and repeated matches, the 12-value state machine and the match copy.
//
// This is the innermost loop of the boot: the decoder's registers (range,
// code, read pointer, window position, distances, state) live in locals for
// the whole call, and the bit decoder, the trees and the normalisation are
// inlined into the symbol loop. Input bytes are read without a bounds test;
// the chunk reader guarantees that a symbol begun at or before input_limit
// finds every byte it may read (at most lzma_symbol_bytes) inside the buffer.
#include "xz/xz_internal.h"

#define TAVIK_XZ_INLINE inline __attribute__((always_inline))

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

TAVIK_XZ_INLINE void rc_normalize(rc_regs& r) {
  if (r.range < rc_top) {
    r.range <<= 8;
    r.code = (r.code << 8) | *r.in++;
  }
}

// One bit with the adaptive probability p of a 0.
TAVIK_XZ_INLINE uint32_t rc_bit(rc_regs& r, uint16_t* p) {
  rc_normalize(r);
  const uint32_t prob = *p;
  const uint32_t bound = (r.range >> prob_bits) * prob;
  if (r.code < bound) {
    r.range = bound;
    *p = static_cast<uint16_t>(prob + ((prob_one - prob) >> prob_move_bits));
    return 0;
  }
  r.range -= bound;
  r.code -= bound;
  *p = static_cast<uint16_t>(prob - (prob >> prob_move_bits));
  return 1;
}

// The same bit without a branch on its value, for the literal bits, which
// follow no pattern that a branch predictor could learn: computing both
// outcomes costs less than the mispredicted branches.
TAVIK_XZ_INLINE uint32_t rc_bit_flat(rc_regs& r, uint16_t* p) {
  rc_normalize(r);
  const uint32_t prob = *p;
  const uint32_t bound = (r.range >> prob_bits) * prob;
  const uint32_t bit = r.code >= bound ? 1 : 0;
  const uint32_t mask = 0u - bit;  // all ones for a 1 bit
  r.range = bound + ((r.range - 2 * bound) & mask);
  r.code -= bound & mask;
  *p = static_cast<uint16_t>(prob + (((prob_one - prob) >> prob_move_bits) & ~mask) -
                             ((prob >> prob_move_bits) & mask));
  return bit;
}

// A bit tree of the given depth, most significant bit first.
TAVIK_XZ_INLINE uint32_t rc_bit_tree(rc_regs& r, uint16_t* tree, uint32_t bits) {
  const uint32_t top = 1u << bits;
  uint32_t symbol = 1;
  do {
    symbol = (symbol << 1) + rc_bit(r, &tree[symbol]);
  } while (symbol < top);
  return symbol - top;
}

// A bit tree read least significant bit first, added to value.
TAVIK_XZ_INLINE uint32_t rc_reverse_tree(rc_regs& r, uint16_t* tree, uint32_t bits,
                                         uint32_t value) {
  uint32_t symbol = 1;
  for (uint32_t i = 0; i < bits; ++i) {
    const uint32_t bit = rc_bit(r, &tree[symbol]);
    symbol = (symbol << 1) + bit;
    value += bit << i;
  }
  return value;
}

// count (at least 1) bits of equal probability, appended to value.
TAVIK_XZ_INLINE uint32_t rc_direct_bits(rc_regs& r, uint32_t count, uint32_t value) {
  do {
    rc_normalize(r);
    r.range >>= 1;
    r.code -= r.range;
    const uint32_t zero_mask = 0u - (r.code >> 31);  // all ones for a 0 bit
    r.code += r.range & zero_mask;
    value = (value << 1) + (zero_mask + 1);
  } while (--count != 0);
  return value;
}

// A match length (2 to 273) from the given length coder.
TAVIK_XZ_INLINE uint32_t lzma_decode_length(rc_regs& r, uint16_t* coder, uint32_t pos_state) {
  if (rc_bit(r, &coder[length_choice]) == 0) {
    return 2 + rc_bit_tree(r, &coder[length_low + 8 * pos_state], 3);
  }
  if (rc_bit(r, &coder[length_choice2]) == 0) {
    return 10 + rc_bit_tree(r, &coder[length_mid + 8 * pos_state], 3);
  }
  return 18 + rc_bit_tree(r, &coder[length_high], 8);
}

// Copies min(limit - pos, pending) bytes from distance + 1 bytes back. The
// copy runs front to back a byte at a time, so a distance shorter than the
// length repeats the bytes just written. pos never wraps (limit <= end); the
// source wraps at end only in the window-owning modes, so the copy goes in
// runs up to the window's end instead of testing every byte.
TAVIK_XZ_INLINE void lzma_window_copy_match(uint8_t* base, uint32_t& pos, uint32_t limit,
                                            uint32_t end, uint32_t& pending,
                                            uint32_t distance) {
  uint32_t n = limit - pos;
  if (n > pending) {
    n = pending;
  }
  pending -= n;
  uint32_t src = pos - distance - 1;
  if (distance >= pos) {
    src += end;
  }
  uint8_t* dst = base + pos;
  pos += n;
  while (n != 0) {
    uint32_t run = end - src;
    if (run > n) {
      run = n;
    }
    const uint8_t* from = base + src;
    n -= run;
    src += run;
    if (src == end) {
      src = 0;
    }
    if (distance >= 7) {
      // The source lies at least eight bytes behind the destination, so
      // eight bytes read before any of them is written are the bytes that
      // the strict byte order would copy.
      for (; run >= 8; run -= 8) {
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
    for (; run != 0; --run) {
      *dst++ = *from++;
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
  uint32_t full = w.full;
  uint32_t rep0 = d->rep0, rep1 = d->rep1, rep2 = d->rep2, rep3 = d->rep3;
  uint32_t state = d->state;
  uint32_t pending = d->pending_length;
  uint16_t* const probs = d->probs;
  const uint32_t lc = d->lc;
  const uint32_t literal_pos_mask = d->literal_pos_mask;
  const uint32_t pos_mask = d->pos_mask;
  bool ok = true;

  // First finish a match that the previous call's limit cut short.
  if (pos < limit && pending > 0 && rep0 < full && rep0 < dict_size) {
    lzma_window_copy_match(base, pos, limit, end, pending, rep0);
    if (pos > full) {
      full = pos;
    }
  }

  while (pos < limit && r.in <= in_limit) {
    const uint32_t pos_state = pos & pos_mask;

    if (rc_bit(r, &probs[lzma_is_match + 16 * state + pos_state]) == 0) {
      // Literal, coded in the context of the previous byte and the position.
      uint32_t prev = 0;
      if (full != 0) {
        prev = base[(pos != 0 ? pos : end) - 1];
      }
      uint16_t* const coder =
          &probs[lzma_literal + 0x300 * ((prev >> (8 - lc)) + ((pos & literal_pos_mask) << lc))];
      uint32_t symbol = 1;
      if (state < 7) {
        do {
          symbol = (symbol << 1) + rc_bit_flat(r, &coder[symbol]);
        } while (symbol < 0x100);
      } else {
        // Matched literal: the byte at rep0 + 1 back steers the probabilities
        // for as long as the decoded bits agree with it.
        uint32_t match_byte = 0;
        if (full != 0) {
          uint32_t at = pos - rep0 - 1;
          if (rep0 >= pos) {
            at += end;
          }
          match_byte = base[at];
        }
        match_byte <<= 1;
        uint32_t offset = 0x100;
        do {
          const uint32_t match_bit = match_byte & offset;
          match_byte <<= 1;
          const uint32_t bit = rc_bit_flat(r, &coder[offset + match_bit + symbol]);
          symbol = (symbol << 1) + bit;
          // A 1 bit keeps offset only when the match bit was 1, a 0 bit only
          // when it was 0.
          offset &= ~(match_bit ^ (0u - bit));
        } while (symbol < 0x100);
      }
      base[pos++] = static_cast<uint8_t>(symbol);
      if (pos > full) {
        full = pos;
      }
      state = state <= 3 ? 0 : (state <= 9 ? state - 3 : state - 6);
      continue;
    }

    if (rc_bit(r, &probs[lzma_is_rep + state]) == 0) {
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
      if (rc_bit(r, &probs[lzma_is_rep_g0 + state]) == 0) {
        one_byte = rc_bit(r, &probs[lzma_is_rep0_long + 16 * state + pos_state]) == 0;
      } else {
        uint32_t distance;
        if (rc_bit(r, &probs[lzma_is_rep_g1 + state]) == 0) {
          distance = rep1;
        } else {
          if (rc_bit(r, &probs[lzma_is_rep_g2 + state]) == 0) {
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
    if (rep0 >= full || rep0 >= dict_size) {
      ok = false;
      break;
    }
    lzma_window_copy_match(base, pos, limit, end, pending, rep0);
    if (pos > full) {
      full = pos;
    }
  }

  if (ok) {
    rc_normalize(r);
  }
  d->rc.range = r.range;
  d->rc.code = r.code;
  d->rc.input_pos = static_cast<uint32_t>(r.in - d->rc.input);
  w.pos = pos;
  w.full = full;
  d->rep0 = rep0;
  d->rep1 = rep1;
  d->rep2 = rep2;
  d->rep3 = rep3;
  d->state = state;
  d->pending_length = pending;
  return ok;
}
