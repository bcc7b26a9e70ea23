#include "cli/cli_front_end.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace corvex::cli {
namespace {

// The window's titles carry their own colon; the line gets one.
TEST(CliFrontEnd, ACopyErrorLineHasOneColonAfterItsTitle) {
  std::ostringstream captured;
  std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
  CliFrontEnd front_end;
  front_end.show_bar = false;
  front_end.Notify({Prompt::kCopyError, "copy a b", "Copy Error:", Icon::kNone});
  std::cerr.rdbuf(saved);
  EXPECT_EQ(captured.str(), "corvex: Copy Error: copy a b\n");
}

}  // namespace
}  // namespace corvex::cli
