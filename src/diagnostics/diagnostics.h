// Messages on standard error, trace lines and hex dumps on standard output.
// None of them waits for the reader: what a stream does not take at once
// waits in a bounded buffer and goes out as the stream takes more; when the
// buffer is full, whole lines are dropped, and their number told later.
#pragma once

#include <cstddef>

namespace corvexd {

// One diagnostic on standard error; the format carries its own line end.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One trace line on standard output when tracing.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Titled hex dump, 16 bytes a row, on standard output.
void dump(const char* title, const unsigned char* bytes, std::size_t count);

// Chooses, for standard output and error, a way to write that never waits
// (before it, output is written plainly, as in the tests).
void setUpOutput();
// True while something waits for either stream; then outputWaitsOn(target)
// (1 or 2) is the descriptor to wait on for room, or -1 for a stream with
// nothing waiting, and flushOutput writes what it takes.
extern bool outputWaiting;
[[nodiscard]] int outputWaitsOn(int target);
void flushOutput(int target);
// At the end: what waits goes out, for at most this long.
void finishOutput(int withinMs);
// A whole line for standard output, written at the next flushOutput(1).
void queueTraceLine(const char* line, std::size_t length);

} // namespace corvexd
