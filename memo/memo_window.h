// What the memo check and its steps take from the window.
#pragma once

#include <cstdint>

#include "app/front_end.h"

namespace corvex {

// The progress bar (stepped once per record of the memo check), the table's
// deciphered field headers (FieldCount x 200 bytes), and the window's record
// buffer (RecordLength + 1 bytes) used by the overlap report.
struct MemoWindow {
  FrontEnd& front_end;
  const uint8_t* field_headers;
  uint8_t* record_buffer;
};

}  // namespace corvex
