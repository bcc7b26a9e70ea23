// The undo: reads the whole journal, works out what each file held before
// the fix, and only when that is known to be right puts the old bytes back.
//
// What a file held is a view of it: the file on disk under the old bytes of
// every record, the earliest record's on top, which refer into the journal
// rather than being copied, so neither the files nor the journal need to fit
// in memory. The view does not depend on how much of the fix, or of an
// earlier undo, reached the disk: a byte the fix never changed is on disk
// as it was, and a byte it changed is under the old bytes of the first
// record that changed it. A journal of version 2 names the length and CRC
// of each whole file before the fix, and the view must match them. Version
// 1 journals have no such check; their records are replayed backwards and
// each range must hold what the fix wrote or what it found.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "platform/environment.h"
#include "safety/undo_journal.h"
#include "safety/undo_journal_format.h"

namespace corvex {
namespace {

using journal::RecordType;

constexpr uint64_t kPiece = uint64_t{1} << 20;
constexpr uint64_t kLongestPath = 1 << 16;

struct Record {
  RecordType type;
  uint32_t file;
  uint64_t a = 0;  // kFile: device; kWrite: offset; kLength: new length
  uint64_t b = 0;  // kFile: inode; kWrite: size
  uint64_t old_length = 0;
  uint32_t crc = 0;      // kWrite: of the new bytes
  uint32_t crc_old = 0;  // kWrite: of the range before
  uint64_t data = 0;     // where the old bytes, the runs or the path lie in the journal
  uint64_t count = 0;    // how many bytes
  // kWrite: where its runs lie in the runs kept in memory, or kNotKept.
  uint64_t kept = kNotKept;
  static constexpr uint64_t kNotKept = UINT64_MAX;
};

// The changed runs of write records, kept in memory as the journal is read
// up to this many bytes: laid over the files in an order of their own, each
// would otherwise cost a read of the journal's buffer elsewhere. Past it,
// they are read from the journal where they lie.
constexpr uint64_t kKeptRunBytes = uint64_t{64} << 20;

// A whole frame as read back: where it starts, the size of its body, and
// the first bytes of the body, which hold the fixed fields of its record.
struct FrameRead {
  uint64_t at = 0;
  uint64_t body = 0;
  uint8_t fixed[journal::kWriteFixed] = {};
  size_t fixed_size = 0;
  uint64_t Extent() const { return journal::kFrameHead + body + journal::kFrameTail; }
};

class JournalReader {
 public:
  JournalReader(File& journal, uint64_t size, uint32_t version, std::vector<uint8_t>* kept)
      : journal_(journal), size_(size), version_(version), kept_(*kept) {}

  // Reads every record after the header. False when the journal is damaged
  // before its last record, with the reason. `*ended`: the journal closes
  // with the end record of a fix that ran to its end.
  bool ReadAll(std::vector<Record>* records, std::vector<Record>* files,
               std::vector<std::string>* paths, bool* ended, std::string* why);

 private:
  // Reads the frame at `at` into `frame`; false unless it is whole and its
  // CRC holds.
  bool WholeFrame(uint64_t at, FrameRead* frame);
  // Whether a whole frame that `wanted` accepts starts anywhere after `at`.
  bool FrameAfter(uint64_t at, bool (*wanted)(const FrameRead& frame, size_t named), size_t named);
  bool Parse(const FrameRead& frame, Record* r, std::vector<std::string>* paths);

