#include "passes/record_repair.h"

#include <cinttypes>

#include "table/record_io.h"

namespace corvex {
namespace {

// Below the 5-byte prefix a record cannot be repaired: the prefix would
// reach into the next record, and the step to it would go backwards.
constexpr uint32_t kShortestRepairableRecord = kRecordPrefixSize;

class RecordRepair {
 public:
  RecordRepair(OpenTable& table, FileSystem& fs, FrontEnd& front_end, bool clear_archive_bits)
      : t_(table), fs_(fs), front_end_(front_end), clear_archive_bits_(clear_archive_bits) {}

  RepairOutcome Run(bool* record_error);

 private:
  // False when the loop had to stop on a failure.
  bool RecordLoop();
  bool RaiseCounters();
  RepairOutcome Abandon() {
    t_.Close();
    t_.ReleaseBuffers();
    return RepairOutcome::kAbandoned;
  }
  void Log(const std::string& text) { WriteLog(t_.log, text); }
  void LogNamed(const char* before, const char* after) {
    WriteLog(t_.log, std::string(before) + t_.name + after);
  }

  OpenTable& t_;
  FileSystem& fs_;
  FrontEnd& front_end_;
  const bool clear_archive_bits_;
  uint32_t largest_autoinc_ = 0;
  uint64_t largest_rowversion_ = 0;
};

RepairOutcome RecordRepair::Run(bool* record_error) {
  *record_error = false;
  if (!t_.Open(fs_, OpenMode::kReadWrite)) {
    LogNamed("    The file '", "' could not be opened!\r\n");
    return RepairOutcome::kAbandoned;
  }
  if (!t_.ReadHeader()) {
    LogNamed("    Failure reading from file '", "'.\r\n");
    return Abandon();
  }
  if (t_.header.RecordLength() < kShortestRepairableRecord) {
    LogUnfitHeader(t_);
    return Abandon();
  }
  if (!t_.AllocateBuffers()) {
    Log("    Unable to allocate memory.\r\n");
    return Abandon();
  }
  if (LoadFieldHeaders(t_) != kStatusOk) {
    Log("    ERROR: Could not read KVF field header.\r\n");
    return Abandon();
  }
  if (!SeekTo(*t_.file, t_.header.FirstRecordOffset())) {
    LogNamed("    Failure seeking within file '", "'.\r\n");
    return Abandon();
  }
  front_end_.SetProgressMax(uint64_t{t_.header.RecordCount()} * 2);
  *record_error = !RecordLoop();
  return RaiseCounters() ? RepairOutcome::kCompleted : Abandon();
}

bool RecordRepair::RecordLoop() {
  const TableHeader& header = t_.header;
  File& file = *t_.file;
  const uint32_t record_length = header.RecordLength();
  const uint64_t first = header.FirstRecordOffset();
  const uint64_t end = header.ExpectedFileSize();
  const bool counters = t_.autoinc_offset != 0 || t_.rowversion_offset != 0;
  uint8_t* record = t_.record_buffer.data();
  uint64_t position = first;
  uint32_t n = 1;
  while (end > position) {
    front_end_.StepProgress();
    front_end_.ProcessMessages();
    uint8_t prefix[kRecordPrefixSize];
    if (file.Read(prefix, kRecordPrefixSize) != kRecordPrefixSize) {
      LogNamed("    Failure reading from file '", "'.\r\n");
      return false;
    }
    if ((prefix[0] & kRecordTransaction) != 0 ||
        (clear_archive_bits_ && (prefix[0] & kRecordArchive) != 0)) {
      prefix[0] &= kRecordKeptOnFix;
      if ((prefix[0] & kRecordDeleted) == 0) prefix[1] = 0;
      const int64_t back = file.Seek(-int64_t{kRecordPrefixSize}, SeekFrom::kCurrent);
      if (back < 0) {
        LogNamed("    Failure seeking within file '", "'.\r\n");
        return false;
      }
      position = static_cast<uint64_t>(back);
      if (file.Write(prefix, kRecordPrefixSize) != kRecordPrefixSize) {
        LogNamed("    Failure writing to file '", "'.\r\n");
        return false;
      }
      WriteLogF(t_.log, "    Successfully reset transaction bits in %s, record: %" PRIu64 "\r\n",
                t_.name.c_str(), (position - first) / record_length + 1);
    }
    if (!counters) {
      const int64_t next =
          file.Seek(int64_t{record_length} - kRecordPrefixSize, SeekFrom::kCurrent);
      if (next < 0) {
        LogNamed("    Failure seeking within file '", "'.\r\n");
        return false;
      }
      position = static_cast<uint64_t>(next);
      continue;
    }
    const uint16_t status = FetchRecord(t_, n, record);
    // A record that could not be read leaves the table unrepaired; one marked
    // encrypted in a plain table only ends the walk.
    if (status == kStatusFailed) return false;
    if (status != kStatusOk) return true;
    if (t_.autoinc_offset != 0) {
      const uint32_t value = GetU32LE(record + t_.autoinc_offset);
      if (value > largest_autoinc_) largest_autoinc_ = value;
    }
    if (t_.rowversion_offset != 0) {
      const uint64_t value = GetU64LE(record + t_.rowversion_offset);
      if (value > largest_rowversion_) largest_rowversion_ = value;
    }
    position += record_length;
    ++n;
  }
  return true;
}

bool RecordRepair::RaiseCounters() {
  TableHeader& header = t_.header;
  const bool autoinc = header.NextAutoinc() < largest_autoinc_;
  const bool rowversion = header.RowVersion() < largest_rowversion_;
  if (!autoinc && !rowversion) return true;
  // 0xFFFFFFFF + 1 wraps to 0, as the counter's 32 bits do.
  if (autoinc) header.SetNextAutoinc(largest_autoinc_ + 1);
  if (rowversion) header.SetRowVersion(largest_rowversion_);
  if (t_.file->Seek(0, SeekFrom::kBegin) != 0) {
    LogNamed("    Failure seeking to the beginning of the file '", "'.\r\n");
    return false;
  }
  if (t_.file->Write(header.data(), kTableHeaderSize) != kTableHeaderSize) {
    LogNamed("    Failure writing to file '", "'.\r\n");
    return false;
  }
  if (autoinc && rowversion) {
    Log("    Successfully fixed the rowversion and autoinc values in the KVF table header.\r\n");
  } else if (autoinc) {
    Log("    Successfully fixed the autoinc value in the KVF table header.\r\n");
  } else {
    Log("    Successfully fixed the rowversion value in the KVF table header.\r\n");
  }
  return true;
}

}  // namespace

void LogUnfitHeader(OpenTable& table) {
  WriteLog(table.log, "    The header of '" + table.name +
                          "' does not fit the file size; the table cannot be repaired.\r\n");
}

RepairOutcome RepairRecords(OpenTable& table, FileSystem& fs, FrontEnd& front_end,
                            bool clear_archive_bits, bool* record_error) {
  RecordRepair repair(table, fs, front_end, clear_archive_bits);
  return repair.Run(record_error);
}

}  // namespace corvex
