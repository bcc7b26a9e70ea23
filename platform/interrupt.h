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

// True once another program opened a file the real file system holds for a
// repair (FileSystem::Hold): a question waiting for an answer then returns
// as if interrupted, and the fix stops that table. Cleared when the holds
// are released.
bool HoldBreakRequested();
// The handler the real file system installs for the signal of a broken
// hold, and the reset when it releases its holds.
void OnHoldBreak(int signal_number);
void ClearHoldBreak();

// A write to a pipe whose reader went away fails with EPIPE instead of
// ending the program, so that it is reported like any failed write.
void IgnoreBrokenPipes();

}  // namespace corvex