  File& journal_;
  const uint64_t size_;
  const uint32_t version_;
  std::vector<uint8_t>& kept_;
};

bool JournalReader::WholeFrame(uint64_t at, FrameRead* frame) {
  uint8_t head[journal::kFrameHead];
  if (size_ - at < journal::kFrameHead + journal::kFrameTail ||
      !ReadFullyAt(journal_, at, head, sizeof head) ||
      std::memcmp(head, journal::kMarker, sizeof journal::kMarker) != 0) {
    return false;
  }
  const uint64_t body = GetU64LE(head + 4);
  if (body > size_ - at - journal::kFrameHead - journal::kFrameTail) return false;
  frame->at = at;
  frame->body = body;
  uint32_t crc = journal::Crc32c(0, head, sizeof head);
  std::vector<uint8_t> piece(std::min(body, kPiece));
  frame->fixed_size = static_cast<size_t>(std::min<uint64_t>(body, journal::kWriteFixed));
  for (uint64_t done = 0; done < body;) {
    const uint64_t take = std::min(body - done, kPiece);
    if (!ReadFullyAt(journal_, at + journal::kFrameHead + done, piece.data(), take)) return false;
    if (done == 0) std::memcpy(frame->fixed, piece.data(), frame->fixed_size);
    crc = journal::Crc32c(crc, piece.data(), take);
    done += take;
  }
  uint8_t tail[journal::kFrameTail];
  return ReadFullyAt(journal_, at + journal::kFrameHead + body, tail, sizeof tail) &&
         GetU32LE(tail) == crc;
}

bool JournalReader::FrameAfter(uint64_t at, bool (*wanted)(const FrameRead& frame, size_t named),
                               size_t named) {
  std::vector<uint8_t> piece(kPiece + sizeof journal::kMarker);
  FrameRead frame;
  for (uint64_t from = at + 1; from < size_; from += kPiece) {
    const uint64_t take = std::min<uint64_t>(size_ - from, piece.size());
    if (!ReadFullyAt(journal_, from, piece.data(), take)) return false;
    for (uint64_t k = 0; k + sizeof journal::kMarker <= take && k < kPiece; ++k) {
      if (std::memcmp(piece.data() + k, journal::kMarker, sizeof journal::kMarker) == 0 &&
          WholeFrame(from + k, &frame) && wanted(frame, named)) {
        return true;
      }
    }
  }
  return false;
}

bool JournalReader::Parse(const FrameRead& frame, Record* r, std::vector<std::string>* paths) {
  const uint8_t* fixed = frame.fixed;
  const uint64_t body = frame.body;
  if (frame.fixed_size < 5) return false;
  r->type = static_cast<RecordType>(fixed[0]);
  r->file = GetU32LE(fixed + 1);
  r->data = frame.at + journal::kFrameHead;
  switch (r->type) {
    case RecordType::kFile: {
      const size_t fixed_fields = version_ == journal::kVersionWithoutFileCheck
                                      ? journal::kFileFixedVersion1
                                      : journal::kFileFixed;
      if (body < fixed_fields || r->file != paths->size() || body - fixed_fields > kLongestPath) {
        return false;
      }
      r->a = GetU64LE(fixed + 5);
      r->b = GetU64LE(fixed + 13);
      r->old_length = GetU64LE(fixed + 21);
      if (fixed_fields == journal::kFileFixed) r->crc = GetU32LE(fixed + 29);
      r->data += fixed_fields;
      r->count = body - fixed_fields;
      std::string path(r->count, '\0');
      if (!ReadFullyAt(journal_, r->data, reinterpret_cast<uint8_t*>(path.data()), r->count)) {
        return false;
      }
      paths->push_back(std::move(path));
      return true;
    }
    case RecordType::kWrite: {
      if (body < journal::kWriteFixed || r->file >= paths->size()) return false;
      r->a = GetU64LE(fixed + 5);
      r->b = GetU64LE(fixed + 13);
      r->old_length = GetU64LE(fixed + 21);
      r->crc = GetU32LE(fixed + 29);
      r->crc_old = GetU32LE(fixed + 33);
      r->data += journal::kWriteFixed;
      r->count = body - journal::kWriteFixed;
      if (r->a + r->b < r->a) return false;
      // Every run must lie within the bytes the write replaced.
      std::vector<uint8_t> runs(r->count);
      if (!ReadFullyAt(journal_, r->data, runs.data(), r->count)) return false;
      const uint8_t* at_run = runs.data();
      uint64_t next = 0;
      journal::Run run;
      while (at_run < runs.data() + runs.size()) {
        if (!journal::NextRun(&at_run, runs.data() + runs.size(), &next, &run)) return false;
      }
      if (!runs.empty() && kept_.size() + runs.size() <= kKeptRunBytes) {
        r->kept = kept_.size();
        kept_.insert(kept_.end(), runs.begin(), runs.end());
      }
      return next <= journal::OldBytesOfWrite(r->a, r->b, r->old_length);
    }
    case RecordType::kEnd:
      // Its file number counts the files named before it.
      return version_ > journal::kVersionWithoutEnd && body == journal::kEndFixed &&
             r->file == paths->size();
    case RecordType::kLength:
      if (body < journal::kLengthFixed || r->file >= paths->size()) return false;
      r->a = GetU64LE(fixed + 5);
      r->old_length = GetU64LE(fixed + 13);
      r->data += journal::kLengthFixed;
      r->count = body - journal::kLengthFixed;
      return r->count == (r->a < r->old_length ? r->old_length - r->a : 0);
  }
  return false;
}

// Any whole frame.
bool AnyFrame(const FrameRead&, size_t) { return true; }

// A frame that names a file, or changes one not named among the first
// `named`, or ends the journal (appended alone, after a sync).
bool NamesOrChangesAnotherFile(const FrameRead& frame, size_t named) {
  const auto type = static_cast<RecordType>(frame.fixed[0]);
  return frame.fixed_size < 5 || type == RecordType::kFile || type == RecordType::kEnd ||
         GetU32LE(frame.fixed + 1) >= named;
}

bool JournalReader::ReadAll(std::vector<Record>* records, std::vector<Record>* files,
                            std::vector<std::string>* paths, bool* ended, std::string* why) {
  FrameRead frame;
  *ended = false;
  for (uint64_t at = journal::kHeaderSize; at < size_;) {
    if (*ended) {
      *why = "the undo file holds bytes after its end record, at byte " + std::to_string(at);
      return false;
    }
    if (!WholeFrame(at, &frame)) {
      // A fix stopped while appending leaves a short or broken last record,
      // whose change was never made.
      if (!FrameAfter(at, AnyFrame, 0)) return true;
      // A power cut keeps any part of what was appended since the journal's
      // last sync: whole records after a broken one, none of whose changes
      // were made (they are made only once their records are synced). The
      // journal then ends at the broken record. Each file is named in a sync
      // of its own before its first change, so what follows changes only
      // files named before; and the whole-file check refuses the undo if a
      // record past the end did change a file, as damage within records
      // already synced would have.
      if (version_ != journal::kVersionWithoutFileCheck &&
          !FrameAfter(at, NamesOrChangesAnotherFile, paths->size())) {
        return true;
      }
      *why = "the undo file is damaged at byte " + std::to_string(at) + ", before its last record";
      return false;
    }
    Record r{};
    if (!Parse(frame, &r, paths)) {
      *why = "the undo file holds a record it cannot use at byte " + std::to_string(at);
      return false;
    }
    if (r.type == RecordType::kEnd) {
      *ended = true;
    } else {
      (r.type == RecordType::kFile ? files : records)->push_back(r);
    }
    at += frame.Extent();
  }
  return true;
}

// A file as the backward replay has it so far: the disk's bytes (those the
// replay cut off read as zeros), and over them the old bytes of each record
// stepped back over, as patches that refer into the journal. A later patch
// (an earlier record) lies over an earlier one; a write's patch holds only
// the runs it changed, the rest of its range being the same before and after.
class View {
 public:
  View(File& disk, File& journal, uint64_t length)
      : disk_(disk), journal_(journal), disk_length_(length), length_(length), cut_(length) {}

