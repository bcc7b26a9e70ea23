// libFuzzer harness for the dry run and the undo journal, on an input laid
// out as for check_fuzzer. For a table the check selects: the fix run
// against the overlay changes no byte, and its change list applied to the
// original files gives exactly what the real fix, run through the journal,
// leaves on disk; undo then gives the original files back, and a second undo
// changes nothing. The journal's first file record is then made to name its
// file by crafted paths (a NUL before a table name's tail, a control byte,
// a relative path, a tail appended), and undo must refuse each and change
// nothing. Then the fix is stopped at a change the input picks (as a crash
// would stop it), and undo gives the original files back; and an undo
// stopped likewise is finished by the next one.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "passes/check_pass.h"
#include "passes/fix_pass.h"
#include "platform/environment.h"
#include "safety/overlay_file_system.h"
#include "safety/undo_journal.h"
#include "safety/undo_journal_format.h"
#include "testing/stop_file_system.h"

namespace {

using corvex::fuzz::Fail;

constexpr char kJournal[] = "/fix.undo";

std::vector<uint8_t> Bytes(corvex::testing::MemoryFileSystem& fs, const std::string& path) {
  const std::vector<uint8_t>* bytes = fs.Find(path);
  return bytes == nullptr ? std::vector<uint8_t>{} : *bytes;
}

// The original bytes with the dry run's changes applied.
std::vector<uint8_t> Applied(std::vector<uint8_t> bytes,
                             const std::vector<corvex::FileChanges>& changes,
                             const std::string& path) {
  for (const corvex::FileChanges& file : changes) {
    // The overlay names a file as the disk spells it; here the names differ
    // from the passes' only in letter case.
    if (corvex::AsciiUpper(file.path) != corvex::AsciiUpper(path)) continue;
    if (!file.error.empty()) Fail("change list error: " + file.error);
    if (file.old_length != bytes.size()) Fail("old length of " + path);
    bytes.resize(file.new_length);
    for (const corvex::ChangedRange& range : file.ranges) {
      if (range.offset + range.new_bytes.size() > bytes.size()) Fail("range past the end");
      for (size_t i = 0; i < range.old_bytes.size(); ++i) {
        if (bytes[range.offset + i] != range.old_bytes[i]) Fail("old bytes of " + path);
      }
      std::copy(range.new_bytes.begin(), range.new_bytes.end(), bytes.begin() + range.offset);
    }
  }
  return bytes;
}

// Undo, twice: each must give the original files back.
void UndoTwice(corvex::testing::MemoryFileSystem& fs, const std::string (&paths)[2],
               const std::vector<uint8_t> (&original)[2], const std::string& after) {
  for (int round = 0; round < 2; ++round) {
    std::string message;
    if (corvex::UndoJournal(fs, kJournal, &message) != corvex::UndoStatus::kRestored) {
      Fail("undo " + after + ": " + message);
    }
    for (int i = 0; i < 2; ++i) {
      if (Bytes(fs, paths[i]) != original[i])
        Fail("undo " + after + " did not restore " + paths[i]);
    }
  }
}

// A number drawn from the input, for the change at which to stop.
uint64_t Pick(const uint8_t* data, size_t size, uint64_t salt) {
  uint64_t h = 1469598103934665603u ^ salt;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
  return h;
}

// The journal with the path of its first file record replaced by `path`,
// the frame's length and CRC made to fit; empty when it has no file record.
std::vector<uint8_t> WithPath(const std::vector<uint8_t>& journal, const std::string& path) {
  namespace j = corvex::journal;
  const size_t at = j::kHeaderSize;
  if (journal.size() < at + j::kFrameHead + j::kFileFixed + j::kFrameTail ||
      journal[at + j::kFrameHead] != static_cast<uint8_t>(j::RecordType::kFile)) {
    return {};
  }
  const uint64_t body = corvex::GetU64LE(journal.data() + at + 4);
  std::vector<uint8_t> out(journal.begin(), journal.begin() + at + j::kFrameHead + j::kFileFixed);
  out.insert(out.end(), path.begin(), path.end());
  corvex::PutU64LE(out.data() + at + 4, j::kFileFixed + path.size());
  uint8_t crc[4];
  corvex::PutU32LE(crc, j::Crc32c(0, out.data() + at, out.size() - at));
  out.insert(out.end(), crc, crc + 4);
  out.insert(out.end(), journal.begin() + at + j::kFrameHead + body + j::kFrameTail, journal.end());
  return out;
}

std::string Escaped(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte >= 0x20 && byte < 0x7F ? std::string(1, c) : "\\x" + std::to_string(byte);
  }
  return shown;
}

