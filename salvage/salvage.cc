#include "salvage/salvage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "crypt/password_verify.h"
#include "passes/memo_check.h"
#include "run/silent_front_end.h"
#include "salvage/salvage_log.h"
#include "salvage/salvage_writer.h"
#include "table/open_table.h"
#include "table/table_files.h"

namespace corvex {
namespace {

// The head of the table held in memory for the inference; records past it
// are judged one by one as they are copied.
constexpr uint64_t kWindowBytes = uint64_t{32} << 20;
constexpr uint64_t kCopyChunkBytes = uint64_t{1} << 20;
constexpr uint64_t kRecordsTestedForKeeping = 1024;
// Records per part of a longer length before a length's records, showing
// no pattern of parts, are taken for whole records.
constexpr uint64_t kRecordsForParts = 32;

// What the salvage settles about one table before writing it.
struct Plan {
  TableHeader source;  // as read, zero-filled past the end of a short file
  uint64_t size = 0;
  std::vector<uint8_t> window;

  bool keyed = false;
  bool crypt_from_template = false;
  TableCipher cipher{};
  TableCryptInfo crypt{};
  uint16_t clear_prefix = 0;

  uint16_t field_count = 0;
  bool fields_from_template = false;
  bool fields_enciphered = false;     // the field headers go out enciphered
  std::vector<uint8_t> head;          // bytes 400 .. FirstRecordOffset as they go out
  std::vector<uint8_t> plain_fields;  // field headers deciphered
  FieldLayout layout;
  uint32_t first_record = 0;
  uint32_t record_length = 0;
  uint32_t record_count = 0;
  bool rebuilt = false;  // the header is rebuilt, not only its count

  // The memo file.
  std::unique_ptr<File> memo;
  uint64_t memo_size = 0;
  MemoRoot memo_root;
  bool memo_root_kept = false;
  uint32_t block_size = 0;  // of the memo file as written; 0: not written

