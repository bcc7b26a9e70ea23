// The table stream cipher: an RC4 key schedule and output loop keyed once
// per table, plus a repositioning step that restarts the stream from a
// 32-bit seed, so the password marker, the field-header array and each
// record can be processed on their own and in any order.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvex {

struct TableCipher {
  int32_t permutation[256];
  int32_t saved_permutation[256];  // as left by the key schedule; never changed after
  int32_t i;
  int32_t j;
};

// Keys the cipher with the first min(key_length, 20) bytes of `key`. An empty
// key reads nothing and leaves the identity permutation.
void CipherInit(const uint8_t* key, uint16_t key_length, TableCipher& cipher);

// output = input XOR keystream for `length` bytes (in place allowed). With
// `output` null nothing is read or written; the stream only advances.
void CipherApply(const uint8_t* input, uint8_t* output, TableCipher& cipher, int32_t length);

// Restores the keyed permutation and sets i and j from `seed` (0: i = j = 0).
void CipherReposition(uint32_t seed, TableCipher& cipher);

// CipherReposition(seed) followed by CipherApply.
void CipherRun(uint32_t seed, const uint8_t* input, uint8_t* output, TableCipher& cipher,
               int32_t length);

// One unit of CipherRunUnits: `length` bytes from `input` to `output` (the
// same buffer allowed) as one stream from `seed`.
struct CipherUnit {
  uint32_t seed;
  const uint8_t* input;
  uint8_t* output;
  int32_t length;
};

// CipherRun over each unit. Reads only the keyed (saved) permutation of
// `cipher` and changes nothing in it, so threads may share one keyed cipher.
// Two units' streams run interleaved in one loop: one stream's bytes form a
// chain of dependent loads, and two chains keep the core busy.
void CipherRunUnits(const TableCipher& cipher, const CipherUnit* units, size_t count);

// L'Ecuyer's combined multiplicative congruential generator (1988); a draw
// strictly between 0 and 1.
double CombinedGenerator(int32_t& s1, int32_t& s2);

}  // namespace corvex