  uint64_t length() const { return length_; }

  bool Read(uint64_t at, uint8_t* out, uint64_t size) const;
  // Whether [at, at + size) holds the journal's bytes at `data`.
  bool Holds(uint64_t at, uint64_t size, uint64_t data, bool* same) const;
  bool Crc(uint64_t at, uint64_t size, uint32_t* crc) const;
  // Sets `*differs` when a byte of [at, at + size) of `disk` is neither
  // what the view holds there nor what the last of `cuts` (length records,
  // in journal order) cut off there: what an undo stopped part way, or a
  // fix stopped before that cut, leaves.
  bool SameOnDisk(uint64_t at, uint64_t size, File& disk, const std::vector<const Record*>& cuts,
                  bool* differs) const;

  void Resize(uint64_t length) {
    if (length < length_) {
      while (!shrinks_.empty() && shrinks_.back().length >= length) shrinks_.pop_back();
      shrinks_.push_back(Shrink{patches_.size(), length});
      cut_ = std::min(cut_, length);
    }
    length_ = length;
  }
  // The write's changed runs, at `data` in the journal (and at `kept` in
  // memory, unless null), over [at, at + size).
  void PutRuns(uint64_t at, uint64_t size, uint64_t data, uint64_t data_size, const uint8_t* kept) {
    Put(Patch{at, at + size, data, data_size, true, kept});
  }
  // Bytes kept whole at `data`.
  void PutBytes(uint64_t at, uint64_t size, uint64_t data) {
    Put(Patch{at, at + size, data, size, false, nullptr});
  }

  // Makes the file's bytes what the view holds (with `write`), or only
  // tells whether that would change them; its length is left. False on a
  // failed read or write.
  bool ApplyBytes(bool write, bool* changed);
  // Then the length (with `write`), or whether that would change.
  bool ApplyLength(bool write, bool* changed);

 private:
  struct Patch {
    uint64_t start;
    uint64_t end;
    uint64_t data;  // in the journal
    uint64_t data_size;
    bool runs;
    const uint8_t* kept;  // the runs in memory, or null
  };
  // A cut of the view to `length` while `patches` patches were in it: the
  // ones before are cut too. Kept with lengths rising, so the first after
  // a patch is the shortest it was cut to.
  struct Shrink {
    size_t patches;
    uint64_t length;
  };

  void Put(const Patch& patch) {
    if (patch.start == patch.end) return;
    by_class_[std::bit_width(patch.end - patch.start - 1)].emplace(patch.start, patches_.size());
    patches_.push_back(patch);
  }
  uint64_t EndOf(size_t k) const {
    const auto cut = std::upper_bound(shrinks_.begin(), shrinks_.end(), k,
                                      [](size_t n, const Shrink& s) { return n < s.patches; });
    return cut == shrinks_.end() ? patches_[k].end : std::min(patches_[k].end, cut->length);
  }
  bool Lay(size_t k, uint64_t at, uint8_t* out, uint64_t size) const;
  // Makes [at, at + size) of the disk hold `bytes`, writing only on a
  // difference.
  bool Settle(uint64_t at, const uint8_t* bytes, uint64_t size, bool write, bool* changed);

