// A file held open the way another program would hold it, for tests of
// what corvex does with a table or log it cannot have to itself.
#pragma once

#include <memory>
#include <string>

namespace corvex::testing {

// Holds `path` until the result goes; nullptr when it could not. POSIX: a
// flock, exclusive or (`reader`) shared. Windows: an open that lets others
// read but never write (every open without sharing then fails).
std::shared_ptr<void> HoldAsAnotherProgram(const std::string& path, bool reader);

}  // namespace corvex::testing
