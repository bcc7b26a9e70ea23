// A table as a pass holds it open: the file, its header copy, the entry's
// crypt info, the run's cipher and log, and the window's two buffers. The
// record reader and writer, the memo check and the passes' steps all take
// this one bundle. Opening, reading the header and loading the field headers
// are written once here; each pass logs its own wording of a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "crypt/table_cipher.h"
#include "platform/file.h"
#include "platform/zero_buffer.h"
#include "run/log_file.h"
#include "run/step_outcome.h"
#include "run/table_crypt_info.h"
#include "table/table_format.h"

namespace corvex {

// What a pass lends a table it opens.
struct TableResources {
  const TableCryptInfo& crypt;
  TableCipher& cipher;
  Log& log;
  ZeroBuffer& record_buffer;
  ZeroBuffer& field_headers;
};

struct OpenTable {
  OpenTable(std::string name_in, std::string path_in, const TableResources& lent)
      : name(std::move(name_in)),
        path(std::move(path_in)),
        crypt(lent.crypt),
        cipher(lent.cipher),
        log(lent.log),
        record_buffer(lent.record_buffer),
        field_headers(lent.field_headers) {}

  std::string name;  // the list entry's name, as log lines show it
  std::string path;  // directory + separator + name
  const TableCryptInfo& crypt;
  TableCipher& cipher;
  Log& log;
  ZeroBuffer& record_buffer;  // RecordLength + 1 bytes
  ZeroBuffer& field_headers;  // FieldCount x 200 bytes, deciphered

  std::unique_ptr<File> file;
  TableHeader header;
  // The last autoincrement and rowversion fields; 0: none, or the value
  // would not lie wholly inside the record.
  uint32_t autoinc_offset = 0;
  uint32_t rowversion_offset = 0;

  // Opens `path` without sharing; on failure the result says why.
  IoResult Open(FileSystem& fs, OpenMode mode);
  // Reads the 400-byte header into `header`. False when fewer arrive.
  bool ReadHeader();
  // Obtains both buffers zero-filled; false (and neither kept) when either
  // is missing, including a request for 0 bytes.
  bool AllocateBuffers();
  void ReleaseBuffers();
  void Close() { file.reset(); }
};

// Reads the FieldCount field headers from offset 400 into the bundle's field
// header buffer, deciphers them when they are stored enciphered, and finds
// the last autoincrement and rowversion fields. Returns kOk on success, kFailed
// when the headers cannot be read.
StepOutcome LoadFieldHeaders(OpenTable& table);

}  // namespace corvex