  File& disk_;
  File& journal_;
  uint64_t disk_length_;
  uint64_t length_;
  uint64_t cut_;                // disk bytes from here on were cut off in the view
  std::vector<Patch> patches_;  // in the order put
  // The patches by start, apart by length (class c: up to 2^c bytes), so
  // that finding those over a range looks back from its start only as far
  // as a patch of each class reaches: a lookup costs the patches it finds
  // and a few more, never every patch within a fixed distance.
  std::array<std::multimap<uint64_t, size_t>, 65> by_class_;
  std::vector<Shrink> shrinks_;
};

bool View::Lay(size_t k, uint64_t at, uint8_t* out, uint64_t size) const {
  const Patch& p = patches_[k];
  const uint64_t from = std::max(p.start, at);
  const uint64_t to = std::min({EndOf(k), at + size});
  if (from >= to || (p.runs && p.data_size == 0)) return true;
  if (!p.runs)
    return ReadFullyAt(journal_, p.data + (from - p.start), out + (from - at), to - from).ok();
  std::vector<uint8_t> read;
  const uint8_t* runs = p.kept;
  if (runs == nullptr) {
    read.resize(p.data_size);
    if (!ReadFullyAt(journal_, p.data, read.data(), read.size())) return false;
    runs = read.data();
  }
  const uint8_t* next_run = runs;
  uint64_t next = 0;
  journal::Run run;
  while (next_run < runs + p.data_size &&
         journal::NextRun(&next_run, runs + p.data_size, &next, &run)) {
    const uint64_t run_from = std::max(from, p.start + run.offset);
    const uint64_t run_to = std::min(to, p.start + run.offset + run.size);
    if (run_from < run_to) {
      std::memcpy(out + (run_from - at), run.old + (run_from - p.start - run.offset),
                  run_to - run_from);
    }
  }
  return true;
}

bool View::Read(uint64_t at, uint8_t* out, uint64_t size) const {
  const uint64_t on_disk = std::min(cut_, disk_length_);
  const uint64_t from_disk = at < on_disk ? std::min(size, on_disk - at) : 0;
  if (from_disk > 0 && !ReadFullyAt(disk_, at, out, from_disk)) return false;
  std::memset(out + from_disk, 0, size - from_disk);
  std::vector<size_t> over;
  for (size_t c = 0; c < by_class_.size(); ++c) {
    const auto& patches = by_class_[c];
    if (patches.empty()) continue;
    const uint64_t reach = c >= 64 ? UINT64_MAX : uint64_t{1} << c;
    for (auto it = patches.lower_bound(at > reach ? at - reach : 0);
         it != patches.end() && it->first < at + size; ++it) {
      over.push_back(it->second);
    }
  }
  std::sort(over.begin(), over.end());
  for (size_t k : over) {
    if (!Lay(k, at, out, size)) return false;
  }
  return true;
}

bool View::Holds(uint64_t at, uint64_t size, uint64_t data, bool* same) const {
  std::vector<uint8_t> mine(std::min(size, kPiece));
  std::vector<uint8_t> theirs(mine.size());
  *same = true;
  for (uint64_t done = 0; done < size && *same; done += mine.size()) {
    const uint64_t take = std::min(size - done, kPiece);
    if (!Read(at + done, mine.data(), take) ||
        !ReadFullyAt(journal_, data + done, theirs.data(), take)) {
      return false;
    }
    *same = std::memcmp(mine.data(), theirs.data(), take) == 0;
  }
  return true;
}

bool View::Crc(uint64_t at, uint64_t size, uint32_t* crc) const {
  std::vector<uint8_t> piece(std::min(size, kPiece));
  *crc = 0;
  for (uint64_t done = 0; done < size;) {
    const uint64_t take = std::min(size - done, kPiece);
    if (!Read(at + done, piece.data(), take)) return false;
    *crc = journal::Crc32c(*crc, piece.data(), take);
    done += take;
  }
  return true;
}

bool View::SameOnDisk(uint64_t at, uint64_t size, File& disk,
                      const std::vector<const Record*>& cuts, bool* differs) const {
  std::vector<uint8_t> mine(std::min(size, kPiece));
  std::vector<uint8_t> theirs(mine.size());
  std::vector<uint8_t> cut_off(mine.size());
  *differs = false;
  for (uint64_t done = 0; done < size && !*differs;) {
    const uint64_t from = at + done;
    const uint64_t take = std::min(size - done, kPiece);
    if (!Read(from, mine.data(), take) || !ReadFullyAt(disk, from, theirs.data(), take)) {
      return false;
    }
    std::copy(mine.begin(), mine.begin() + static_cast<int64_t>(take), cut_off.begin());
    for (const Record* cut : cuts) {
      const uint64_t lo = std::max(from, cut->a);
      const uint64_t hi = std::min(from + take, cut->a + cut->count);
      if (lo < hi && !ReadFullyAt(journal_, cut->data + (lo - cut->a), cut_off.data() + (lo - from),
                                  hi - lo)) {
        return false;
      }
    }
    for (uint64_t i = 0; i < take && !*differs; ++i) {
      *differs = theirs[i] != mine[i] && theirs[i] != cut_off[i];
    }
    done += take;
  }
  return true;
}

bool View::Settle(uint64_t at, const uint8_t* bytes, uint64_t size, bool write, bool* changed) {
  const uint64_t on_disk = at < disk_length_ ? std::min(size, disk_length_ - at) : 0;
  std::vector<uint8_t> now(on_disk);
  if (on_disk > 0 && !ReadFullyAt(disk_, at, now.data(), on_disk)) return false;
  if (on_disk == size && std::memcmp(now.data(), bytes, size) == 0) return true;
  *changed = true;
  if (!write) return true;
  if (!SeekTo(disk_, at) || disk_.Write(bytes, size) != static_cast<int64_t>(size)) return false;
  disk_length_ = std::max(disk_length_, at + size);
  return true;
}

bool View::ApplyBytes(bool write, bool* changed) {
  // The view differs from the disk only in its patches, where it cut disk
  // bytes off (they read as zeros, or a piece), and in its length.
  const uint64_t cut_from = std::min(cut_, disk_length_);
  const uint64_t cut_to = std::min(length_, disk_length_);
  std::vector<uint8_t> bytes;
  auto settle = [&](uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to;) {
      const uint64_t take = std::min(to - at, kPiece);
      bytes.resize(take);
      if (!Read(at, bytes.data(), take) || !Settle(at, bytes.data(), take, write, changed)) {
        return false;
      }
      at += take;
    }
    return true;
  };
  // Front to back, each byte once: the disk is read (and written) in the
  // order of its bytes, not of the journal's records.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  if (cut_from < cut_to) ranges.emplace_back(cut_from, cut_to);
  for (size_t k = 0; k < patches_.size(); ++k) {
    const uint64_t end = std::min(EndOf(k), length_);
    if (patches_[k].start < end) ranges.emplace_back(patches_[k].start, end);
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t k = 0; k < ranges.size();) {
    const uint64_t from = ranges[k].first;
    uint64_t to = ranges[k].second;
    for (++k; k < ranges.size() && ranges[k].first <= to; ++k) to = std::max(to, ranges[k].second);
    if (!settle(from, to)) return false;
  }
  return true;
}

bool View::ApplyLength(bool write, bool* changed) {
  if (disk_length_ == length_) return true;
  *changed = true;
  if (write && !disk_.SetLength(length_)) return false;
  disk_length_ = length_;
  return true;
}

struct OpenedFile {
  std::string path;
  std::unique_ptr<File> file;
  std::unique_ptr<View> view;
};

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// `path` with its control bytes shown as \xNN, for a message.
std::string Printable(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      shown += c;
    } else {
      shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return shown;
}

// Checks one record against the view and steps the view back over it.
// Empty when the record's range holds what the fix wrote or what it found;
// otherwise why not.
std::string StepBack(const Record& r, OpenedFile& f, const uint8_t* kept) {
  View& v = *f.view;
  std::string why;
  if (r.type == RecordType::kWrite) {
    const uint64_t end = r.a + r.b;
    const uint64_t replaced = journal::OldBytesOfWrite(r.a, r.b, r.old_length);
    uint32_t crc = 0;
    const bool written =
        v.length() == std::max(r.old_length, end) && v.Crc(r.a, r.b, &crc) && crc == r.crc;
    const bool found =
        !written && v.length() == r.old_length && v.Crc(r.a, replaced, &crc) && crc == r.crc_old;
    if (!written && !found) {
      why = Quoted(f.path) + " has changed since the fix: bytes " + std::to_string(r.a) + " to " +
            std::to_string(end - 1) + " hold neither what the fix wrote nor what was there before";
    }
    v.Resize(r.old_length);
    v.PutRuns(r.a, replaced, r.data, r.count, kept);
  } else {
    bool old = false;
    const bool cut = v.length() == r.a;
    const bool found =
        !cut && v.length() == r.old_length && v.Holds(r.a, r.count, r.data, &old) && old;
    if (!cut && !found) {
      why = Quoted(f.path) + " has changed since the fix: it is " + std::to_string(v.length()) +
            " bytes long, where the fix made it " + std::to_string(r.a) + " bytes from " +
            std::to_string(r.old_length);
    }
    v.Resize(r.old_length);
    v.PutBytes(r.a, r.count, r.data);
  }
  return why;
}

const uint8_t* KeptRuns(const Record& r, const std::vector<uint8_t>& kept) {
  return r.kept == Record::kNotKept ? nullptr : kept.data() + r.kept;
}

// Whether `path` names a table or memo file: the only files an undo
// touches, whatever a journal says.
bool TableOrMemoName(const std::string& path) {
  if (path.size() < 4) return false;
  const std::string tail = AsciiUpper(path.substr(path.size() - 4));
  return tail == ".KVF" || tail == ".KVB";
}

// What an undo came to, and the message that says why.
struct Outcome {
  UndoStatus status;
  std::string message;
};

// What a phase of the undo returns: empty when the undo goes on, or how it
// ends.
using Ending = std::optional<Outcome>;

Ending Refused(std::string message) { return Outcome{UndoStatus::kRefused, std::move(message)}; }
Ending Failed(std::string message) { return Outcome{UndoStatus::kFailed, std::move(message)}; }

// The lengths the fix gave each file, as its records tell them.
struct FixLengths {
  std::vector<uint64_t> last;  // the length the fix left the file at
  // Whether its length now is one the fix or an undo gave it.
  std::vector<bool> known;
};

// One undo of one journal, phase by phase; nothing is written before every
// phase up to the verification has passed.
class Undo {
 public:
  Undo(FileSystem& fs, const std::string& journal_path) : fs_(fs), journal_path_(journal_path) {}

