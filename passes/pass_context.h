// What one pass lends every step of every table: built once by RunCheckPass
// or RunFixPass and handed down, so that a step takes the context and what
// is its own.
#pragma once

#include <cstdint>

#include "crypt/table_cipher.h"
#include "platform/file.h"
#include "run/front_end.h"
#include "run/log_file.h"
#include "run/run_state.h"

namespace corvex {

struct PassContext {
  RunState& state;
  FileSystem& fs;
  FrontEnd& front_end;
  Log& log;
  TableCipher& cipher;
  uint64_t progress_max = 0;  // the bar's maximum, kept across tables like the window's bar
};

}  // namespace corvex
