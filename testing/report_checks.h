// Checks of the passes' reports shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "run/problems.h"

namespace corvex::testing {

// Every kept report's text stands in `log`, in the order reported.
inline ::testing::AssertionResult ReportsStandInLog(const Reports& reports,
                                                    const std::string& log) {
  size_t at = 0;
  for (const Finding& f : reports.kept) {
    const size_t found = log.find(f.text, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << Describe(f.problem).code << ": " << f.text;
    }
    at = found + f.text.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace corvex::testing
