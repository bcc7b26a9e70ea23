// Name rules shared by every platform: ASCII case folding and the choice
// among names that differ only in letter case.

#include <algorithm>
#include <cstring>

#include "platform/environment.h"
#include "platform/file.h"

namespace corvex {
namespace {

// Folds only 'A' to 'Z'; bytes at or above 128 pass unchanged, so non-ASCII letters compare by raw
// byte value.
int AsciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

}  // namespace

// Returns the difference of the first differing folded bytes, otherwise orders the shorter string
// first: "ab" vs "AB" gives 0, "ab" vs "abc" gives -1.
int CompareAsciiFolded(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int d =
        AsciiLower(static_cast<unsigned char>(a[i])) - AsciiLower(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

std::string AsciiUpper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

std::string PathSeparatorFor(const std::string& dir) {
  // Yields a separator only when dir is non-empty and does not already end in one.
  return (!dir.empty() && LastSeparator(dir) + 1 != dir.size()) ? std::string(1, kPathSeparator)
                                                                : "";
}

std::string DirectoryOf(const std::string& path) {
  const size_t separator = LastSeparator(path);
  if (separator == std::string::npos) return "";
  // A separator at index 0 keeps the root: "/a" gives "/".
  return path.substr(0, separator == 0 ? 1 : separator);
}

std::string FileNameOf(const std::string& path) {
  const size_t separator = LastSeparator(path);
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

bool ChooseFoldedMatch(const std::string& base, const std::vector<std::string>& names,
                       std::string* chosen) {
  // The stem is base up to its last '.', or all of base when it has no dot.
  const std::string stem = base.substr(0, base.rfind('.'));
  bool found = false;
  bool stem_exact = false;
  for (const std::string& name : names) {
    if (name.size() != base.size() || CompareAsciiFolded(name, base) != 0) continue;
    const bool exact = name.compare(0, stem.size(), stem) == 0;
    // Prefers a name whose stem matches base's case exactly, then the byte-wise smallest: for base
    // "Data.KVF", "Data.kvf" beats "DATA.kvf".
    if (!found || (exact && !stem_exact) || (exact == stem_exact && name < *chosen)) {
      *chosen = name;
      stem_exact = exact;
    }
    found = true;
  }
  return found;
}

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace corvex
