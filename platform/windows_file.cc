// Windows implementation of the file service. "Without sharing" is share
// mode 0: while a table is open here, every other open of it fails, and an
// open of a table someone else holds fails with a sharing violation. Names
// are case-insensitive on Windows, so paths are used as given.

#include <cerrno>
#include <memory>
#include <string>

#include "platform/buffered_file.h"
#include "platform/file.h"
#include "platform/windows_system.h"

namespace corvex {
namespace {

using windows::ErrnoFor;
using windows::Narrow;
using windows::UniqueHandle;
using windows::Widen;

// The failure of the call just made, by its errno value.
Status LastError(const char* operation, const std::string& path) {
  return Status::FromSystem(ErrnoFor(::GetLastError()), operation, path);
}

class WindowsFile final : public BufferedFile {
 public:
  WindowsFile(UniqueHandle handle, std::string path)
      : BufferedFile(std::move(path)), handle_(std::move(handle)) {}

  // The volume's serial number and the file's index on it.
  bool Identify(FileIdentity* id) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle_.get(), &info)) return false;
    id->device = info.dwVolumeSerialNumber;
    id->inode = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    return true;
  }

  bool CountLinks(uint64_t* links) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle_.get(), &info)) return false;
    *links = info.nNumberOfLinks;
    return true;
  }

 protected:
  Result<uint64_t> ReadAt(uint8_t* out, uint64_t n, uint64_t at) override {
    OVERLAPPED where = At(at);
    DWORD got = 0;
    if (::ReadFile(handle_.get(), out, static_cast<DWORD>(n), &got, &where)) return uint64_t{got};
    if (::GetLastError() == ERROR_HANDLE_EOF) return uint64_t{0};
    return LastError("read", name());
  }

  Result<uint64_t> WriteAt(const uint8_t* in, uint64_t n, uint64_t at) override {
    OVERLAPPED where = At(at);
    DWORD put = 0;
    if (!::WriteFile(handle_.get(), in, static_cast<DWORD>(n), &put, &where)) {
      return LastError("write", name());
    }
    return uint64_t{put};
  }

  Result<uint64_t> Size() override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_.get(), &size)) return LastError("size", name());
    return static_cast<uint64_t>(size.QuadPart);
  }

  Status SyncData() override {
    if (!::FlushFileBuffers(handle_.get())) return LastError("sync", name());
    return Status::Ok();
  }

  Status Truncate(uint64_t length) override {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(length);
    if (!::SetFilePointerEx(handle_.get(), to, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(handle_.get())) {
      return LastError("set the length of", name());
    }
    return Status::Ok();
  }

 private:
  static OVERLAPPED At(uint64_t at) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    return where;
  }

  UniqueHandle handle_;
};

