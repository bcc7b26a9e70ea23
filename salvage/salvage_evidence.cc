#include "salvage/salvage_evidence.h"

#include <algorithm>
#include <cstring>

#include "memo/memo_format.h"
#include "platform/byte_order.h"

namespace corvex {
namespace {

// Records tested per candidate length; more add time, not certainty.
constexpr uint64_t kRecordsPerTest = 1024;
// Candidates named in an evidence list or a refusal.
constexpr size_t kCandidatesShown = 8;
// Block sizes tried for a memo file at most.
constexpr uint64_t kMaxBlockSizesTried = uint64_t{1} << 20;

uint32_t KnownWidth(uint16_t type) {
  if (IsMemoField(type)) return kMemoPointerSize;
  if (type == kFieldAutoinc) return 4;
  if (type == kFieldRowVersion) return 8;
  return 1;
}

std::vector<uint64_t> DivisorsFrom(uint64_t n, uint64_t least) {
  std::vector<uint64_t> small;
  std::vector<uint64_t> large;
  for (uint64_t d = 1; d * d <= n; ++d) {
    if (n % d != 0) continue;
    if (d >= least) small.push_back(d);
    if (d != n / d && n / d >= least) large.push_back(n / d);
  }
  small.insert(small.end(), large.rbegin(), large.rend());
  return small;
}

uint64_t Duplicates(std::vector<uint64_t>& values) {
  std::sort(values.begin(), values.end());
  uint64_t count = 0;
  for (size_t i = 1; i < values.size(); ++i) count += values[i] == values[i - 1] ? 1 : 0;
  return count;
}

std::string Listed(const std::vector<LengthCandidate>& candidates) {
  std::string text;
  for (size_t i = 0; i < candidates.size() && i < kCandidatesShown; ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(candidates[i].value);
  }
  if (candidates.size() > kCandidatesShown) text += ", ...";
  return text;
}

// True when the records at `length` fall into `period` classes that differ
// in a byte: each class holding the same value there, or one class only
// zeros and another no zero, as happens when one real record is read as
// `period` short ones (its padding against its data).
bool LooksPeriodic(const RecordStream& stream, uint32_t length, uint32_t period) {
  const uint64_t n = std::min({stream.held / length, stream.area / length, kRecordsPerTest});
  const uint64_t per_class = n / period;
  for (uint32_t j = 0; j < length; ++j) {
    std::vector<int> constant(period, -1);  // -2: varies
    std::vector<int> zeros(period, 0);
    std::vector<int> nonzeros(period, 0);
    for (uint64_t i = 0; i < per_class * period; ++i) {
      const uint8_t b = stream.bytes[i * length + j];
      const uint32_t c = static_cast<uint32_t>(i % period);
      if (constant[c] == -1)
        constant[c] = b;
      else if (constant[c] != b)
        constant[c] = -2;
      (b == 0 ? zeros : nonzeros)[c]++;
    }
    bool all_constant = true;
    bool differ = false;
    bool some_all_zero = false;
    bool some_no_zero = false;
    for (uint32_t c = 0; c < period; ++c) {
      all_constant &= constant[c] >= 0;
      differ |= constant[c] != constant[0];
      some_all_zero |= nonzeros[c] == 0;
      some_no_zero |= zeros[c] == 0;
    }
    if ((all_constant && differ) || (some_all_zero && some_no_zero)) return true;
  }
  return false;
}

// With too few records to compare classes, each record at `length` must
// show a sign of a real record: a counter or a value in the memo file.
bool EveryRecordShowsFields(const RecordStream& stream, uint32_t length) {
  const FieldLayout& layout = *stream.layout;
  if (!layout.autoinc && !layout.rowversion && layout.memo_offsets.empty()) return false;
  const uint64_t n = std::min(stream.held / length, stream.area / length);
  std::vector<uint8_t> scratch(length);
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* record = stream.bytes + i * length;
    const RecordLook look =
        LookAtRecord(stream, record, length, static_cast<uint32_t>(i + 1), scratch.data());
    if (!look.plausible) return false;
    const uint8_t* body = look.enciphered ? scratch.data() : record;
    // A deleted record keeps its values: its counters show it as well.
    bool shown = (layout.autoinc && uint64_t{*layout.autoinc} + 4 <= length &&
                  GetU32LE(body + *layout.autoinc) != 0) ||
                 (layout.rowversion && uint64_t{*layout.rowversion} + 8 <= length &&
                  GetU64LE(body + *layout.rowversion) != 0);
    for (uint32_t offset : layout.memo_offsets) {
      if (uint64_t{offset} + kMemoPointerSize > length || stream.memo.file_size == 0) continue;
      shown |= ReadMemoPointer(body + offset).length != 0;
    }
    if (!shown) return false;
  }
  return true;
}

// Values that follow one another under a block size, at least, before it is
// taken where records share a value.
constexpr uint64_t kValuesFollowingPastShared = 1;
// Distinct values, at least, before a block size is inferred where records
// share a value: a few leave the file's tail and their gaps unexplained.
constexpr size_t kValuesPastShared = 8;
// Records of a length, at least, before their lining up speaks against a
// template's length.
constexpr uint64_t kRecordsToCompare = 8;
// Bytes compared for the similarity of records a length apart.
constexpr uint64_t kSimilarityBytes = uint64_t{1} << 18;
// Records per part that show a repeating pattern of parts.
constexpr uint64_t kRecordsForPattern = 8;
// Records in a row that no part of a longer record imitates by chance.
constexpr uint64_t kRecordsRepeating = 64;
// How much more alike records must be under a multiple of a length before
// they count as parts of longer records.
constexpr double kPartsMargin = 0.05;

}  // namespace

