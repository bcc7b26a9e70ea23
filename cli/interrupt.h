// Ctrl-C and SIGTERM as a request to stop: the handler only records it, and
// the passes stop where the files stay consistent.
#pragma once

namespace corvex::cli {

// Installs the recording handler for SIGINT and SIGTERM (system calls are
// restarted), except for a signal the program was started ignoring.
void CatchInterrupts();

// The handler CatchInterrupts installs.
void OnInterrupt(int signal_number);

// True once SIGINT or SIGTERM arrived.
bool InterruptRequested();

}  // namespace corvex::cli
