// Ctrl-C (and on POSIX SIGTERM and SIGHUP) as a request to stop: the
// handler only records it, and the passes stop where the files stay
// consistent.
#pragma once

namespace corvex {

// Installs the recording handler for SIGINT, SIGTERM and SIGHUP (system calls are
// restarted), except for a signal the program was started ignoring. On
// Windows: a console control handler for Ctrl-C, Ctrl-Break and closing.
void CatchInterrupts();

// The handler CatchInterrupts installs.
void OnInterrupt(int signal_number);

// True once an interrupt arrived.
bool InterruptRequested();

// A write to a pipe whose reader went away fails with EPIPE instead of
// ending the program, so that it is reported like any failed write.
void IgnoreBrokenPipes();

}  // namespace corvex