double Similarity(const RecordStream& stream, uint64_t length) {
  const uint64_t n = std::min({stream.held, stream.area, kSimilarityBytes + length});
  if (n <= length) return -1;
  uint64_t same = 0;
  for (uint64_t i = 0; i + length < n; ++i) same += stream.bytes[i] == stream.bytes[i + length];
  return static_cast<double>(same) / static_cast<double>(n - length);
}

bool LooksLikeParts(const RecordStream& stream, uint32_t part, uint64_t whole) {
  const uint32_t period = static_cast<uint32_t>(whole / part);
  if (Similarity(stream, whole) > Similarity(stream, part) + kPartsMargin) return true;
  const uint64_t held = std::min(stream.held, stream.area) / part;
  return period <= 4 && held >= kRecordsForPattern * period && LooksPeriodic(stream, part, period);
}

bool PlausibleFieldHeader(const uint8_t* field_header) {
  const uint16_t type = FieldType(field_header);
  const uint32_t offset = FieldOffset(field_header);
  return type >= 1 && type <= kMaxPlausibleFieldType && offset >= kRecordPrefixSize &&
         offset < (1u << 16);
}

uint32_t FieldHeaderRun(const uint8_t* bytes, uint64_t size, uint32_t limit) {
  uint32_t run = 0;
  while (run < limit && uint64_t{run + 1} * kFieldHeaderSize <= size &&
         PlausibleFieldHeader(bytes + uint64_t{run} * kFieldHeaderSize)) {
    ++run;
  }
  return run;
}

FieldLayout LayoutOf(const uint8_t* field_headers, uint32_t count) {
  FieldLayout layout;
  for (uint32_t k = 0; k < count; ++k) {
    const uint8_t* field = field_headers + uint64_t{k} * kFieldHeaderSize;
    const uint16_t type = FieldType(field);
    const uint32_t offset = FieldOffset(field);
    if (!PlausibleFieldHeader(field)) continue;
    layout.lower_bound = std::max(layout.lower_bound, offset + KnownWidth(type));
    if (IsMemoField(type)) layout.memo_offsets.push_back(offset);
    if (type == kFieldAutoinc) layout.autoinc = offset;
    if (type == kFieldRowVersion) layout.rowversion = offset;
  }
  return layout;
}

