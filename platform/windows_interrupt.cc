#include <atomic>

#include "platform/interrupt.h"
#include "platform/windows_system.h"

namespace corvex {
namespace {

// Set from the console's own handler thread.
std::atomic<bool> g_requested{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  OnInterrupt(static_cast<int>(event));
  return TRUE;
}

}  // namespace

void OnInterrupt(int /*signal_number*/) { g_requested = true; }

bool InterruptRequested() { return g_requested; }

bool HoldBreakRequested() { return false; }
void OnHoldBreak(int /*signal_number*/) {}
void ClearHoldBreak() {}

void CatchInterrupts() { ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

// Windows raises no signal for a pipe whose reader went away.
void IgnoreBrokenPipes() {}

}  // namespace corvex
