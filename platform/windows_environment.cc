/*
 * Gives the environment layer its Windows answers: directory listings, the current directory,
 * local date and time text, what kind of entry a path names, the reading of a small regular file,
 * and the search of a directory for an entry that is the same file as a path. UTF-8 paths are
 * widened for the wide Win32 calls, and names are narrowed back. ForEachEntry drives both
 * ReadDirectory and FindSameFile. Files are compared by volume serial and file index, not by name,
 * and a failed scan leaves errno set from the last Win32 error.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/environment.h"
#include "platform/windows_system.h"

namespace corvex {
namespace {

using windows::FindHandle;
using windows::Narrow;
using windows::UniqueHandle;
using windows::Widen;

// Formats the current local time with `format` under the user's default locale. The count returned
// includes the closing null, so n - 1 characters are kept: a ten-character date gives n = 11. A
// failing call returns 0 and yields an empty string.
std::string Formatted(int (*format)(LPCWSTR, DWORD, const SYSTEMTIME*, LPCWSTR, LPWSTR, int),
                      DWORD flags) {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  wchar_t text[128];
  const int n = format(LOCALE_NAME_USER_DEFAULT, flags, &now, nullptr, text, 128);
  return n > 0 ? Narrow(std::wstring(text, static_cast<size_t>(n - 1))) : "";
}

// Gives GetDateFormatEx, which takes one more argument, the signature of GetTimeFormatEx so that
// both can be passed to Formatted.
int DateFormat(LPCWSTR locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR out,
               int size) {
  return ::GetDateFormatEx(locale, flags, time, format, out, size, nullptr);
}

// Two entries are one file when the volume serial and both halves of the file index agree,
// whatever names or letter case reach them.
bool SameFileInformation(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Opens any entry (a directory too) only to ask who it is.
bool Identify(const std::string& path, BY_HANDLE_FILE_INFORMATION* info) {
  // Access 0 asks for no data, and all three share modes keep the open from failing on a file
  // another handle holds. Backup semantics lets a directory be opened too.
  UniqueHandle handle(::CreateFileW(Widen(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return handle.valid() && ::GetFileInformationByHandle(handle.get(), info);
}

bool IsDirectory(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Calls `take` with every entry of `dir` but "." and "..". False, with
// errno set, when `dir` cannot be read to its end.
template <typename Take>
bool ForEachEntry(const std::string& dir, Take take) {
  const std::string base = dir.empty() ? "." : dir;
  WIN32_FIND_DATAW found;
  FindHandle search(::FindFirstFileW(Widen(base + PathSeparatorFor(base) + "*").c_str(), &found));
  if (!search.valid()) {
    // A drive's root holds no "." entry, so an empty one finds nothing.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND && IsDirectory(base)) return true;
    windows::SetErrnoFromLastError();
    return false;
  }
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") take(Narrow(name), found.dwFileAttributes);
  } while (::FindNextFileW(search.get(), &found));
  // FindNextFileW ends with ERROR_NO_MORE_FILES on a normal end. Any other error means the scan
  // stopped early.
  if (::GetLastError() == ERROR_NO_MORE_FILES) return true;
  windows::SetErrnoFromLastError();
  return false;
}

}  // namespace

const char kPathSeparator = '\\';

std::string::size_type LastSeparator(const std::string& path) { return path.find_last_of("\\/"); }

DirectoryListing ReadDirectory(const std::string& dir, bool (*wanted)(const std::string& name)) {
  DirectoryListing list;
  // Entries that `wanted` rejects, or that carry the hidden or system attribute, are left out.
  // Directories, devices and reparse points are kept but marked not plain.
  list.readable = ForEachEntry(dir, [&list, wanted](std::string name, DWORD attributes) {
    if (!wanted(name)) return;
    if ((attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0) return;
    const bool plain = (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                                      FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
    list.entries.push_back({std::move(name), plain});
  });
  // A listing is all or nothing: entries gathered before a failure are dropped, and list.error
  // takes the errno that ForEachEntry set.
  if (!list.readable) {
    list.error = errno;
    list.entries.clear();
  }
  return list;
}

std::string CurrentDirectory() {
  // With no buffer, the call returns the size needed including the null; once filled, it returns
  // the length without it. A result at or above n means the directory grew between the calls, so
  // an empty string is returned.
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return "";
  std::wstring dir(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, dir.data());
  if (got == 0 || got >= n) return "";
  dir.resize(got);
  return Narrow(dir);
}

// The user's short date and long time formats.
std::string LocalDateText() { return Formatted(DateFormat, DATE_SHORTDATE); }
std::string LocalTimeText() { return Formatted(::GetTimeFormatEx, 0); }

bool PathEntryExists(const std::string& path) {
  return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Devices have no directory entries here: a path holds a directory, a file
// or a link, or nothing.
OutputTarget ClassifyOutputTarget(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return OutputTarget::kNothing;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // A directory that is also a reparse point is reported as a file or link.
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link ? OutputTarget::kDirectory
                                                               : OutputTarget::kFileOrLink;
}

bool ReadSmallRegularFile(const std::string& path, uint64_t max_size, std::string* text,
                          std::string* why) {
  UniqueHandle handle(::CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) {
    *why = ErrorText(windows::SetErrnoFromLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  // Pipes, consoles and other non-disk handles are refused before any byte is read, and so are
  // directories opened through backup semantics.
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    *why = "not a regular file";
    return false;
  }
  const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
  // The two 32-bit halves form the size: high 1 and low 0 give 4294967296 bytes.
  if ((uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow) > max_size) {
    *why = too_large;
    return false;
  }
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(handle.get(), chunk, sizeof chunk, &got, nullptr)) {
      *why = ErrorText(windows::SetErrnoFromLastError());
      return false;
    }
    if (got == 0) return true;
    text->append(chunk, got);
    // The file may grow while it is read.
    if (text->size() > max_size) {
      *why = too_large;
      return false;
    }
  }
}

std::string FindSameFile(const std::string& path, const std::string& dir,
                         bool (*wanted)(const std::string& name)) {
  BY_HANDLE_FILE_INFORMATION target;
  // A path that cannot be identified gives an empty answer, and so does an unreadable directory,
  // because the scan's result is ignored. Once a match is found, found.empty() skips every later
  // entry, so the first match in listing order wins, spelled as on disk.
  if (!Identify(path, &target)) return "";
  const std::string base = dir.empty() ? "." : dir;
  const std::string sep = PathSeparatorFor(base);
  std::string found;
  ForEachEntry(dir, [&](const std::string& name, DWORD /*attributes*/) {
    BY_HANDLE_FILE_INFORMATION info;
    if (found.empty() && wanted(name) && Identify(base + sep + name, &info) &&
        SameFileInformation(info, target)) {
      found = base + sep + name;
    }
  });
  return found;
}

}  // namespace corvex