RecordLook LookAtRecord(const RecordStream& stream, const uint8_t* record, uint32_t length,
                        uint32_t number, uint8_t* scratch) {
  RecordLook look;
  const uint8_t flags = record[0];
  look.plausible = (flags & ~kPlausibleRecordFlags) == 0;
  look.live = (flags & kRecordDeleted) == 0;
  look.enciphered = (flags & kRecordEncrypted) != 0;
  const uint8_t* body = record;
  if (look.enciphered) {
    if (stream.cipher == nullptr) return look;
    std::memcpy(scratch, record, length);
    const uint64_t clear = uint64_t{1} + stream.clear_prefix;
    if (clear < length) {
      const CipherUnit unit{number, scratch + clear, scratch + clear,
                            static_cast<int32_t>(static_cast<uint16_t>(length - clear))};
      CipherRunUnits(*stream.cipher, &unit, 1);
    }
    body = scratch;
  }
  if (!look.live) return look;
  const FieldLayout& layout = *stream.layout;
  for (uint32_t offset : layout.memo_offsets) {
    if (uint64_t{offset} + kMemoPointerSize > length || stream.memo.file_size == 0) continue;
    const MemoPointer pointer = ReadMemoPointer(body + offset);
    if (pointer.length == 0) continue;
    const uint64_t size = stream.memo.file_size;
    const uint32_t block = stream.memo.block_size;
    const bool inside =
        block != 0
            ? pointer.first_block >= 1 &&
                  MemoBlockOffset(pointer.first_block, block) + pointer.length <= size
            : pointer.first_block >= 1 && pointer.first_block < size && pointer.length <= size;
    look.plausible &= inside;
  }
  if (layout.autoinc && uint64_t{*layout.autoinc} + 4 <= length) {
    look.autoinc = GetU32LE(body + *layout.autoinc);
  }
  if (layout.rowversion && uint64_t{*layout.rowversion} + 8 <= length) {
    look.rowversion = GetU64LE(body + *layout.rowversion);
  }
  return look;
}

LengthTest TestRecordLength(const RecordStream& stream, uint32_t length, uint64_t max_records) {
  LengthTest test;
  if (length == 0 || length > stream.held || length > stream.area) return test;
  const uint64_t n = std::min({stream.held / length, stream.area / length, max_records});
  std::vector<uint8_t> scratch(length);
  std::vector<uint64_t> autoincs;
  std::vector<uint64_t> rowversions;
  uint64_t bad = 0;
  for (uint64_t i = 0; i < n; ++i) {
    const RecordLook look = LookAtRecord(stream, stream.bytes + i * length, length,
                                         static_cast<uint32_t>(i + 1), scratch.data());
    ++test.tested;
    if (!look.plausible) ++bad;
    if (bad * 8 > n) return test;
    if (look.live && look.autoinc && *look.autoinc != 0) autoincs.push_back(*look.autoinc);
    if (look.live && look.rowversion && *look.rowversion != 0) {
      rowversions.push_back(*look.rowversion);
    }
  }
  bad += Duplicates(autoincs) + Duplicates(rowversions);
  test.agreeing = test.tested > bad ? test.tested - bad : 0;
  test.consistent = test.tested > 0 && bad * 8 <= test.tested;
  return test;
}

std::vector<LengthCandidate> FittingLengths(const RecordStream& stream, uint32_t lower_bound) {
  std::vector<LengthCandidate> fitting;
  for (uint64_t length : DivisorsFrom(stream.area, std::max<uint32_t>(lower_bound, 1))) {
    if (length > UINT32_MAX || length > stream.held) break;
    const LengthTest test =
        TestRecordLength(stream, static_cast<uint32_t>(length), kRecordsPerTest);
    if (test.consistent) fitting.push_back({length, test.agreeing});
  }
  return fitting;
}

