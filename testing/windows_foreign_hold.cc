/*
 * Opens an existing file for reading while other openers may only read, returning nullptr on
 * failure.
 */
#include "platform/windows_system.h"
#include "testing/foreign_hold.h"

namespace corvex::testing {

std::shared_ptr<void> HoldAsAnotherProgram(const std::string& path, bool /*reader*/) {
  HANDLE handle = ::CreateFileW(windows::Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  // The handle is closed when the last shared_ptr copy goes.
  return std::shared_ptr<void>(handle, [](void* held) { ::CloseHandle(held); });
}

}  // namespace corvex::testing
