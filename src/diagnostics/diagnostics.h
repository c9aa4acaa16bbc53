// Messages on standard error, trace lines and hex dumps on standard output.
// None of them waits for the reader: what a destination does not take at
// once waits in a bounded buffer and goes out as it takes more, in whole
// lines and in order; when the buffer is full, whole lines are dropped, and
// their number told where they went missing.
#pragma once

#include <cstddef>

namespace corvexd {

// The longest line; a longer message is cut to it and still ends a line.
constexpr std::size_t kLineMax = 512;
// What waits for standard output (and error, when both lead to one place),
// and for standard error.
constexpr std::size_t kOutputBufferMax = 32768;
constexpr std::size_t kErrorBufferMax = 16384;

// One diagnostic on standard error; the format carries its own line end.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// One trace line on standard output when tracing.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A fixed text, whole lines, on standard output (1) or error (2).
void say(int target, const char* text);

// Titled hex dump, 16 bytes a row, on standard output.
void dump(const char* title, const unsigned char* bytes, std::size_t count);

// Chooses, for standard output and error, a way to write that never waits,
// and whether they share one queue (the same file, terminal, pipe or socket).
// Without `reopen`, as where they cannot be opened again (no /proc, another
// user's terminal or pipe). Before it, and after resetOutput, output is
// written plainly, as in the tests.
void setUpOutput(bool reopen = true);
void resetOutput();
// True while something waits for either stream; then outputWaitsOn(target)
// (1 or 2) is the descriptor to wait on for room, or -1 for none, and
// flushOutput writes what it takes.
extern bool outputWaiting;
[[nodiscard]] int outputWaitsOn(int target);
void flushOutput(int target);
// A destination that refused a write (a full disk, a reader gone) is not
// waited on but tried again at this time on the monotonic clock (kNever:
// none), by retryOutput: the wait is bounded by outputWaitMs(its own bound).
[[nodiscard]] long long outputRetryAt();
[[nodiscard]] int outputWaitMs(int maxWaitMs);
void retryOutput(long long now);
void retryOutput(); // what is due now
// At the end: the newest line, if it was dropped, takes the room of the
// oldest; what waits goes out, for at most this long.
void finishOutput(int withinMs);
// A whole line for standard output, written at the next flushOutput(1).
void queueTraceLine(const char* line, std::size_t length);

} // namespace corvexd