  Outcome Run() {
    if (Ending e = TrustJournal()) return *e;
    if (Ending e = ReadHeader()) return *e;
    if (Ending e = ReadRecords()) return *e;
    if (Ending e = OpenTargets()) return *e;
    if (Ending e = Verify()) return *e;
    if (Ending e = ApplyBytes()) return *e;
    if (Ending e = ApplyLengths()) return *e;
    return Restored();
  }

  // A line per file, once restored.
  const std::vector<UndoneFile>& files() const { return files_; }
  // Set for a journal of the earlier version, which has no whole-file check.
  const std::string& note() const { return note_; }

 private:
  Ending TrustJournal();
  Ending ReadHeader();
  Ending ReadRecords();
  Ending OpenTargets();
  Ending OpenTarget(size_t k);
  Ending Verify();
  // Version 2 and later: each file as the undo would leave it against the
  // length and CRC the journal took of it before the fix.
  Ending VerifyWholeFiles();
  void LayOldBytes();
  FixLengths LengthsInFix() const;
  Ending CheckWholeFile(size_t k, const FixLengths& fix);
  // Version 1: each record's range against what the fix wrote or found.
  Ending VerifyRanges();
  Ending ApplyBytes();
  Ending ApplyLengths();
  Outcome Restored();

  struct HoldRelease {
    FileSystem& fs;
    ~HoldRelease() { fs.ReleaseHolds(); }
  };