LengthChoice InferRecordLength(const RecordStream& stream, uint32_t lower_bound,
                               std::optional<uint32_t> preferred) {
  LengthChoice choice;
  choice.evidence.method = preferred ? "template, tested on the records" : "record stream";
  if (stream.area == 0) {
    choice.refusal = "no records to infer the record length from";
    return choice;
  }
  const std::vector<LengthCandidate> fitting = FittingLengths(stream, lower_bound);
  choice.evidence.candidates = fitting;
  for (const LengthCandidate& c : fitting) {
    choice.evidence.records_tested = std::max(choice.evidence.records_tested, c.records_consistent);
  }
  if (preferred) {
    const double alike = *preferred != 0 ? Similarity(stream, *preferred) : -1;
    for (const LengthCandidate& c : fitting) {
      // The records lining up better under a length that is neither a
      // multiple nor a part of the template's speak against it.
      if (alike < 0 || c.value % *preferred == 0 || *preferred % c.value == 0 ||
          std::min(stream.held, stream.area) / c.value < kRecordsToCompare) {
        continue;
      }
      const double other = Similarity(stream, c.value);
      if (other >= alike + kSimilarityMargin) {
        choice.refusal = "the template's record length " + std::to_string(*preferred) +
                         " does not fit the records: they line up under " + std::to_string(c.value);
        return choice;
      }
    }
    for (const LengthCandidate& c : fitting) {
      if (c.value != *preferred) continue;
      choice.found = true;
      choice.length = *preferred;
      return choice;
    }
    choice.refusal =
        "the template's record length " + std::to_string(*preferred) + " does not fit the records";
    return choice;
  }
  if (fitting.empty()) {
    choice.refusal = "no record length fits the records";
    return choice;
  }
  // The length that explains the most records; a longer one tests fewer.
  const LengthCandidate best = *std::max_element(
      fitting.begin(), fitting.end(), [](const LengthCandidate& a, const LengthCandidate& b) {
        return a.records_consistent != b.records_consistent
                   ? a.records_consistent < b.records_consistent
                   : a.value > b.value;
      });
  const uint32_t chosen = static_cast<uint32_t>(best.value);
  const double alike = Similarity(stream, chosen);
  const uint64_t held = std::min(stream.held, stream.area) / chosen;
  std::vector<LengthCandidate> rivals{best};
  for (const LengthCandidate& c : fitting) {
    if (c.value == chosen) continue;
    const double other = Similarity(stream, c.value);
    bool rival;
    if (c.value % chosen != 0) {
      // Another length that the records fit as well as this one.
      rival = other < 0 || alike < 0 || other >= alike - kSimilarityMargin;
    } else {
      // A multiple is a rival only when the records show they are parts of
      // longer ones.
      const uint32_t period = static_cast<uint32_t>(c.value / chosen);
      rival = other > alike + kPartsMargin;
      if (held < kRecordsForPattern * period) {
        // Too few records to compare their parts: unless many repeat the
        // pattern, each must show a field of a real record.
        rival |= held < kRecordsRepeating && !EveryRecordShowsFields(stream, chosen);
      } else if (period <= 4) {
        rival |= LooksPeriodic(stream, chosen, period);
      }
    }
    if (rival) rivals.push_back(c);
  }
  if (rivals.size() > 1) {
    choice.refusal = "record length ambiguous: candidates " + Listed(rivals);
    choice.evidence.candidates = rivals;
    return choice;
  }
  choice.found = true;
  choice.length = chosen;
  return choice;
}

