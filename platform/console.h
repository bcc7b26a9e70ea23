// The standard streams and the terminal (on Windows: the console) behind
// them, by C runtime descriptor.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/status.h"

namespace corvex {

inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// What the user types at the terminal to end input.
extern const char kEndOfInputKey[];

// True when `fd` is a terminal (a console on Windows; the NUL device is not).
bool IsTerminal(int fd);

// The width of the terminal at `fd` in columns, 0 when unknown.
int TerminalColumns(int fd);

// A closed standard descriptor would be taken by the next file opened, so
// the list could land in the log: each closed one is held by the null
// device (stdout read-only, so that every write to it fails). On Windows
// the console is also set to show UTF-8.
void SetUpStandardStreams();

// Writes all `n` bytes to `fd`, going on after interruptions. Gives the
// number written (short only on failure), or why nothing was, naming the
// descriptor `name`.
Result<uint64_t> WriteToDescriptor(int fd, const void* bytes, uint64_t n, const std::string& name);

enum class LineRead { kLine, kEnded, kInterrupted };

// Reads one line (without its line end) typed at the terminal `fd`, echoed as
// the terminal echoes. An interrupt that arrives before the line end ends the
// wait at once (kInterrupted; the part typed is dropped), also one that
// arrived before the call. kEnded: input ended or failed.
LineRead ReadTerminalLine(int fd, std::string* line);
// True when `fd` is an open descriptor.
bool DescriptorIsOpen(int fd);

// Opens the existing character device or FIFO `path` for writing as it is:
// never created, truncated or locked, a FIFO without waiting for a reader
// (ENXIO when it has none). Returns the descriptor, or -1 with errno set
// (EINVAL when `path` is something else).
int OpenDeviceForWriting(const std::string& path);

// Closes a descriptor OpenDeviceForWriting gave.
void CloseDescriptor(int fd);

// Turns echo off at the terminal `fd`, writes `shown` to `out`, and reads
// one line (without its line end) into `*line`. `*ended` says whether input
// ended, failed or an interrupt arrived before the line end (a line cut by an
// interrupt is dropped). Echo is restored afterwards, also when a signal ends
// the program meanwhile. False, with nothing read, when `fd` is no terminal
// (nothing shown) or echo could not be turned off (`shown` and a line end
// written).
bool ReadLineWithoutEcho(int fd, std::FILE* out, const std::string& shown, std::string* line,
                         bool* ended);

}  // namespace corvex
