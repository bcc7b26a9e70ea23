/*
 * Provides the byte-level pieces of the undo journal: a CRC-32C checksum with a table path and an
 * x86-64 instruction path, varint-coded runs of the old bytes where old and new differ, the file
 * header and record frames. AppendChangedRuns writes each run's offset relative to where the
 * previous run ended, starting from 0, so a reader recovers the offsets only by calling NextRun in
 * the same order with next starting at 0.
 */
#include "platform/undo_journal_format.h"

#include <array>
#include <cstring>

namespace corvex::journal {
namespace {

// The Castagnoli polynomial in bit-reversed form, because the loop below shifts right.
constexpr uint32_t kCastagnoli = 0x82F63B78u;  // reflected

// Eight tables, so that the loop takes eight bytes per step.
struct CrcTables {
  // t[0][i] is the CRC of the single byte i; t[s][i] is that CRC carried through s further zero
  // bytes, so one lookup per byte accounts for where that byte sits among the eight.
  std::array<std::array<uint32_t, 256>, 8> t{};
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? kCastagnoli ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      // Each further table shifts the previous entry by one byte and folds the byte shifted out
      // back in through t[0].
      for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

const CrcTables& Tables() {
  // Built once, on first use, as a function-local static.
  static const CrcTables tables;
  return tables;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t Crc32cInstruction(uint32_t crc, const uint8_t* data,
                                                             size_t size) {
  // The CRC is inverted on entry and exit exactly as in Crc32cPortable, so both paths give the
  // same value for the same input; the 64-bit instruction takes and returns 64 bits, and only the
  // low 32 are kept.
  uint64_t c = ~crc;
  for (; size >= 8; data += 8, size -= 8) c = __builtin_ia32_crc32di(c, GetU64LE(data));
  auto c32 = static_cast<uint32_t>(c);
  for (; size > 0; ++data, --size) c32 = __builtin_ia32_crc32qi(c32, *data);
  return ~c32;
}

bool HasCrcInstruction() {
  // Asked once and cached, so each later call costs a load.
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t Crc32cPortable(uint32_t crc, const uint8_t* data, size_t size) {
  const auto& t = Tables().t;
  crc = ~crc;
  // Eight bytes per step: the running CRC is XORed into the first four, and the earliest byte goes
  // through t[7] because seven more bytes follow it within the step.
  for (; size >= 8; data += 8, size -= 8) {
    const uint32_t lo = crc ^ GetU32LE(data);
    const uint32_t hi = GetU32LE(data + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  // The last zero to seven bytes go one at a time through t[0].
  for (; size > 0; ++data, --size) crc = (crc >> 8) ^ t[0][(crc ^ *data) & 0xFF];
  return ~crc;
}

// A fix journals every byte it writes twice over (the old bytes and the new
// ones' CRC), so the checksum is on its path: the processor's CRC-32C
// instruction where there is one.
uint32_t Crc32c(uint32_t crc, const uint8_t* data, size_t size) {
#if defined(__x86_64__)
  if (HasCrcInstruction()) return Crc32cInstruction(crc, data, size);
#endif
  return Crc32cPortable(crc, data, size);
}

namespace {

// Runs closer than this are kept as one: a gap's bytes cost less than the
// next run's two lengths.
constexpr uint64_t kJoinGap = 4;

// Seven bits per byte, lowest first, with the high bit set on every byte but the last; 300 becomes
// 0xAC 0x02.
void PutVarint(uint64_t v, std::vector<uint8_t>* out) {
  for (; v >= 0x80; v >>= 7) out->push_back(static_cast<uint8_t>(v | 0x80));
  out->push_back(static_cast<uint8_t>(v));
}

bool GetVarint(const uint8_t** at, const uint8_t* end, uint64_t* v) {
  *v = 0;
  // Returns false when the input ends before a byte without the high bit, or after ten bytes, once
  // shift passes 63.
  for (int shift = 0; shift < 64 && *at < end; shift += 7) {
    const uint8_t b = *(*at)++;
    *v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// The first k >= from where old and now differ, or size.
uint64_t NextDifference(const uint8_t* old, const uint8_t* now, uint64_t from, uint64_t size) {
  while (from + 8 <= size && GetU64LE(old + from) == GetU64LE(now + from)) from += 8;
  while (from < size && old[from] == now[from]) ++from;
  return from;
}

}  // namespace

void AppendChangedRuns(const uint8_t* old, const uint8_t* now, uint64_t size,
                       std::vector<uint8_t>* out) {
  uint64_t written = 0;  // where the last run put ended
  for (uint64_t k = NextDifference(old, now, 0, size); k < size;) {
    uint64_t end = k + 1;
    for (;;) {
      while (end < size && old[end] != now[end]) ++end;
      const uint64_t next = NextDifference(old, now, end, size);
      // Stretches separated by fewer than kJoinGap equal bytes become one run: with differences at
      // 10, 11 and 14, end stops at 12, next is 14, the gap of 2 joins them, and one run of length
      // 5 at offset 10 is written, its equal byte included.
      if (next >= size || next - end >= kJoinGap) {
        // Each run is its distance from the previous run's end, its length, then the old bytes.
        PutVarint(k - written, out);
        PutVarint(end - k, out);
        out->insert(out->end(), old + k, old + end);
        written = end;
        k = next;
        break;
      }
      end = next;
    }
  }
}

// Reads one run written by AppendChangedRuns; *next is where the previous run ended, and run->old
// points into the input rather than holding a copy.
bool NextRun(const uint8_t** at, const uint8_t* end, uint64_t* next, Run* run) {
  uint64_t gap = 0;
  // Refuses a cut-off varint, a zero-length run, a run longer than what is left of the input, and
  // a gap or length whose offset or end would pass 64 bits.
  if (!GetVarint(at, end, &gap) || !GetVarint(at, end, &run->size) || run->size == 0 ||
      run->size > static_cast<uint64_t>(end - *at) || gap > UINT64_MAX - *next ||
      *next + gap > UINT64_MAX - run->size) {
    return false;
  }
  run->offset = *next + gap;
  run->old = *at;
  *at += run->size;
  *next = run->offset + run->size;
  return true;
}

// Writes kMagic at the start, kVersion as a little-endian word at byte 8 and a zero word at byte
// 12.
void PutHeader(uint8_t* out) {
  std::memcpy(out, kMagic, sizeof kMagic);
  PutU32LE(out + 8, kVersion);
  PutU32LE(out + 12, 0);
}

Frame::Frame(RecordType type, uint32_t file, size_t fixed, uint64_t variable) {
  // The head holds kMarker, then the 8-byte total of fixed and variable right after it, then the
  // type byte at kFrameHead; U32 then appends the file number.
  head_.resize(kFrameHead + 1);
  std::memcpy(head_.data(), kMarker, sizeof kMarker);
  PutU64LE(head_.data() + sizeof kMarker, fixed + variable);
  head_[kFrameHead] = static_cast<uint8_t>(type);
  U32(file);
}

Frame& Frame::U64(uint64_t v) {
  head_.resize(head_.size() + 8);
  PutU64LE(head_.data() + head_.size() - 8, v);
  return *this;
}

Frame& Frame::U32(uint32_t v) {
  head_.resize(head_.size() + 4);
  PutU32LE(head_.data() + head_.size() - 4, v);
  return *this;
}

// Stores crc_ little-endian in the four bytes at out.
void Frame::Tail(uint8_t* out) { PutU32LE(out, crc_); }

}  // namespace corvex::journal