BlockSizeChoice InferBlockSize(std::vector<MemoValueRef> values, uint64_t file_size,
                               std::optional<uint32_t> given) {
  BlockSizeChoice choice;
  choice.evidence.method = given ? "given, tested on the memo pointers" : "memo pointers";
  // A value at block 0, or one that ends past the file even with blocks of
  // one byte, lies outside under any size: it is reset whatever the size,
  // and one such damaged pointer must not cost every other value.
  std::erase_if(values, [&](const MemoValueRef& v) {
    return v.first_block == 0 || v.length == 0 || uint64_t{v.first_block} + v.length > file_size;
  });
  std::vector<MemoValueRef> ends = values;
  std::erase_if(values, [](const MemoValueRef& v) { return !v.live; });
  // Records that point at the same value share it (a fault the fix mends):
  // it is one value, whose first holder wrote it.
  std::sort(values.begin(), values.end(), [](const MemoValueRef& a, const MemoValueRef& b) {
    return a.first_block != b.first_block ? a.first_block < b.first_block
           : a.length != b.length         ? a.length < b.length
                                          : a.order < b.order;
  });
  const size_t referenced = values.size();
  values.erase(std::unique(values.begin(), values.end(),
                           [](const MemoValueRef& a, const MemoValueRef& b) {
                             return a.first_block == b.first_block && a.length == b.length;
                           }),
               values.end());
  const bool shared = values.size() != referenced;
  choice.evidence.records_tested = values.size();
  if (values.empty()) {
    choice.refusal = "no memo values to infer the block size from";
    return choice;
  }
  std::sort(values.begin(), values.end(), [](const MemoValueRef& a, const MemoValueRef& b) {
    return a.first_block != b.first_block ? a.first_block < b.first_block : a.order < b.order;
  });
  std::vector<const MemoValueRef*> written;
  for (const MemoValueRef& v : values) written.push_back(&v);
  std::sort(written.begin(), written.end(),
            [](const MemoValueRef* a, const MemoValueRef* b) { return a->order < b->order; });

  uint64_t most = UINT32_MAX;
  for (const MemoValueRef& v : values)
    most = std::min(most, (file_size - v.length) / v.first_block);
  uint64_t least = std::max<uint64_t>(
      1, (kMemoHeaderBytesV0 + values.front().first_block - 1) / values.front().first_block);
  if (given) {
    if (*given < least || *given > most) {
      choice.refusal = "a memo value would lie in the header or past the end of the file";
      return choice;
    }
    least = *given;
    most = *given;
  }
  if (most < least) {
    choice.refusal = "no block size puts every memo value inside the file";
    return choice;
  }
  if (most - least >= kMaxBlockSizesTried) {
    choice.refusal = "memo block size ambiguous: any from " + std::to_string(least) + " to " +
                     std::to_string(most);
    return choice;
  }
  // Ranked by whether the file ends with a value, then by values that follow.
  std::vector<LengthCandidate> best;
  uint64_t best_score = 0;
  // The sizes under which the most values follow one another.
  std::vector<LengthCandidate> best_following;
  for (uint64_t size = least; size <= most; ++size) {
    const uint32_t block = static_cast<uint32_t>(size);
    bool overlap = false;
    for (size_t i = 1; i < values.size() && !overlap; ++i) {
      overlap = uint64_t{values[i - 1].first_block} + MemoBlockCount(values[i - 1].length, block) >
                values[i].first_block;
    }
    if (overlap) continue;
    bool ends_file = false;
    for (const MemoValueRef& v : ends) {
      const uint64_t start = MemoBlockOffset(v.first_block, block);
      ends_file |= start + v.length == file_size ||
                   start + uint64_t{MemoBlockCount(v.length, block)} * block == file_size;
    }
    uint64_t follows = 0;
    for (size_t i = 1; i < written.size(); ++i) {
      follows +=
          uint64_t{written[i - 1]->first_block} + MemoBlockCount(written[i - 1]->length, block) ==
                  written[i]->first_block
              ? 1
              : 0;
    }
    const uint64_t score = (ends_file ? uint64_t{1} << 40 : 0) + follows;
    if (best.empty() || score > best_score) {
      best.clear();
      best_score = score;
    }
    if (score == best_score) best.push_back({size, follows});
    if (best_following.empty() || follows > best_following.front().records_consistent) {
      best_following.clear();
    }
    if (best_following.empty() || follows == best_following.front().records_consistent) {
      best_following.push_back({size, follows});
    }
  }
  choice.evidence.candidates = best;
  if (best.empty()) {
    choice.refusal = "no block size keeps the memo values apart";
    return choice;
  }
  if (best.size() > 1) {
    choice.refusal = "memo block size ambiguous: candidates " + Listed(best);
    return choice;
  }
  // The value a shared pointer replaced lies in the file unreferenced, the
  // last one perhaps: where the file ends says little then, and no other
  // size may have more values follow one another.
  if (shared && !given &&
      (values.size() < kValuesPastShared ||
       best.front().records_consistent < kValuesFollowingPastShared ||
       best.front().records_consistent < best_following.front().records_consistent)) {
    choice.refusal =
        "memo block size ambiguous: too few values follow one another past a shared "
        "one; candidates " +
        Listed(best);
    return choice;
  }
  choice.found = true;
  choice.block_size = static_cast<uint32_t>(best.front().value);
  choice.version =
      MemoBlockOffset(values.front().first_block, choice.block_size) >= kMemoHeaderBytesV1 ? 1 : 0;
  return choice;
}

}  // namespace corvex