  FileSystem& fs_;
  const std::string journal_path_;
  std::unique_ptr<File> journal_;
  uint64_t size_ = 0;
  uint32_t version_ = 0;
  std::vector<Record> records_;
  std::vector<Record> named_;
  std::vector<std::string> paths_;
  std::vector<uint8_t> kept_;
  // Declared before the files it holds, so that they are closed first.
  std::optional<HoldRelease> release_;
  std::vector<OpenedFile> opened_;
  std::vector<bool> changed_;
  std::vector<UndoneFile> files_;
  std::string note_;
};

Ending Undo::TrustJournal() {
  journal_ = fs_.Open(journal_path_, OpenMode::kReadNoLink);
  if (!journal_) {
    if (!fs_.Exists(journal_path_)) {
      return Outcome{UndoStatus::kNotAJournal, "no such undo file: " + Quoted(journal_path_)};
    }
    return Failed("cannot open the undo file " + Quoted(journal_path_) +
                  " (a link, not a regular file, or a fix still using it?)");
  }
  // Whoever could write the journal could make the undo write anything to
  // any file the user may write: only the user's own journal is used.
  FileOwnership owner;
  if (!journal_->Ownership(&owner)) return std::nullopt;
  const char* why = !owner.regular             ? "is not a regular file"
                    : !owner.owned_by_user     ? "is not owned by the user running the undo"
                    : owner.writable_by_others ? "can be written by its group or others"
                                               : nullptr;
  if (why == nullptr) return std::nullopt;
  return Refused("the undo file " + Quoted(journal_path_) + " " + why +
                 ", so it cannot be trusted; nothing was changed");
}

Ending Undo::ReadHeader() {
  const Result<uint64_t> end = journal_->Seek(0, SeekFrom::kEnd);
  size_ = end.value_or(0);
  uint8_t header[journal::kHeaderSize];
  if (!end.ok() || (size_ >= sizeof header && !ReadFullyAt(*journal_, 0, header, sizeof header))) {
    return Failed("cannot read the undo file " + Quoted(journal_path_));
  }
  // A journal cut inside its header may have lost every record of a fix
  // that changed the files: nothing says they are as before.
  if (size_ < sizeof header) {
    return Refused(Quoted(journal_path_) + " is not an undo file: it is " + std::to_string(size_) +
                   " bytes long, shorter than the header an undo file begins with; nothing was "
                   "changed");
  }
  if (std::memcmp(header, journal::kMagic, sizeof journal::kMagic) != 0) {
    return Outcome{UndoStatus::kNotAJournal, Quoted(journal_path_) + " is not an undo file"};
  }
  for (const uint32_t known :
       {journal::kVersion, journal::kVersionWithoutEnd, journal::kVersionWithoutFileCheck}) {
    uint8_t expected[journal::kHeaderSize];
    journal::PutHeader(expected, known);
    if (std::memcmp(header, expected, sizeof header) == 0) version_ = known;
  }
  if (version_ == 0) {
    return Refused(Quoted(journal_path_) +
                   " is an undo file of a version this program does not know");
  }
  return std::nullopt;
}

Ending Undo::ReadRecords() {
  JournalReader reader(*journal_, size_, version_, &kept_);
  std::string why;
  bool ended = false;
  if (!reader.ReadAll(&records_, &named_, &paths_, &ended, &why)) {
    return Refused(why + "; nothing was changed");
  }
  if (!records_.empty() || !named_.empty()) return std::nullopt;
  // Only the end record tells a fix that changed nothing from a journal
  // that lost what it changed.
  if (ended) return Outcome{UndoStatus::kRestored, "the fix changed nothing; nothing to undo"};
  return Refused("the fix this journal belongs to did not finish; no change is recorded in it");
}

// The files, each the one the fix changed, held open (and locked) until
// the undo is done: never through a link, and never anything but a table
// or memo file, whatever the journal names; and never one another program
// has open.
Ending Undo::OpenTargets() {
  release_.emplace(HoldRelease{fs_});
  opened_.resize(paths_.size());
  for (size_t k = 0; k < paths_.size(); ++k) {
    if (Ending e = OpenTarget(k)) return e;
  }
  return std::nullopt;
}

Ending Undo::OpenTarget(size_t k) {
  OpenedFile& f = opened_[k];
  f.path = paths_[k];
  // A path is kept by its length, so it may hold a NUL where the open
  // would stop, after a name test passed on what follows it.
  if (!journal::UsablePath(f.path, fs_.IsAbsolute(f.path))) {
    return Refused("the undo file names " + Quoted(Printable(f.path)) +
                   ", which is not an absolute path without control characters; nothing was "
                   "changed");
  }
  if (!TableOrMemoName(f.path)) {
    return Refused("the undo file names " + Quoted(f.path) +
                   ", which is no table or memo file; nothing was changed");
  }
  if (fs_.Hold(f.path).kind == HoldOutcome::kInUse) {
    return Refused(Quoted(f.path) + " is in use by another program; nothing was changed");
  }
  f.file = fs_.Open(f.path, OpenMode::kReadWriteNoLink);
  const Result<uint64_t> length =
      f.file ? f.file->Seek(0, SeekFrom::kEnd)
             : Result<uint64_t>(Status::Error(Status::Code::kIoError, "open", f.path));
  if (!length.ok()) {
    return Refused("cannot open " + Quoted(f.path) +
                   " for writing (missing, a link, locked or read-only); nothing was changed");
  }
  FileIdentity id;
  if (!f.file->Identify(&id) || id != FileIdentity{named_[k].a, named_[k].b}) {
    return Refused(Quoted(f.path) +
                   " is not the file the fix changed (it was replaced or moved since); nothing "
                   "was changed");
  }
  // The fix leaves such a file alone: written, it would change the file
  // of another name too.
  uint64_t links = 0;
  if (f.file->CountLinks(&links) && links > 1) {
    return Refused(Quoted(f.path) +
                   " has another hard link now, whose file would change with it; nothing was "
                   "changed");
  }
  f.view = std::make_unique<View>(*f.file, *journal_, *length);
  return std::nullopt;
}

Ending Undo::Verify() {
  if (version_ == journal::kVersionWithoutFileCheck) return VerifyRanges();
  return VerifyWholeFiles();
}

Ending Undo::VerifyWholeFiles() {
  LayOldBytes();
  const FixLengths fix = LengthsInFix();
  std::string refusal;
  for (size_t k = 0; k < opened_.size(); ++k) {
    Ending e = CheckWholeFile(k, fix);
    if (!e) continue;
    if (e->status != UndoStatus::kRefused) return e;
    refusal += (refusal.empty() ? "" : "; ") + e->message;
  }
  if (refusal.empty()) return std::nullopt;
  return Refused(refusal + "; nothing was changed");
}

void Undo::LayOldBytes() {
  for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
    View& v = *opened_[r->file].view;
    if (r->type == RecordType::kWrite) {
      v.PutRuns(r->a, journal::OldBytesOfWrite(r->a, r->b, r->old_length), r->data, r->count,
                KeptRuns(*r, kept_));
    } else {
      v.PutBytes(r->a, r->count, r->data);
    }
  }
}