// Opens `path` with `disposition`; only a plain file is accepted, never a
// directory, device or link. `operation` names the call in a failure.
Result<std::unique_ptr<File>> OpenPlain(const std::string& path, DWORD access, DWORD share,
                                        DWORD disposition, const char* operation) {
  UniqueHandle handle(::CreateFileW(Widen(path).c_str(), access, share, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return LastError(operation, path);
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(handle.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return Status::FromSystem(
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? ELOOP : EISDIR, operation,
        path);
  }
  // Emptied only once the handle is ours alone, so a file someone holds is
  // kept as it is.
  if (disposition == OPEN_ALWAYS && !::SetEndOfFile(handle.get())) {
    return LastError(operation, path);
  }
  return std::make_unique<WindowsFile>(std::move(handle), path);
}

bool FlushFile(const std::wstring& path) {
  UniqueHandle handle(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  return handle.valid() && ::FlushFileBuffers(handle.get());
}

class WindowsFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(const std::string& path, OpenMode mode) override {
    const DWORD access = mode == OpenMode::kRead || mode == OpenMode::kReadNoLink
                             ? GENERIC_READ
                             : GENERIC_READ | GENERIC_WRITE;
    return OpenPlain(path, access, 0, OPEN_EXISTING, "open");
  }

  Result<std::unique_ptr<File>> OpenShared(const std::string& path) override {
    return OpenPlain(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     OPEN_EXISTING, "open");
  }

  Result<std::unique_ptr<File>> Create(const std::string& path) override {
    return OpenPlain(path, GENERIC_READ | GENERIC_WRITE, 0, OPEN_ALWAYS, "create");
  }

  bool Exists(const std::string& path) override {
    const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  }

  LinkKind LinkKindOf(const std::string& path) override {
    const std::wstring wide = Widen(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return LinkKind::kNone;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return LinkKind::kSymbolic;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return LinkKind::kNone;
    UniqueHandle handle(::CreateFileW(
        wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    return handle.valid() && ::GetFileInformationByHandle(handle.get(), &info) &&
                   info.nNumberOfLinks > 1
               ? LinkKind::kHard
               : LinkKind::kNone;
  }

  std::string Absolute(const std::string& path) override {
    const std::wstring wide = Widen(path);
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring full(needed, L'\0');
    const DWORD got = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (got == 0 || got >= needed) return path;
    full.resize(got);
    return Narrow(full);
  }

  // Names are found in any letter case here, by the system itself.
  bool EntryExists(const std::string& path) override {
    return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  }

  bool NotRegular(const std::string& path) override {
    const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  Status Delete(const std::string& path) override {
    // Fails while another program has the file open.
    if (::DeleteFileW(Widen(path).c_str()) == 0) return LastError("delete", path);
    return Status::Ok();
  }

  Status Rename(const std::string& from, const std::string& to) override {
    // Without MOVEFILE_REPLACE_EXISTING an existing target is refused.
    if (::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_WRITE_THROUGH) != 0) {
      return Status::Ok();
    }
    return LastError("rename", from + "' to '" + to);
  }

  // A directory cannot be flushed here: SyncDirectory stays the default,
  // which does nothing. What NTFS offers instead is the flush of the file
  // (FlushFileBuffers, done by Copy and by every Sync) and renames asked to
  // reach the disk before they return (MOVEFILE_WRITE_THROUGH).
  Status MakeDirectory(const std::string& path) override {
    if (::CreateDirectoryW(Widen(path).c_str(), nullptr) != 0) return Status::Ok();
    return LastError("make the directory", path);
  }

  // The number is the system's own code, as the backup's failure shows it.
  Status Copy(const std::string& from, const std::string& to) override {
    const DWORD error = CopyFile(from, to);
    if (error == ERROR_SUCCESS) return Status::Ok();
    return Status::Error(CodeForSystemError(ErrnoFor(error)), "copy", from + "' to '" + to,
                         static_cast<int>(error));
  }

  static DWORD CopyFile(const std::string& from, const std::string& to) {
    // The copy is written and flushed under a temporary name and then moved
    // to its name, so that neither a failed copy nor a power cut leaves half
    // a file there: a new target is refused if one appeared meanwhile, an
    // existing one (the user agreed to replace it) is replaced whole.
    const std::wstring source = Widen(from);
    const std::wstring target = Widen(to);
    const DWORD existing = ::GetFileAttributesW(target.c_str());
    // CopyFileW's own answer for a directory or a read-only file, which
    // moving a copy over the name would not always give.
    if (existing != INVALID_FILE_ATTRIBUTES &&
        (existing & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
      return ERROR_ACCESS_DENIED;
    }
    std::wstring written;
    for (unsigned n = 0;; ++n) {
      written = target + L".~" + std::to_wstring(n);
      if (::CopyFileW(source.c_str(), written.c_str(), TRUE)) break;
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS || n == 999) return error;
    }
    const DWORD replace = existing != INVALID_FILE_ATTRIBUTES ? MOVEFILE_REPLACE_EXISTING : 0;
    DWORD error = FlushFile(written) ? ERROR_SUCCESS : ::GetLastError();
    if (error == ERROR_SUCCESS &&
        !::MoveFileExW(written.c_str(), target.c_str(), replace | MOVEFILE_WRITE_THROUGH)) {
      error = ::GetLastError();
    }
    if (error != ERROR_SUCCESS) ::DeleteFileW(written.c_str());
    return error;
  }
};

}  // namespace

bool IsAbsolutePath(const std::string& path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  const bool letter = path.size() >= 3 &&
                      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path[1] == ':' && separator(path[2]);
}

FileSystem& RealFileSystem() {
  static WindowsFileSystem fs;
  return fs;
}

Result<std::unique_ptr<File>> CreateTemporaryFile() {
  wchar_t dir[MAX_PATH + 1];
  wchar_t name[MAX_PATH + 1];
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, dir);
  if (length == 0 || length > MAX_PATH || ::GetTempFileNameW(dir, L"cvx", 0, name) == 0) {
    return LastError("create", "a temporary file");
  }
  // Deleted with its last handle, however the run ends.
  UniqueHandle handle(::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!handle.valid()) {
    Status failed = LastError("create", Narrow(name));
    ::DeleteFileW(name);
    return failed;
  }
  return std::make_unique<WindowsFile>(std::move(handle), Narrow(name));
}

std::string ResolvePath(const std::string& path) { return path; }

uint64_t DirectoryReadsForResolving() { return 0; }

}  // namespace corvex
