#include "safety/undo_journal_format.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvex::journal {
namespace {

constexpr uint32_t kCastagnoli = 0x82F63B78u;  // reflected

// Eight tables, so that the loop takes eight bytes per step.
struct CrcTables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? kCastagnoli ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
  }
};

const CrcTables& Tables() {
  static const CrcTables tables;
  return tables;
}

#if defined(__x86_64__)
// Long runs go as three streams over three neighbouring blocks at once: the
// instruction takes three cycles to give its result but starts one every
// cycle. The streams' registers are then joined by shifting the first two
// over the blocks that follow them, a linear map kept as tables.
constexpr size_t kStreamBlock = 4096;

// The register moved over `blocks` blocks of zeros, for each byte of it.
struct ShiftTables {
  std::array<std::array<uint32_t, 256>, 4> t{};
  uint32_t Shift(uint32_t c) const {
    return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
  }
};

__attribute__((target("sse4.2"))) ShiftTables MakeShiftTables(size_t blocks) {
  uint32_t bit_image[32];
  for (int b = 0; b < 32; ++b) {
    uint64_t c = uint32_t{1} << b;
    for (size_t k = 0; k < blocks * kStreamBlock / 8; ++k) c = __builtin_ia32_crc32di(c, 0);
    bit_image[b] = static_cast<uint32_t>(c);
  }
  ShiftTables tables;
  for (int byte = 0; byte < 4; ++byte) {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t image = 0;
      for (int b = 0; b < 8; ++b) {
        if ((v >> b) & 1) image ^= bit_image[byte * 8 + b];
      }
      tables.t[byte][v] = image;
    }
  }
  return tables;
}

__attribute__((target("sse4.2"))) uint32_t Crc32cInstruction(uint32_t crc, const uint8_t* data,
                                                             size_t size) {
  uint64_t c = ~crc;
  if (size >= 3 * kStreamBlock) {
    static const ShiftTables one = MakeShiftTables(1);
    static const ShiftTables two = MakeShiftTables(2);
    for (; size >= 3 * kStreamBlock; data += 3 * kStreamBlock, size -= 3 * kStreamBlock) {
      uint64_t c1 = 0;
      uint64_t c2 = 0;
      for (size_t k = 0; k < kStreamBlock; k += 8) {
        c = __builtin_ia32_crc32di(c, GetU64LE(data + k));
        c1 = __builtin_ia32_crc32di(c1, GetU64LE(data + kStreamBlock + k));
        c2 = __builtin_ia32_crc32di(c2, GetU64LE(data + 2 * kStreamBlock + k));
      }
      c = two.Shift(static_cast<uint32_t>(c)) ^ one.Shift(static_cast<uint32_t>(c1)) ^
          static_cast<uint32_t>(c2);
    }
  }
  for (; size >= 8; data += 8, size -= 8) c = __builtin_ia32_crc32di(c, GetU64LE(data));
  auto c32 = static_cast<uint32_t>(c);
  for (; size > 0; ++data, --size) c32 = __builtin_ia32_crc32qi(c32, *data);
  return ~c32;
}