// A file's length must be one the fix left it at some record (it may have
// been stopped in a batch; within a write that extends it, when it was
// stopped during that write), or lie between the shortest of those and the
// length before the fix (an undo stopped while it put cut bytes back, or
// after it set the lengths): other bytes were added or cut since.
FixLengths Undo::LengthsInFix() const {
  FixLengths fix;
  std::vector<uint64_t> shortest;
  for (size_t k = 0; k < opened_.size(); ++k) {
    fix.last.push_back(named_[k].old_length);
    shortest.push_back(named_[k].old_length);
    fix.known.push_back(opened_[k].view->length() == named_[k].old_length);
  }
  for (const Record& r : records_) {
    uint64_t& length = fix.last[r.file];
    const uint64_t before = length;
    length = r.type == RecordType::kWrite ? std::max(length, r.a + r.b) : r.a;
    shortest[r.file] = std::min(shortest[r.file], length);
    const uint64_t now = opened_[r.file].view->length();
    if (now == length || (r.type == RecordType::kWrite && now >= before && now <= length)) {
      fix.known[r.file] = true;
    }
  }
  for (size_t k = 0; k < opened_.size(); ++k) {
    const uint64_t now = opened_[k].view->length();
    if (now >= shortest[k] && now <= named_[k].old_length) fix.known[k] = true;
  }
  return fix;
}