// Undo of the journal made to name its first file by each crafted path must
// refuse and change no file.
void CraftedPaths(corvex::testing::MemoryFileSystem& fs, const std::vector<uint8_t>& journal,
                  const std::string (&paths)[2], const uint8_t* data, size_t size) {
  const std::string named = paths[0];
  const auto pick = [&](size_t k) { return size == 0 ? uint8_t{0} : data[k % size]; };
  const char control = static_cast<char>(pick(1) % 0x20 == 0 ? 0x7F : pick(1) % 0x20);
  const size_t at = 1 + pick(2) % named.size();
  std::string with_control = named;
  with_control.insert(at, 1, control);
  const std::string victim = corvex::FileNameOf(named) + ".victim";
  fs.Put("/tables/" + victim, data, std::min<size_t>(size, 64));
  const std::string crafted[] = {
      "/tables/" + victim + std::string(1, '\0') + ".kvf",  // the open would stop at the NUL
      with_control,
      named.substr(1),  // relative
      named + std::string(1, '\0') +
          std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 8)),
      named + ".txt",
  };
  const std::vector<uint8_t> before[] = {Bytes(fs, paths[0]), Bytes(fs, paths[1]),
                                         Bytes(fs, "/tables/" + victim)};
  for (const std::string& path : crafted) {
    const std::vector<uint8_t> bytes = WithPath(journal, path);
    if (bytes.empty()) return;
    fs.Put(kJournal, bytes.data(), bytes.size());
    std::string message;
    if (corvex::UndoJournal(fs, kJournal, &message) != corvex::UndoStatus::kRefused) {
      Fail("undo took the crafted path " + Escaped(path) + ": " + message);
    }
    if (Bytes(fs, paths[0]) != before[0] || Bytes(fs, paths[1]) != before[1] ||
        Bytes(fs, "/tables/" + victim) != before[2]) {
      Fail("a refused undo changed a file, path " + Escaped(path));
    }
  }
  fs.Remove("/tables/" + victim);
  fs.Put(kJournal, journal.data(), journal.size());
}

