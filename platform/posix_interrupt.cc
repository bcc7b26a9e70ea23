#include <csignal>
#include <initializer_list>

#include "platform/interrupt.h"

namespace corvex {
namespace {

volatile std::sig_atomic_t g_requested = 0;
volatile std::sig_atomic_t g_hold_broken = 0;

}  // namespace

void OnInterrupt(int /*signal_number*/) { g_requested = 1; }

bool InterruptRequested() { return g_requested != 0; }

bool HoldBreakRequested() { return g_hold_broken != 0; }
void OnHoldBreak(int /*signal_number*/) { g_hold_broken = 1; }
void ClearHoldBreak() { g_hold_broken = 0; }

void CatchInterrupts() {
  // A hangup at a question would otherwise end the run with nothing said
  // and nothing flushed: it stops the run as Ctrl-C does.
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous = {};
    ::sigaction(signal_number, nullptr, &previous);
    // cron and nohup may start us ignoring a signal; it stays ignored.
    if (previous.sa_handler == SIG_IGN) continue;
    struct sigaction handler = {};
    handler.sa_handler = OnInterrupt;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    ::sigaction(signal_number, &handler, nullptr);
  }
}

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace corvex