// Empty when file `k`, undone, is the file it was before the fix; a refusal
// that says how it changed since, or a failure to read it.
Ending Undo::CheckWholeFile(size_t k, const FixLengths& fix) {
  View& v = *opened_[k].view;
  const std::string& path = opened_[k].path;
  if (!fix.known[k]) {
    return Refused(Quoted(path) + " has changed since the fix: it is " +
                   std::to_string(v.length()) +
                   " bytes long, a length neither the fix nor an undo gave it");
  }
  const uint64_t now = v.length();
  v.Resize(named_[k].old_length);
  // Bytes past the length the fix left the file at, where it had cut
  // bytes off, are new data unless they are what the undo puts there
  // (an undo stopped part way, or a fix stopped before its cut).
  const uint64_t left = fix.last[k];
  const uint64_t added_to = std::min(now, named_[k].old_length);
  bool added = false;
  std::vector<const Record*> cuts;
  for (const Record& r : records_) {
    if (r.file == k && r.type == RecordType::kLength) cuts.push_back(&r);
  }
  if (left < added_to && !v.SameOnDisk(left, added_to - left, *opened_[k].file, cuts, &added)) {
    return Failed("cannot read " + Quoted(path) + "; nothing was changed");
  }
  if (added) {
    return Refused(Quoted(path) + " has changed since the fix: bytes " + std::to_string(left) +
                   " to " + std::to_string(now - 1) + " were added after the fix cut it to " +
                   std::to_string(left) + " bytes");
  }
  uint32_t crc = 0;
  if (!v.Crc(0, v.length(), &crc)) {
    return Failed("cannot read " + Quoted(path) + "; nothing was changed");
  }
  if (crc != named_[k].crc) {
    return Refused(Quoted(path) +
                   " has changed since the fix: undone, it would not be the file it was before "
                   "the fix");
  }
  return std::nullopt;
}

Ending Undo::VerifyRanges() {
  note_ = Quoted(journal_path_) +
          " is an undo file of an earlier version: only the bytes the fix changed could be "
          "checked, not the whole files";
  std::string refusal;
  for (auto r = records_.rbegin(); r != records_.rend(); ++r) {
    std::string step = StepBack(*r, opened_[r->file], KeptRuns(*r, kept_));
    if (refusal.empty()) refusal = std::move(step);
  }
  if (refusal.empty()) return std::nullopt;
  // An undo done before leaves ranges the fix wrote twice holding neither
  // of a later record's versions; the files are then what the undo would
  // make them.
  for (OpenedFile& f : opened_) {
    bool changed = false;
    if (!f.view->ApplyBytes(false, &changed) || !f.view->ApplyLength(false, &changed)) {
      return Failed("cannot read " + Quoted(f.path) + "; nothing was changed");
    }
    if (changed) return Refused(refusal + "; nothing was changed");
  }
  return std::nullopt;
}

// The bytes of every file first, each file synced, then the lengths: an
// undo stopped at any point leaves the old bytes it put back and every
// byte the view is made of, so the next undo finds the same view.
Ending Undo::ApplyBytes() {
  changed_.assign(opened_.size(), false);
  for (size_t k = 0; k < opened_.size(); ++k) {
    bool bytes = false;
    if (!opened_[k].view->ApplyBytes(true, &bytes) || (bytes && !opened_[k].file->Sync())) {
      return Failed("restoring " + Quoted(opened_[k].path) +
                    " failed part way: undo again to finish it");
    }
    changed_[k] = bytes;
  }
  return std::nullopt;
}

Ending Undo::ApplyLengths() {
  for (size_t k = 0; k < opened_.size(); ++k) {
    bool length = false;
    if (!opened_[k].view->ApplyLength(true, &length) || (length && !opened_[k].file->Sync())) {
      return Failed("restoring the length of " + Quoted(opened_[k].path) +
                    " failed: undo again to finish it");
    }
    changed_[k] = changed_[k] || length;
  }
  return std::nullopt;
}

Outcome Undo::Restored() {
  size_t restored = 0;
  for (size_t k = 0; k < opened_.size(); ++k) {
    restored += changed_[k] ? 1 : 0;
    files_.push_back(UndoneFile{opened_[k].path, changed_[k]});
  }
  return Outcome{UndoStatus::kRestored, restored == 0 ? "every file was already as before the fix"
                                                      : std::to_string(restored) + " of " +
                                                            std::to_string(opened_.size()) +
                                                            " files restored"};
}

}  // namespace

UndoStatus UndoJournal(FileSystem& fs, const std::string& journal_path, std::string* message,
                       std::vector<UndoneFile>* files, std::string* note) {
  Undo undo(fs, journal_path);
  Outcome outcome = undo.Run();
  *message = std::move(outcome.message);
  if (files != nullptr) files->insert(files->end(), undo.files().begin(), undo.files().end());
  if (note != nullptr && !undo.note().empty()) *note = undo.note();
  return outcome.status;
}

}  // namespace corvex