void Check(corvex::RunState& state, corvex::FileSystem& fs, corvex::fuzz::ScriptFrontEnd& fe,
           bool archive_bits) {
  corvex::fuzz::PrepareRun(state, archive_bits);
  corvex::RunCheckPass(state, fs, fe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvex::fuzz;
  static corvex::testing::MemoryFileSystem fs;
  if (!LoadInput(fs, data, size)) return -1;
  fs.Remove(kJournal);
  const bool archive_bits = (size & 1) != 0;
  const std::string paths[] = {kTablePath, kMemoPath};
  const std::vector<uint8_t> original[] = {Bytes(fs, kTablePath), Bytes(fs, kMemoPath)};

  std::vector<corvex::FileChanges> changes;
  corvex::RunState dry;
  ScriptFrontEnd front_end;
  {
    corvex::OverlayFileSystem overlay(fs);
    Check(dry, overlay, front_end, archive_bits);
    if (!dry.FixFiles[0].selected) return 0;
    corvex::RunFixPass(dry, overlay, front_end);
    changes = overlay.Changes();
  }
  for (int i = 0; i < 2; ++i) {
    if (Bytes(fs, paths[i]) != original[i]) Fail("the dry run changed " + paths[i]);
  }

  corvex::RunState real;
  corvex::testing::StopFileSystem counting(fs, 0);
  {
    corvex::JournalFileSystem journal(counting, kJournal);
    Check(real, journal, front_end, archive_bits);
    std::string error;
    if (!journal.Start(&error)) Fail("journal: " + error);
    corvex::RunFixPass(real, journal, front_end);
    if (!journal.Finish(&error)) Fail("journal: " + error);
  }
  if (real.FixFiles[0].text() != dry.FixFiles[0].text() ||
      real.FixFiles[0].selected != dry.FixFiles[0].selected) {
    Fail("the dry run's entry '" + dry.FixFiles[0].text() + "' differs from the fix's '" +
         real.FixFiles[0].text() + "'");
  }
  for (int i = 0; i < 2; ++i) {
    if (Bytes(fs, paths[i]) != Applied(original[i], changes, paths[i])) {
      Fail("the change list does not give what the fix wrote to " + paths[i]);
    }
  }

  UndoTwice(fs, paths, original, "after the fix");
  CraftedPaths(fs, Bytes(fs, kJournal), paths, data, size);

  const bool existed[] = {fs.Find(paths[0]) != nullptr, fs.Find(paths[1]) != nullptr};
  auto put = [&](const std::vector<uint8_t>(&bytes)[2]) {
    for (int i = 0; i < 2; ++i) {
      if (existed[i]) fs.Put(paths[i], bytes[i].data(), bytes[i].size());
    }
  };
  // The fix stopped at a change, then undo.
  const uint64_t fix_changes = counting.changes();
  fs.Remove(kJournal);
  {
    corvex::testing::StopFileSystem stop(fs, 1 + Pick(data, size, 1) % fix_changes);
    corvex::RunState stopped;
    corvex::JournalFileSystem journal(stop, kJournal);
    Check(stopped, journal, front_end, archive_bits);
    std::string error;
    if (journal.Start(&error)) {
      corvex::RunFixPass(stopped, journal, front_end);
      journal.Finish(&error);
    }
  }
  // A fix stopped before its journal named a file changed none, and the
  // undo cannot tell that from a journal that lost its records: it refuses.
  if (fs.Find(kJournal) != nullptr) {
    std::string message;
    if (corvex::UndoJournal(fs, kJournal, &message) == corvex::UndoStatus::kRefused &&
        (message.find("is not an undo file") != std::string::npos ||
         message.find("no change is recorded in it") != std::string::npos)) {
      for (int i = 0; i < 2; ++i) {
        if (Bytes(fs, paths[i]) != original[i]) Fail("refused undo: " + message);
      }
    } else {
      UndoTwice(fs, paths, original, "after a stopped fix");
    }
  }

  // The whole fix again, then an undo stopped at a change, then undo.
  fs.Remove(kJournal);
  {
    corvex::RunState again;
    corvex::JournalFileSystem journal(fs, kJournal);
    Check(again, journal, front_end, archive_bits);
    std::string error;
    if (!journal.Start(&error)) Fail("journal: " + error);
    corvex::RunFixPass(again, journal, front_end);
    if (!journal.Finish(&error)) Fail("journal: " + error);
  }
  const std::vector<uint8_t> fixed[] = {Bytes(fs, paths[0]), Bytes(fs, paths[1])};
  corvex::testing::StopFileSystem undo_counting(fs, 0);
  std::string message;
  if (corvex::UndoJournal(undo_counting, kJournal, &message) != corvex::UndoStatus::kRestored) {
    Fail("undo: " + message);
  }
  if (undo_counting.changes() > 0) {
    put(fixed);
    corvex::testing::StopFileSystem stop(fs, 1 + Pick(data, size, 2) % undo_counting.changes());
    corvex::UndoJournal(stop, kJournal, &message);
    UndoTwice(fs, paths, original, "after a stopped undo");
  }
  return 0;
}