  // From the scan of every record.
  uint64_t max_autoinc = 0;
  uint64_t max_rowversion = 0;
  bool any_enciphered = false;
  uint64_t transaction_records = 0;
  std::vector<MemoValueRef> values;
};

std::string SystemReason(int error) { return std::strerror(error != 0 ? error : EIO); }

void AddValue(SalvageReport& report, const char* field, uint64_t value, ValueSource source,
              std::optional<Evidence> evidence = std::nullopt) {
  report.values.push_back({field, value, source, std::move(evidence)});
}

Evidence SingleEvidence(const char* method, uint64_t value, uint64_t tested) {
  return Evidence{method, {{value, tested}}, tested};
}

Status ReadAll(File& file, uint64_t position, uint8_t* out, uint64_t size) {
  return ReadFullyAt(file, position, out, size);
}

// Keys the cipher with the password when the source's marker (else the
// template's) verifies it.
void Key(SalvageContext& context, Plan& plan) {
  if (context.password.empty()) return;
  FillPasswordBuffer(context.password, plan.crypt.Password);
  plan.crypt.Encrypted = 1;
  if (VerifyKeptPassword(plan.source.PasswordMarker(), plan.crypt, plan.cipher)) {
    plan.keyed = true;
    return;
  }
  if (context.model != nullptr && context.model->header.IsEncrypted() &&
      VerifyKeptPassword(context.model->header.PasswordMarker(), plan.crypt, plan.cipher)) {
    plan.keyed = true;
    plan.crypt_from_template = true;
  }
}

const TableHeader& CryptHeader(const SalvageContext& context, const Plan& plan) {
  return plan.crypt_from_template ? context.model->header : plan.source;
}

std::vector<uint8_t> Deciphered(const uint8_t* bytes, uint16_t count, TableCipher& cipher) {
  std::vector<uint8_t> plain(bytes, bytes + uint64_t{count} * kFieldHeaderSize);
  CipherRun(69u * count, plain.data(), plain.data(), cipher,
            static_cast<int32_t>(uint64_t{count} * kFieldHeaderSize));
  return plain;
}

bool AllPlausible(const std::vector<uint8_t>& fields, uint16_t count) {
  return FieldHeaderRun(fields.data(), fields.size(), count) == count;
}

// The field headers: kept when they parse, else from the template.
bool SettleFieldHeaders(SalvageContext& context, Plan& plan, SalvageReport& report) {
  const uint64_t held =
      plan.window.size() > kFieldHeadersOffset ? plan.window.size() - kFieldHeadersOffset : 0;
  const uint8_t* region = plan.window.data() + kFieldHeadersOffset;
  const uint16_t stored = plan.source.FieldCount();
  const bool enciphered = plan.keyed && CryptHeader(context, plan).FieldHeadersEncrypted();
  bool found = false;
  if (enciphered) {
    const uint16_t count = plan.crypt_from_template ? context.model->header.FieldCount() : stored;
    if (count >= 1 && uint64_t{count} * kFieldHeaderSize <= held) {
      std::vector<uint8_t> plain = Deciphered(region, count, plan.cipher);
      if (AllPlausible(plain, count)) {
        plan.fields_enciphered = true;
        plan.field_count = count;
        plan.plain_fields = std::move(plain);
        found = true;
        AddValue(report, "FieldCount", count,
                 count == stored ? ValueSource::kKept : ValueSource::kTemplate);
      }
    }
  } else {
    const uint32_t run = FieldHeaderRun(region, held, UINT16_MAX);
    const bool stored_fits = stored >= 1 && stored <= run &&
                             (stored == run || plan.source.FirstRecordOffset() ==
                                                   kFieldHeadersOffset + stored * kFieldHeaderSize);
    if (stored_fits || run >= 1) {
      plan.field_count = stored_fits ? stored : static_cast<uint16_t>(run);
      plan.plain_fields.assign(region, region + uint64_t{plan.field_count} * kFieldHeaderSize);
      found = true;
      if (stored_fits) {
        AddValue(report, "FieldCount", stored, ValueSource::kKept);
      } else {
        AddValue(report, "FieldCount", run, ValueSource::kInferred,
                 SingleEvidence("run of field headers", run, run));
        plan.rebuilt = true;
      }
    }
  }
  if (!found) {
    if (context.model == nullptr) {
      report.reason =
          plan.source.HasSignature() || context.password.empty()
              ? "field headers lost; give --template"
              : "field headers lost or enciphered (password marker lost); give --template";
      return false;
    }
    const TableHeader& model = context.model->header;
    const uint16_t count = model.FieldCount();
    if (count == 0 || context.model->head.size() < uint64_t{count} * kFieldHeaderSize) {
      report.reason = "field headers lost, and the template has none";
      return false;
    }
    plan.field_count = count;
    plan.fields_from_template = true;
    plan.rebuilt = true;
    plan.head = context.model->head;
    plan.plain_fields.assign(plan.head.begin(),
                             plan.head.begin() + uint64_t{count} * kFieldHeaderSize);
    if (model.FieldHeadersEncrypted()) {
      if (!plan.keyed) {
        report.reason = "encrypted; give --password";
        return false;
      }
      plan.plain_fields = Deciphered(plan.head.data(), count, plan.cipher);
      plan.fields_enciphered = true;
    }
    AddValue(report, "FieldCount", count, ValueSource::kTemplate);
  }
  plan.layout = LayoutOf(plan.plain_fields.data(), plan.field_count);
  return true;
}

bool SizeRuleHolds(uint64_t first, uint64_t length, uint64_t count, uint64_t size) {
  return length != 0 && first + length * count == size;
}

void SettleFirstRecord(SalvageContext& context, Plan& plan, SalvageReport& report) {
  const uint32_t least = kFieldHeadersOffset + uint32_t{plan.field_count} * kFieldHeaderSize;
  const TableHeader& s = plan.source;
  if (plan.fields_from_template) {
    plan.first_record = kFieldHeadersOffset + static_cast<uint32_t>(context.model->head.size());
    AddValue(report, "FirstRecordOffset", plan.first_record, ValueSource::kTemplate);
    return;
  }
  const uint32_t stored = s.FirstRecordOffset();
  if (stored == least || (stored > least && stored <= plan.size &&
                          SizeRuleHolds(stored, s.RecordLength(), s.RecordCount(), plan.size))) {
    plan.first_record = stored;
    AddValue(report, "FirstRecordOffset", stored, ValueSource::kKept);
    return;
  }
  plan.first_record = least;
  plan.rebuilt = true;
  AddValue(report, "FirstRecordOffset", least, ValueSource::kInferred,
           SingleEvidence("end of the field headers", least, plan.field_count));
}

RecordStream StreamOf(const Plan& plan) {
  RecordStream stream;
  const uint64_t first = plan.first_record;
  stream.bytes = plan.window.data() + std::min<uint64_t>(first, plan.window.size());
  stream.held = plan.window.size() > first ? plan.window.size() - first : 0;
  stream.area = plan.size - first;
  stream.layout = &plan.layout;
  stream.memo.file_size = plan.memo ? plan.memo_size : 0;
  stream.memo.block_size = plan.memo_root_kept ? plan.memo_root.BlockSize() : 0;
  stream.cipher = plan.keyed ? &plan.cipher : nullptr;
  stream.clear_prefix = plan.clear_prefix;
  return stream;
}

// Reads the memo root; it is kept when its version and block size are ones a
// file can have and its next block lies past the header area.
void OpenMemo(SalvageContext& context, const SalvageFiles& files, Plan& plan) {
  if (files.memo_path.empty()) return;
  plan.memo = context.fs.Open(files.memo_path, OpenMode::kRead);
  if (!plan.memo) return;
  plan.memo_size = plan.memo->Seek(0, SeekFrom::kEnd).value_or(0);
  const uint64_t root = std::min<uint64_t>(plan.memo_size, 2 * kMemoRootSize);
  if (root > 0 && !ReadAll(*plan.memo, 0, plan.memo_root.data(), root)) {
    plan.memo.reset();
    return;
  }
  const MemoRoot& r = plan.memo_root;
  plan.memo_root_kept = plan.memo_size >= r.StoredSize() && r.IsKnownVersion() &&
                        r.BlockSize() != 0 && r.BlockSize() <= (1u << 24) &&
                        r.NextBlock() >= r.HeaderBytes() / r.BlockSize();
}

bool AllZero(const uint8_t* bytes, uint64_t size) {
  return std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
}

// A template is evidence to be tested, not trusted: its field headers must
// be the table's where those survive, fit what is left of them where they
// are lost, and leave no lost field headers to be read as records. (Its
// record length is tested on the records with the others.)
bool TemplateFits(SalvageContext& context, Plan& plan, SalvageReport& report) {
  if (context.model == nullptr) return true;
  const SalvageTemplate& model = *context.model;
  const TableHeader& s = plan.source;
  const auto unfit = [&](const std::string& why) {
    report.reason = "the template does not fit: " + why;
    return false;
  };
  const uint16_t count = model.header.FieldCount();
  if (!plan.fields_from_template) {
    if (count == 0 || model.head.size() < uint64_t{count} * kFieldHeaderSize) {
      return unfit("it has no field headers");
    }
    std::vector<uint8_t> theirs(model.head.begin(),
                                model.head.begin() + uint64_t{count} * kFieldHeaderSize);
    if (model.header.FieldHeadersEncrypted()) {
      if (!plan.keyed) return unfit("its field headers are enciphered and no password opens them");
      theirs = Deciphered(theirs.data(), count, plan.cipher);
    }
    if (count != plan.field_count) {
      return unfit("it has " + std::to_string(count) + " fields, the table " +
                   std::to_string(plan.field_count));
    }
    for (uint32_t k = 0; k < count; ++k) {
      const uint8_t* a = theirs.data() + uint64_t{k} * kFieldHeaderSize;
      const uint8_t* b = plan.plain_fields.data() + uint64_t{k} * kFieldHeaderSize;
      // Names and the bytes nobody interprets count too, a damaged byte
      // or two aside.
      uint64_t set = 0;
      uint64_t differing = 0;
      for (uint32_t i = 0; i < kFieldHeaderSize; ++i) {
        set += a[i] != 0 || b[i] != 0 ? 1 : 0;
        differing += a[i] != b[i] ? 1 : 0;
      }
      if (FieldType(a) != FieldType(b) || FieldOffset(a) != FieldOffset(b) || differing * 8 > set) {
        return unfit("its field " + std::to_string(k + 1) + " differs from the table's");
      }
    }
    return true;
  }
  if (plan.memo && plan.layout.memo_offsets.empty()) {
    return unfit("it has no memo field, but a memo file stands beside the table");
  }
  if (s.HasSignature() && (s.FieldCount() != count || s.FirstRecordOffset() != plan.first_record)) {
    return unfit("its field headers end at " + std::to_string(plan.first_record) +
                 ", the table's header says " + std::to_string(s.FirstRecordOffset()));
  }
  // What survives of the table's field headers must be the template's.
  const uint64_t end = std::min<uint64_t>(plan.first_record, plan.window.size());
  uint64_t surviving = 0;
  uint64_t differing = 0;
  for (uint64_t i = kFieldHeadersOffset; i < end; ++i) {
    if (plan.window[i] == 0) continue;
    ++surviving;
    differing += plan.window[i] != plan.head[i - kFieldHeadersOffset] ? 1 : 0;
  }
  if (differing * 8 > surviving) {
    return unfit("its field headers differ from what survives of the table's");
  }
  // Zeros where the template's field headers end and a whole field header
  // slot of zeros after them are lost field headers as likely as records.
  const uint64_t slot_end = uint64_t{plan.first_record} + kFieldHeaderSize;
  if (surviving == 0 && slot_end <= plan.window.size() &&
      AllZero(plan.window.data() + plan.first_record, kFieldHeaderSize)) {
    return unfit("zeros that may be lost field headers follow its field headers at " +
                 std::to_string(plan.first_record) + "; records are never read from there");
  }
  return true;
}

// The length that the stored RecordCount gives the record area, when the
// rest of the header stands (signature, FieldCount, FirstRecordOffset) and
// the records fit it: a second witness, independent of the stored length.
std::optional<uint32_t> CountedLength(const Plan& plan, const RecordStream& stream) {
  const TableHeader& s = plan.source;
  const uint32_t count = s.RecordCount();
  if (plan.fields_from_template || !s.HasSignature() || s.FieldCount() != plan.field_count ||
      s.FirstRecordOffset() != plan.first_record || count < 2 || stream.area % count != 0) {
    return std::nullopt;
  }
  const uint64_t length = stream.area / count;
  if (length < plan.layout.lower_bound || length > UINT32_MAX) return std::nullopt;
  const LengthTest test =
      TestRecordLength(stream, static_cast<uint32_t>(length), kRecordsTestedForKeeping);
  if (!test.consistent) return std::nullopt;
  return static_cast<uint32_t>(length);
}

// Whole records a length must give before they outweigh the length of a
// header that stands.
constexpr uint64_t kRecordsAgainstStored = 8;

// A length past the file and past any field offset is a wild value, not a
// record a cut went through.
constexpr uint64_t kLongestCutRecord = uint64_t{1} << 16;

// The header stands (signature, field headers, first record) and says the
// file is longer than it is: what a cut file looks like, which is no
// evidence against its stored length.
bool CutUnderStandingHeader(const Plan& plan, uint64_t area) {
  const TableHeader& s = plan.source;
  return !plan.fields_from_template && s.HasSignature() && s.FieldCount() == plan.field_count &&
         s.FirstRecordOffset() == plan.first_record &&
         s.RecordLength() >= plan.layout.lower_bound &&
         uint64_t{s.RecordLength()} * s.RecordCount() > area &&
         s.RecordLength() <= std::max<uint64_t>(area, kLongestCutRecord);
}

// True when enough records speak for `length` against the stored length:
// they line up better under it, or, a part of the stored length, the
// stored count gives it too (its parts were judged by then).
bool RecordsOverrule(const RecordStream& stream, uint32_t stored, uint32_t length,
                     std::optional<uint32_t> counted) {
  if (std::min(stream.held, stream.area) / length < kRecordsAgainstStored) return false;
  if (stored % length == 0) return counted == length;
  double reference = Similarity(stream, stored);
  if (reference < 0) {
    // No whole record of the stored length to compare: the records must
    // line up under `length` better than under its neighbours.
    reference = std::max(Similarity(stream, uint64_t{length} + 1),
                         length > 1 ? Similarity(stream, length - 1) : -1.0);
  }
  return Similarity(stream, length) >= reference + kSimilarityMargin;
}

// What the steps that settle the record length look at.
struct LengthInputs {
  const Plan& plan;
  RecordStream stream;
  uint32_t stored = 0;
  // The length the stored count gives, when the rest of the header stands.
  std::optional<uint32_t> counted;
  // The stored length stands under a header cut short: another length
  // replaces it only on the records' word.
  bool stands = false;
};

// What a step makes of the record length: the report's line for the length
// it takes, or its refusal, with the line of the evidence it was refused on
// when there is one.
struct LengthOutcome {
  std::optional<SalvagedValue> line;
  std::optional<std::string> refusal;
  bool rebuilds = false;  // the header is rebuilt on the length taken
};

LengthOutcome TakeLength(uint32_t length, ValueSource source, std::optional<Evidence> evidence,
                         bool rebuilds) {
  return {SalvagedValue{"RecordLength", length, source, std::move(evidence)}, std::nullopt,
          rebuilds};
}

LengthOutcome RefuseLength(std::string reason, ValueSource source, Evidence evidence) {
  return {SalvagedValue{"RecordLength", 0, source, std::move(evidence)}, std::move(reason)};
}

// A refusal of `length` where the stored length stands and the records do
// not overrule it.
std::optional<LengthOutcome> StandingRefusal(const LengthInputs& in, uint32_t length) {
  if (!in.stands || length == in.stored ||
      RecordsOverrule(in.stream, in.stored, length, in.counted)) {
    return std::nullopt;
  }
  const uint64_t area = in.stream.area;
  return RefuseLength("record length ambiguous: stored " + std::to_string(in.stored) +
                          ", candidates " + std::to_string(length),
                      ValueSource::kInferred,
                      Evidence{"stored length against the record stream",
                               {{in.stored, 0}, {length, area / length}},
                               area / length});
}

// The user's length is tested like any other: the fields must fit in it
// and the records held must look like records under it.
LengthOutcome GivenLength(const LengthInputs& in, uint32_t given) {
  const LengthTest test = TestRecordLength(in.stream, given, kRecordsTestedForKeeping);
  Evidence evidence{"given, tested on the records", {{given, test.agreeing}}, test.tested};
  std::string why;
  if (given < in.plan.layout.lower_bound) {
    why = "the fields end at byte " + std::to_string(in.plan.layout.lower_bound);
  } else if (test.tested != 0 && !test.consistent) {
    why = std::to_string(test.tested - test.agreeing) + " of " + std::to_string(test.tested) +
          " records tested do not look like records under it";
  } else if (test.tested == 0 && in.stream.area >= given) {
    why = "the records cannot be read";
  }
  if (!why.empty()) {
    return RefuseLength(
        "the given record length " + std::to_string(given) + " does not fit the records: " + why,
        ValueSource::kGiven, std::move(evidence));
  }
  return TakeLength(given, ValueSource::kGiven, std::move(evidence),
                    given != in.stored || in.plan.fields_from_template);
}

// The lengths that fit the records about as well as the stored one, the
// stored one first.
struct Rivals {
  std::vector<LengthCandidate> lengths;
  bool beaten = false;  // one fits more records than the stored length
  double alike = 0;     // how well the records line up under the stored length
};

Rivals RivalsOfStored(const LengthInputs& in, const LengthTest& test) {
  const uint32_t stored = in.stored;
  Rivals rivals{{{stored, test.agreeing}}, false, Similarity(in.stream, stored)};
  for (const LengthCandidate& c : FittingLengths(in.stream, in.plan.layout.lower_bound)) {
    if (c.value % stored == 0) continue;
    // Without a count that names it, a length the records do not prefer is
    // no rival to one that stands.
    if (in.stands && !in.counted &&
        !RecordsOverrule(in.stream, stored, static_cast<uint32_t>(c.value), in.counted)) {
      continue;
    }
    if (stored % c.value == 0) {
      // A divisor fits as many records of its own as the stored length has
      // parts: a rival unless its records are plainly parts.
      if (!LooksLikeParts(in.stream, static_cast<uint32_t>(c.value), stored)) {
        rivals.lengths.push_back(c);
      }
      continue;
    }
    // A length whose records do not line up as well fits the flag bytes by
    // chance.
    const double other = Similarity(in.stream, c.value);
    if (rivals.alike >= 0 && other >= 0 && other < rivals.alike - kSimilarityMargin) continue;
    rivals.beaten |= c.records_consistent > test.agreeing;
    if (c.records_consistent >= test.agreeing) rivals.lengths.push_back(c);
  }
  return rivals;
}

// The stored count settles it for a length that is no part of the stored
// one and whose records line up better: the stored length is the damaged
// value, not the file. A part of the stored length needs enough records to
// have shown that they are no parts of longer ones.
bool CountSettles(const LengthInputs& in, const Rivals& rivals) {
  if (!in.counted || *in.counted == in.stored ||
      std::none_of(rivals.lengths.begin(), rivals.lengths.end(),
                   [&](const LengthCandidate& c) { return c.value == *in.counted; })) {
    return false;
  }
  const uint32_t counted = *in.counted;
  if (in.stored % counted == 0) {
    return in.stored / counted <= 4 && std::min(in.stream.held, in.stream.area) / counted >=
                                           kRecordsForParts * (in.stored / counted);
  }
  return rivals.alike >= 0 && Similarity(in.stream, counted) >= rivals.alike + kSimilarityMargin;
}

LengthOutcome ByStoredCount(const LengthInputs& in) {
  const uint32_t counted = *in.counted;
  if (std::optional<LengthOutcome> refusal = StandingRefusal(in, counted)) return *refusal;
  return TakeLength(counted, ValueSource::kInferred,
                    SingleEvidence("stored RecordCount and the file size, tested on the records",
                                   counted, in.stream.area / counted),
                    true);
}

// The stored length kept, the stored count's length taken, or a refusal
// where other lengths fit as well; empty when the records alone must tell.
std::optional<LengthOutcome> StoredLengthVerdict(const LengthInputs& in) {
  const TableHeader& s = in.plan.source;
  const uint64_t area = in.stream.area;
  const LengthTest test = TestRecordLength(in.stream, in.stored, kRecordsTestedForKeeping);
  if (SizeRuleHolds(in.plan.first_record, in.stored, s.RecordCount(), in.plan.size) &&
      (area == 0 || s.HasSignature() || test.consistent)) {
    return TakeLength(in.stored, ValueSource::kKept, std::nullopt, false);
  }
  if (in.stored < in.plan.layout.lower_bound || in.stored > area || !test.consistent) {
    return std::nullopt;
  }
  // A count that disagrees with the size (a file cut short) leaves the
  // length standing while no other length that fits explains as many
  // records; one that explains as many makes it a guess.
  const Rivals rivals = RivalsOfStored(in, test);
  if (rivals.lengths.size() == 1 && !rivals.beaten) {
    return TakeLength(in.stored, ValueSource::kKept, std::nullopt, false);
  }
  if (CountSettles(in, rivals)) return ByStoredCount(in);
  if (rivals.beaten) return std::nullopt;
  std::string reason =
      "record length ambiguous: stored " + std::to_string(in.stored) + ", candidates";
  for (size_t i = 1; i < rivals.lengths.size() && i < 8; ++i) {
    reason += (i == 1 ? " " : ", ") + std::to_string(rivals.lengths[i].value);
  }
  return RefuseLength(
      std::move(reason), ValueSource::kInferred,
      Evidence{"stored length against the record stream", rivals.lengths, test.tested});
}

// The records alone may leave several lengths; the stored count picks one
// of them, and a count that names another length than the records' choice
// makes it a guess.
LengthChoice WithStoredCount(LengthChoice choice, uint32_t counted) {
  const bool among =
      std::any_of(choice.evidence.candidates.begin(), choice.evidence.candidates.end(),
                  [&](const LengthCandidate& c) { return c.value == counted; });
  if (!choice.found && among) {
    choice.found = true;
    choice.length = counted;
    choice.evidence.method = "record stream and the stored RecordCount";
  } else if (choice.found && choice.length != counted) {
    choice.found = false;
    choice.refusal = "record length ambiguous: the records give " + std::to_string(choice.length) +
                     ", the stored count " + std::to_string(counted);
  }
  return choice;
}

// The length the records give, or a template's.
LengthOutcome InferredLength(const LengthInputs& in, const SalvageContext& context) {
  std::optional<uint32_t> preferred;
  if (context.model != nullptr) preferred = context.model->header.RecordLength();
  LengthChoice choice = InferRecordLength(in.stream, in.plan.layout.lower_bound, preferred);
  if (!preferred && in.counted) choice = WithStoredCount(std::move(choice), *in.counted);
  if (!choice.found) {
    return RefuseLength(choice.refusal, ValueSource::kInferred, choice.evidence);
  }
  // One record filling the whole file is a weak answer: an intact header
  // that names another length (a file cut inside its only record) wins.
  if (!preferred && choice.length == in.stream.area && in.plan.source.HasSignature() &&
      in.stored != choice.length) {
    return {std::nullopt, "record length ambiguous: stored " + std::to_string(in.stored) +
                              ", the file holds one record of " + std::to_string(choice.length)};
  }
  if (!preferred) {
    if (std::optional<LengthOutcome> refusal = StandingRefusal(in, choice.length)) return *refusal;
  }
  return TakeLength(choice.length, preferred ? ValueSource::kTemplate : ValueSource::kInferred,
                    choice.evidence, true);
}

LengthOutcome ChooseRecordLength(const SalvageContext& context, const LengthInputs& in) {
  if (context.record_length) return GivenLength(in, *context.record_length);
  if (!in.plan.fields_from_template && in.stored != 0) {
    if (std::optional<LengthOutcome> verdict = StoredLengthVerdict(in)) return *verdict;
  }
  return InferredLength(in, context);
}

// The records the settled length makes of the record area.
bool CountRecords(Plan& plan, uint64_t area, SalvageReport& report) {
  const uint64_t whole = area / plan.record_length;
  if (whole > UINT32_MAX) {
    report.reason = "more records than a table can count";
    return false;
  }
  plan.record_count = static_cast<uint32_t>(whole);
  report.trailing_bytes = area % plan.record_length;
  report.records_found = plan.record_count + (report.trailing_bytes != 0 ? 1 : 0);
  if (plan.source.RecordCount() == plan.record_count && !plan.rebuilt) {
    AddValue(report, "RecordCount", plan.record_count, ValueSource::kKept);
  } else {
    AddValue(report, "RecordCount", plan.record_count, ValueSource::kInferred,
             SingleEvidence("file size", plan.record_count, plan.record_count));
  }
  return true;
}

bool SettleRecordLength(SalvageContext& context, Plan& plan, SalvageReport& report) {
  const RecordStream stream = StreamOf(plan);
  const uint32_t stored = plan.source.RecordLength();
  // A count of one fits any length, a file cut inside its only record too.
  LengthInputs in{plan, stream, stored, CountedLength(plan, stream)};
  if (CutUnderStandingHeader(plan, stream.area)) {
    const LengthTest test = TestRecordLength(stream, stored, kRecordsTestedForKeeping);
    in.stands = test.tested == 0 || test.consistent;
  }
  LengthOutcome outcome = ChooseRecordLength(context, in);
  if (outcome.refusal) {
    report.reason = std::move(*outcome.refusal);
    if (outcome.line) report.values.push_back(std::move(*outcome.line));
    return false;
  }
  plan.record_length = static_cast<uint32_t>(outcome.line->value);
  plan.rebuilt |= outcome.rebuilds;
  report.values.push_back(std::move(*outcome.line));
  return CountRecords(plan, stream.area, report);
}

bool SettleEncryption(SalvageContext& context, Plan& plan, SalvageReport& report);

// Reads every record once: the damaged ones are listed, the counters'
// largest values and the memo values gathered.
bool ScanRecords(SalvageContext& context, File& table, Plan& plan, SalvageReport& report) {
  RecordStream stream = StreamOf(plan);
  const uint32_t length = plan.record_length;
  const uint64_t per_chunk = std::max<uint64_t>(1, kCopyChunkBytes / length);
  std::vector<uint8_t> chunk;
  std::vector<uint8_t> scratch(length);
  for (uint64_t first = 0; first < plan.record_count; first += per_chunk) {
    if (context.front_end.Interrupted()) return false;
    const uint64_t count = std::min<uint64_t>(per_chunk, plan.record_count - first);
    chunk.resize(count * length);
    if (const Status read =
            ReadAll(table, plan.first_record + first * length, chunk.data(), chunk.size());
        !read.ok()) {
      report.reason = "cannot read the records: " + SystemReason(read.os_error());
      return false;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t number = static_cast<uint32_t>(first + i + 1);
      const uint8_t* record = chunk.data() + i * length;
      const RecordLook look = LookAtRecord(stream, record, length, number, scratch.data());
      if (!look.plausible) {
        if (report.damaged_records.size() < kListedRecordsMax) {
          report.damaged_records.push_back(number);
        }
        ++report.damaged_count;
      }
      plan.any_enciphered |= look.enciphered;
      plan.transaction_records += (record[0] & kRecordTransaction) != 0 ? 1 : 0;
      if (look.enciphered && !plan.keyed) continue;
      const uint8_t* body = look.enciphered ? scratch.data() : record;
      // The largest values come from every record, deleted ones too.
      if (plan.layout.autoinc && uint64_t{*plan.layout.autoinc} + 4 <= length) {
        plan.max_autoinc =
            std::max<uint64_t>(plan.max_autoinc, GetU32LE(body + *plan.layout.autoinc));
      }
      if (plan.layout.rowversion && uint64_t{*plan.layout.rowversion} + 8 <= length) {
        plan.max_rowversion =
            std::max(plan.max_rowversion, GetU64LE(body + *plan.layout.rowversion));
      }
      if (!plan.memo) continue;
      uint32_t field = 0;
      for (uint32_t offset : plan.layout.memo_offsets) {
        ++field;
        if (uint64_t{offset} + kMemoPointerSize > length) continue;
        const MemoPointer pointer = ReadMemoPointer(body + offset);
        if (pointer.length == 0) continue;
        plan.values.push_back(
            {pointer.first_block, pointer.length, (uint64_t{number} << 16) | field, look.live});
      }
    }
  }
  return true;
}

bool SettleEncryption(SalvageContext& context, Plan& plan, SalvageReport& report) {
  const bool encrypted =
      plan.any_enciphered || (plan.source.HasSignature() && plan.source.IsEncrypted());
  if (!encrypted || plan.keyed) return true;
  if (context.password.empty()) {
    report.reason = "encrypted; give --password";
  } else if (plan.source.HasSignature() && plan.source.IsEncrypted()) {
    report.reason = "wrong password";
  } else if (context.model == nullptr) {
    report.reason = "password marker lost; give --template";
  } else {
    report.reason = "wrong password (the template's marker does not verify it)";
  }
  return false;
}

void SettleCounters(const SalvageContext& context, Plan& plan, TableHeader& out,
                    SalvageReport& report) {
  // A destroyed header's counters come from the template where one is given.
  const TableHeader& stored_header =
      !plan.source.HasSignature() && context.model != nullptr ? context.model->header : plan.source;
  const uint32_t stored_autoinc = stored_header.NextAutoinc();
  const uint64_t stored_rowversion = stored_header.RowVersion();
  if (plan.layout.autoinc && stored_autoinc < plan.max_autoinc && plan.rebuilt) {
    // The largest value + 1, or the largest itself where that would wrap.
    const uint32_t next =
        static_cast<uint32_t>(std::min<uint64_t>(plan.max_autoinc + 1, UINT32_MAX));
    out.SetNextAutoinc(next);
    AddValue(report, "NextAutoinc", next, ValueSource::kInferred,
             SingleEvidence("largest autoincrement value + 1", next, plan.record_count));
  } else {
    out.SetNextAutoinc(stored_autoinc);
    AddValue(report, "NextAutoinc", stored_autoinc,
             &stored_header == &plan.source ? ValueSource::kKept : ValueSource::kTemplate);
    if (plan.layout.autoinc && stored_autoinc < plan.max_autoinc) {
      report.left_for_fix.push_back("NextAutoinc is below the largest autoincrement value");
    }
  }
  if (plan.layout.rowversion && stored_rowversion < plan.max_rowversion && plan.rebuilt) {
    out.SetRowVersion(plan.max_rowversion);
    AddValue(report, "RowVersion", plan.max_rowversion, ValueSource::kInferred,
             SingleEvidence("largest rowversion value", plan.max_rowversion, plan.record_count));
  } else {
    out.SetRowVersion(stored_rowversion);
    AddValue(report, "RowVersion", stored_rowversion,
             &stored_header == &plan.source ? ValueSource::kKept : ValueSource::kTemplate);
    if (plan.layout.rowversion && stored_rowversion < plan.max_rowversion) {
      report.left_for_fix.push_back("RowVersion is below the largest rowversion value");
    }
  }
  if (plan.transaction_records != 0) {
    report.left_for_fix.push_back(std::to_string(plan.transaction_records) +
                                  " records carry transaction bits");
  }
}

// Names what the memo check will find in the memo file as written: values
// outside its blocks (left where the root was kept; reset where it was
// rebuilt) and values that share blocks. Both are the fix pass's to mend.
void NameMemoFaults(const Plan& plan, SalvageReport& report) {
  const uint32_t block = plan.block_size;
  const uint32_t header_blocks = plan.memo_root.HeaderBytes() / block;
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  uint64_t outside = 0;
  for (const MemoValueRef& v : plan.values) {
    if (!v.live) continue;
    const uint64_t end = uint64_t{v.first_block} + MemoBlockCount(v.length, block);
    if (v.first_block < header_blocks || end > plan.memo_root.NextBlock()) {
      ++outside;
      continue;
    }
    spans.emplace_back(v.first_block, end);
  }
  std::sort(spans.begin(), spans.end());
  uint64_t shared = 0;
  for (size_t i = 1; i < spans.size(); ++i) shared += spans[i].first < spans[i - 1].second;
  if (outside != 0 && plan.memo_root_kept) {
    report.left_for_fix.push_back(std::to_string(outside) +
                                  " memo pointers lie outside the memo file's blocks");
  }
  if (shared != 0) {
    report.left_for_fix.push_back(std::to_string(shared) + " memo values share blocks");
  }
}

// A kept memo root brings its free list and extended chains along. The memo
// check of the new files names the faults it finds there (entries over used
// blocks or past the end, chains that loop or cannot be read), which the fix
// pass drops.
void NameFreeListFaults(SalvageContext& context, const SalvageFiles& files, Plan& plan,
                        SalvageReport& report) {
  LogState state;
  Reports reports;
  Log log{&state, nullptr, &reports};
  TableCryptInfo crypt = plan.crypt;
  crypt.Encrypted = plan.keyed ? 1 : 0;
  ZeroBuffer record_buffer;
  ZeroBuffer field_headers;
  OpenTable table(files.name, files.out_table,
                  TableResources{crypt, plan.cipher, log, record_buffer, field_headers});
  MemoFindings found;
  SilentFrontEnd quiet;
  const bool checked = table.Open(context.fs, OpenMode::kRead) && table.ReadHeader() &&
                       table.AllocateBuffers() && LoadFieldHeaders(table) == StepOutcome::kOk &&
                       MemoCheck(table, context.fs, quiet, MemoMode::kCheck,
                                 {.findings = &found}) != StepOutcome::kFailed;
  if (!checked) {
    report.left_for_fix.push_back("the memo file's free list could not be checked");
    return;
  }
  if (found.bad_free_entries != 0) {
    report.left_for_fix.push_back(std::to_string(found.bad_free_entries) +
                                  " memo free-list entries lie over used blocks or past the end");
  }
  if (found.broken_chains != 0) {
    report.left_for_fix.push_back(std::to_string(found.broken_chains) +
                                  " extended memo free-list chains loop or cannot be read");
  }
}

// The memo root as it goes out: kept, or rebuilt from the template's block
// size and version or from the pointers. False: the memo file is not
// written (the reason is in the report).
bool SettleMemoRoot(SalvageContext& context, Plan& plan, SalvageReport& report) {
  for (const MemoValueRef& v : plan.values) report.memo_values += v.live ? 1 : 0;
  const std::optional<uint32_t> given = context.block_size;
  if (plan.memo_root_kept) {
    if (given && *given != plan.memo_root.BlockSize()) {
      report.memo_reason = "the given block size " + std::to_string(*given) +
                           " is not the memo root's, " + std::to_string(plan.memo_root.BlockSize());
      report.values.push_back({"MemoBlockSize", 0, ValueSource::kGiven, std::nullopt});
      return false;
    }
    plan.block_size = plan.memo_root.BlockSize();
    NameMemoFaults(plan, report);
    return true;
  }
  uint32_t block = 0;
  uint16_t version = 0;
  if (given) {
    const BlockSizeChoice choice = InferBlockSize(plan.values, plan.memo_size, given);
    if (!choice.found) {
      report.memo_reason = "the given block size " + std::to_string(*given) +
                           " does not fit the memo values: " + choice.refusal;
      report.values.push_back({"MemoBlockSize", 0, ValueSource::kGiven, choice.evidence});
      return false;
    }
    block = choice.block_size;
    version = choice.version;
    AddValue(report, "MemoBlockSize", block, ValueSource::kGiven, choice.evidence);
  } else if (context.model != nullptr && context.model->has_memo_root &&
             context.model->memo_root.BlockSize() != 0 &&
             context.model->memo_root.IsKnownVersion()) {
    block = context.model->memo_root.BlockSize();
    version = context.model->memo_root.Version();
    AddValue(report, "MemoBlockSize", block, ValueSource::kTemplate);
  } else {
    const BlockSizeChoice choice = InferBlockSize(plan.values, plan.memo_size);
    if (!choice.found) {
      report.memo_reason = choice.refusal;
      if (choice.refusal.rfind("memo block size ambiguous", 0) == 0) {
        report.memo_reason += "; give --block-size";
      }
      report.values.push_back({"MemoBlockSize", 0, ValueSource::kInferred, choice.evidence});
      return false;
    }
    block = choice.block_size;
    version = choice.version;
    AddValue(report, "MemoBlockSize", block, ValueSource::kInferred, choice.evidence);
  }
  MemoRoot root;
  // The four bytes nobody interprets come from the template, else survive.
  const MemoRoot& spare = context.model != nullptr && context.model->has_memo_root
                              ? context.model->memo_root
                              : plan.memo_root;
  std::memcpy(root.data() + 12, spare.data() + 12, 4);
  root.SetVersion(version);
  root.SetBlockSize(block);
  const uint64_t blocks = (plan.memo_size + block - 1) / block;
  const uint64_t header_blocks = root.HeaderBytes() / block;
  root.SetNextBlock(
      static_cast<uint32_t>(std::min<uint64_t>(std::max(blocks, header_blocks), UINT32_MAX)));
  AddValue(report, "MemoVersion", version,
           !given && context.model != nullptr && context.model->has_memo_root
               ? ValueSource::kTemplate
               : ValueSource::kInferred);
  AddValue(report, "MemoNextBlock", root.NextBlock(), ValueSource::kInferred,
           SingleEvidence("memo file size", root.NextBlock(), 0));
  plan.memo_root = root;
  plan.block_size = block;
  NameMemoFaults(plan, report);
  return true;
}

// True when a live value cannot lie in the memo file as written.
bool ValueOutside(const Plan& plan, MemoPointer pointer) {
  if (plan.block_size == 0 || pointer.length == 0 || plan.memo_root_kept) return false;
  const uint32_t header_blocks = plan.memo_root.HeaderBytes() / plan.block_size;
  return pointer.first_block < header_blocks ||
         uint64_t{pointer.first_block} + MemoBlockCount(pointer.length, plan.block_size) >
             plan.memo_root.NextBlock();
}

TableHeader BuildHeader(SalvageContext& context, Plan& plan, SalvageReport& report) {
  TableHeader out = plan.rebuilt && context.model != nullptr ? context.model->header : plan.source;
  out.SetSignature();
  out.SetFieldCount(plan.field_count);
  out.SetFirstRecordOffset(plan.first_record);
  out.SetRecordLength(plan.record_length);
  out.SetRecordCount(plan.record_count);
  const bool encrypted =
      plan.keyed && (plan.any_enciphered || CryptHeader(context, plan).IsEncrypted());
  uint8_t flags = plan.source.TableFlags() & ~(kTableEncrypted | kTableFieldHeadersEncrypted);
  if (encrypted) {
    // Encrypted as the records and the marker say, the field headers as
    // they were found.
    const TableHeader& crypt = CryptHeader(context, plan);
    flags |= kTableEncrypted | (plan.fields_enciphered ? kTableFieldHeadersEncrypted : 0);
    std::memcpy(out.PasswordMarker(), crypt.PasswordMarker(), kPasswordMarkerSize);
    out.SetClearPrefixLength(crypt.ClearPrefixLength());
    const ValueSource source =
        plan.crypt_from_template ? ValueSource::kTemplate : ValueSource::kKept;
    if (flags == plan.source.TableFlags()) {
      AddValue(report, "TableFlags", flags, ValueSource::kKept);
    } else {
      AddValue(report, "TableFlags", flags, ValueSource::kInferred,
               SingleEvidence("records marked enciphered, marker verified", flags, 0));
    }
    AddValue(report, "ClearPrefixLength", crypt.ClearPrefixLength(), source);
    AddValue(report, "PasswordMarker", 1, source);
  }
  out.SetTableFlags(flags);
  SettleCounters(context, plan, out, report);
  return out;
}

// What a copy stopped by an interrupt gives; the caller tells the user of
// the interrupt, not of this.
Status Interrupted() { return Status::Error(Status::Code::kIoError, "copy", "interrupted"); }

Status CopyBytes(File& from, uint64_t position, uint64_t size, PendingFile& to,
                 SalvageContext& context) {
  std::vector<uint8_t> buffer(std::min<uint64_t>(size, kCopyChunkBytes));
  while (size > 0) {
    if (context.front_end.Interrupted()) return Interrupted();
    const uint64_t n = std::min<uint64_t>(size, buffer.size());
    if (Status read = ReadAll(from, position, buffer.data(), n); !read.ok()) return read;
    if (Status put = to.Write(buffer.data(), n); !put.ok()) return put;
    position += n;
    size -= n;
  }
  return Status::Ok();
}

// The records, each written as read except a memo pointer reset.
Status CopyRecords(SalvageContext& context, File& table, Plan& plan, PendingFile& out,
                   SalvageReport& report) {
  const uint32_t length = plan.record_length;
  const uint64_t per_chunk = std::max<uint64_t>(1, kCopyChunkBytes / length);
  std::vector<uint8_t> chunk;
  const bool resetting = plan.block_size != 0 && !plan.memo_root_kept;
  for (uint64_t first = 0; first < plan.record_count; first += per_chunk) {
    if (context.front_end.Interrupted()) return Interrupted();
    const uint64_t count = std::min<uint64_t>(per_chunk, plan.record_count - first);
    chunk.resize(count * length);
    if (Status read =
            ReadAll(table, plan.first_record + first * length, chunk.data(), chunk.size());
        !read.ok()) {
      return read;
    }
    for (uint64_t i = 0; resetting && i < count; ++i) {
      uint8_t* record = chunk.data() + i * length;
      if ((record[0] & kRecordDeleted) != 0) continue;
      const uint32_t number = static_cast<uint32_t>(first + i + 1);
      const bool enciphered = (record[0] & kRecordEncrypted) != 0;
      const uint64_t clear = uint64_t{1} + plan.clear_prefix;
      const CipherUnit unit{number, record + clear, record + clear,
                            static_cast<int32_t>(static_cast<uint16_t>(length - clear))};
      const bool apply = enciphered && clear < length;
      if (apply) CipherRunUnits(plan.cipher, &unit, 1);
      for (uint32_t offset : plan.layout.memo_offsets) {
        if (uint64_t{offset} + kMemoPointerSize > length) continue;
        if (!ValueOutside(plan, ReadMemoPointer(record + offset))) continue;
        WriteMemoPointer(record + offset, MemoPointer{});
        if (report.reset_values.size() < kListedRecordsMax) {
          report.reset_values.push_back({number, offset});
        }
        ++report.reset_count;
      }
      if (apply) CipherRunUnits(plan.cipher, &unit, 1);
    }
    if (Status put = out.Write(chunk.data(), chunk.size()); !put.ok()) return put;
  }
  report.records_written = plan.record_count;
  return Status::Ok();
}

}  // namespace

const char* ValueSourceName(ValueSource source) {
  switch (source) {
    case ValueSource::kKept:
      return "kept";
    case ValueSource::kInferred:
      return "inferred";
    case ValueSource::kTemplate:
      return "template";
    case ValueSource::kGiven:
      return "given";
  }
  return "kept";
}

bool ReadSalvageTemplate(FileSystem& fs, const std::string& path, SalvageTemplate* out,
                         std::string* error) {
  Result<std::unique_ptr<File>> file = fs.Open(path, OpenMode::kRead);
  if (!file) {
    *error = "cannot open the template " + path + ": " + SystemReason(file.status().os_error());
    return false;
  }
  const Result<uint64_t> size = file->Seek(0, SeekFrom::kEnd);
  if (!size.ok() || *size < kTableHeaderSize ||
      !ReadAll(*file, 0, out->header.data(), kTableHeaderSize) || !out->header.HasSignature()) {
    *error = "the template " + path + " is not a table";
    return false;
  }
  const uint32_t first = out->header.FirstRecordOffset();
  const uint64_t fields = uint64_t{out->header.FieldCount()} * kFieldHeaderSize;
  if (first < kFieldHeadersOffset + fields || first > *size) {
    *error = "the template " + path + " has no readable field headers";
    return false;
  }
  out->head.resize(first - kFieldHeadersOffset);
  if (const Status read = ReadAll(*file, kFieldHeadersOffset, out->head.data(), out->head.size());
      !read.ok()) {
    *error = "cannot read the template " + path + ": " + SystemReason(read.os_error());
    return false;
  }
  std::unique_ptr<File> memo = fs.Open(MemoPathFor(path), OpenMode::kRead);
  if (memo) {
    out->has_memo_root = ReadAll(*memo, 0, out->memo_root.data(), kMemoRootSize) &&
                         out->memo_root.IsKnownVersion() && out->memo_root.BlockSize() != 0;
  }
  return true;
}

namespace {

SalvageReport Salvage(SalvageContext& context, const SalvageFiles& files) {
  SalvageReport report;
  Plan plan;
  Result<std::unique_ptr<File>> table = context.fs.Open(files.table_path, OpenMode::kRead);
  if (!table) {
    report.reason = "cannot be opened: " + SystemReason(table.status().os_error());
    return report;
  }
  const Result<uint64_t> size = table->Seek(0, SeekFrom::kEnd);
  if (!size.ok()) {
    report.reason = "cannot be read: " + SystemReason(size.status().os_error());
    return report;
  }
  plan.size = *size;
  if (plan.size < kTableHeaderSize) {
    report.reason = "shorter than a table header";
    return report;
  }
  plan.window.resize(std::min(plan.size, kWindowBytes));
  if (const Status read = ReadAll(*table, 0, plan.window.data(), plan.window.size()); !read.ok()) {
    report.reason = "cannot be read: " + SystemReason(read.os_error());
    return report;
  }
  std::memcpy(plan.source.data(), plan.window.data(), kTableHeaderSize);
  plan.rebuilt = !plan.source.HasSignature();

  Key(context, plan);
  // An intact header that says encrypted needs the key before anything.
  if (!plan.keyed && plan.source.HasSignature() && plan.source.IsEncrypted() &&
      !SettleEncryption(context, plan, report)) {
    return report;
  }
  if (plan.keyed) plan.clear_prefix = CryptHeader(context, plan).ClearPrefixLength();
  if (!SettleFieldHeaders(context, plan, report)) return report;
  SettleFirstRecord(context, plan, report);
  if (plan.first_record > plan.size) {
    report.reason = "the file ends inside its field headers";
    return report;
  }
  OpenMemo(context, files, plan);
  if (!TemplateFits(context, plan, report)) return report;
  // A first record marked enciphered that cannot be deciphered leaves no
  // evidence to infer from: the key is the first thing missing.
  if (!plan.keyed && plan.first_record < plan.window.size() &&
      (plan.window[plan.first_record] & ~kPlausibleRecordFlags) == 0 &&
      (plan.window[plan.first_record] & kRecordEncrypted) != 0) {
    plan.any_enciphered = true;
    if (!SettleEncryption(context, plan, report)) return report;
  }
  if (!SettleRecordLength(context, plan, report)) {
    if (report.reason.rfind("record length ambiguous", 0) == 0) {
      report.reason += "; give --record-length";
    }
    return report;
  }
  if (!ScanRecords(context, *table, plan, report)) {
    if (report.reason.empty()) report.outcome = SalvageOutcome::kInterrupted;
    return report;
  }
  if (!SettleEncryption(context, plan, report)) return report;
  // Past the records held for the inference, a length that was wrong shows
  // as a mass of damaged records.
  if (plan.rebuilt && report.damaged_count * 8 > plan.record_count) {
    report.reason = std::to_string(report.damaged_count) + " of " +
                    std::to_string(plan.record_count) + " records do not fit the record length " +
                    std::to_string(plan.record_length);
    return report;
  }
  const bool memo_out = plan.memo && SettleMemoRoot(context, plan, report);
  const TableHeader header = BuildHeader(context, plan, report);
  if (plan.head.empty()) {
    plan.head.assign(
        plan.window.begin() + kFieldHeadersOffset,
        plan.window.begin() + std::min<uint64_t>(plan.first_record, plan.window.size()));
  }

  PendingFile memo_file(context.fs, files.out_memo);
  PendingFile table_file(context.fs, files.out_table);
  Status started = memo_out ? memo_file.Start() : Status::Ok();
  if (started.ok()) started = table_file.Start();
  if (!started.ok()) {
    report.reason = started.message();
    return report;
  }
  Status written = table_file.Write(header.data(), kTableHeaderSize);
  if (written.ok()) {
    written = plan.head.size() + kFieldHeadersOffset == plan.first_record
                  ? table_file.Write(plan.head.data(), plan.head.size())
                  : CopyBytes(*table, kFieldHeadersOffset, plan.first_record - kFieldHeadersOffset,
                              table_file, context);
  }
  if (written.ok()) written = CopyRecords(context, *table, plan, table_file, report);
  if (written.ok() && memo_out) {
    if (plan.memo_root_kept) {
      written = CopyBytes(*plan.memo, 0, plan.memo_size, memo_file, context);
    } else {
      const uint64_t root = std::min<uint64_t>(plan.memo_root.StoredSize(), plan.memo_size);
      written = memo_file.Write(plan.memo_root.data(), plan.memo_root.StoredSize());
      if (written.ok()) {
        written = CopyBytes(*plan.memo, root, plan.memo_size - root, memo_file, context);
      }
    }
  }
  if (context.front_end.Interrupted()) {
    report.outcome = SalvageOutcome::kInterrupted;
    return report;
  }
  if (!written.ok()) {
    report.reason = "cannot write the new files: " + SystemReason(written.os_error());
    return report;
  }
  Status finished = memo_out ? memo_file.Finish() : Status::Ok();
  if (finished.ok()) finished = table_file.Finish();
  if (finished.ok()) {
    finished = CommitSalvage(context.fs, memo_out ? &memo_file : nullptr, table_file);
  }
  if (!finished.ok()) {
    report.reason = finished.message();
    return report;
  }
  report.memo_written = memo_out;
  if (plan.memo && !memo_out && report.memo_reason.empty()) {
    report.memo_reason = "not written";
  }
  if (!plan.memo && !files.memo_path.empty()) report.memo_reason = "cannot be opened";
  if (report.memo_written && plan.memo_root_kept) NameFreeListFaults(context, files, plan, report);
  report.identity = !plan.rebuilt && report.trailing_bytes == 0 && report.reset_count == 0 &&
                    std::memcmp(header.data(), plan.source.data(), kTableHeaderSize) == 0 &&
                    (!plan.memo || plan.memo_root_kept);
  report.outcome = SalvageOutcome::kSalvaged;
  return report;
}

}  // namespace

SalvageReport SalvageTable(SalvageContext& context, const SalvageFiles& files) {
  SalvageReport report = Salvage(context, files);
  LogState unlogged;
  Log none{&unlogged, nullptr, nullptr};
  LogSalvage(context.log != nullptr ? *context.log : none, files.table_path, files.name, &report);
  return report;
}

}  // namespace corvex