bool HasCrcInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t Crc32cPortable(uint32_t crc, const uint8_t* data, size_t size) {
  const auto& t = Tables().t;
  crc = ~crc;
  for (; size >= 8; data += 8, size -= 8) {
    const uint32_t lo = crc ^ GetU32LE(data);
    const uint32_t hi = GetU32LE(data + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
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

// At most 10 bytes; the count written.
size_t PutVarint(uint64_t v, uint8_t* out) {
  size_t n = 0;
  for (; v >= 0x80; v >>= 7) out[n++] = static_cast<uint8_t>(v | 0x80);
  out[n++] = static_cast<uint8_t>(v);
  return n;
}

bool GetVarint(const uint8_t** at, const uint8_t* end, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && *at < end; shift += 7) {
    const uint8_t b = *(*at)++;
    *v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Gathers the changed runs from the words (8 bytes, the last maybe fewer)
// in which old and new bytes differ, in order.
class RunBuilder {
 public:
  RunBuilder(const uint8_t* old, const uint8_t* now, std::vector<uint8_t>* out)
      : old_(old), now_(now), out_(out), used_(out->size()) {}
  ~RunBuilder() {
    Finish();
    out_->resize(used_);
  }
  RunBuilder(const RunBuilder&) = delete;
  RunBuilder& operator=(const RunBuilder&) = delete;

  void Word(uint64_t from, uint64_t to) {
    while (old_[from] == now_[from]) ++from;
    while (old_[to - 1] == now_[to - 1]) --to;
    if (open_ && from - end_ < kJoinGap) {
      end_ = to;
      return;
    }
    Finish();
    start_ = from;
    end_ = to;
    open_ = true;
  }

  void Finish() {
    if (!open_) return;
    // A repair makes a run per record: the bytes go straight in, and the
    // vector grows (and zero-fills) only now and then.
    const uint64_t size = end_ - start_;
    if (out_->size() - used_ < 20 + size)
      out_->resize(std::max(2 * out_->size(), used_ + 4096 + size));
    uint8_t* at = out_->data() + used_;
    at += PutVarint(start_ - written_, at);
    at += PutVarint(size, at);
    std::memcpy(at, old_ + start_, size);
    used_ = static_cast<size_t>(at - out_->data()) + size;
    written_ = end_;
    open_ = false;
  }

 private:
  const uint8_t* old_;
  const uint8_t* now_;
  std::vector<uint8_t>* out_;
  size_t used_;  // the bytes of out_ that hold runs; the rest is room
  bool open_ = false;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  uint64_t written_ = 0;  // where the last run put ended
};

}  // namespace

namespace {

// From `k` on, the first block of 32 bytes in which `old` and `now` differ,
// or where the whole blocks end. A repair changes a byte or two a record,
// so most blocks are passed here, in a loop that does nothing else.
uint64_t SkipSameBlocks(const uint8_t* old, const uint8_t* now, uint64_t k, uint64_t size) {
  for (; k + 32 <= size; k += 32) {
#if defined(__SSE2__)
    const auto load = [](const uint8_t* p) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const __m128i low = _mm_cmpeq_epi8(load(old + k), load(now + k));
    const __m128i high = _mm_cmpeq_epi8(load(old + k + 16), load(now + k + 16));
    if (_mm_movemask_epi8(_mm_and_si128(low, high)) != 0xFFFF) return k;
#else
    if (((GetU64LE(old + k) ^ GetU64LE(now + k)) | (GetU64LE(old + k + 8) ^ GetU64LE(now + k + 8)) |
         (GetU64LE(old + k + 16) ^ GetU64LE(now + k + 16)) |
         (GetU64LE(old + k + 24) ^ GetU64LE(now + k + 24))) != 0) {
      return k;
    }
#endif
  }
  return k;
}

}  // namespace

void AppendChangedRuns(const uint8_t* old, const uint8_t* now, uint64_t size,
                       std::vector<uint8_t>* runs) {
  RunBuilder builder(old, now, runs);
  uint64_t k = 0;
  while ((k = SkipSameBlocks(old, now, k, size)) + 32 <= size) {
    for (const uint64_t block_end = k + 32; k < block_end; k += 8) {
      if (GetU64LE(old + k) != GetU64LE(now + k)) builder.Word(k, k + 8);
    }
  }
  for (; k + 8 <= size; k += 8) {
    if (GetU64LE(old + k) != GetU64LE(now + k)) builder.Word(k, k + 8);
  }
  if (k < size && std::memcmp(old + k, now + k, size - k) != 0) builder.Word(k, size);
}

bool NextRun(const uint8_t** at, const uint8_t* end, uint64_t* next, Run* run) {
  uint64_t gap = 0;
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

bool UsablePath(const std::string& path, bool is_absolute) {
  if (!is_absolute || path.empty()) return false;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

void PutHeader(uint8_t* out, uint32_t version) {
  std::memcpy(out, kMagic, sizeof kMagic);
  PutU32LE(out + 8, version);
  PutU32LE(out + 12, 0);
}

Frame::Frame(RecordType type, uint32_t file, size_t fixed, uint64_t variable) {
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

void Frame::Tail(uint8_t* out) { PutU32LE(out, crc_); }

}  // namespace corvex::journal
