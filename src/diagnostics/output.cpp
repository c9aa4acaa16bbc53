// Messages on standard error, trace lines and hex dumps on standard output,
// written without ever waiting for whoever reads them: a paused terminal, a
// pager or a stuck journald must not hold the relay. What a stream does not
// take at once waits in a buffer of its own, and goes out when the wait says
// the stream takes more; when that buffer is full, whole lines are dropped
// and counted, and one line says how many once there is room again.
#include "core/corvexd.h"
#include "core/syscall.h"
#include "diagnostics/diagnostics.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace corvexd {

int debug = 0; // here, with what it governs: the client's dumps need no more
bool outputWaiting = false;

namespace {

// How a stream is written without waiting, by what its descriptor is.
enum class Way {
  plain,   // a regular file (always writable), or before set-up: write()
  socket,  // journald's stream socket: send() with MSG_DONTWAIT
  guarded, // a pipe or terminal that could not be opened again: write at
           // most PIPE_BUF bytes, and only when poll() says there is room
};

struct Stream {
  int target;       // 1 or 2
  const char* name; // in the lost-lines line
  char* data;
  std::size_t size;
  int fd;
  Way way;
  std::size_t start; // what waits is data[start, end)
  std::size_t end;
  unsigned lost; // lines dropped since the last lost-lines line
};

// Sized for a burst of hex dumps (a 400-byte frame dumps to about 2 KiB).
std::array<char, 32768> outData;
std::array<char, 16384> errData;
std::array<Stream, 2> streams{{
    {STDOUT_FILENO, "standard output", outData.data(), outData.size(), STDOUT_FILENO, Way::plain, 0,
     0, 0},
    {STDERR_FILENO, "standard error", errData.data(), errData.size(), STDERR_FILENO, Way::plain, 0,
     0, 0},
}};
Stream& out = streams[0];
Stream& err = streams[1];

[[nodiscard]] bool waits(const Stream& s) { return s.start < s.end || s.lost > 0; }

void noteWaiting() { outputWaiting = waits(out) || waits(err); }

[[nodiscard]] ssize_t writeSome(const Stream& s) {
  const char* const from = s.data + s.start;
  const std::size_t count = s.end - s.start;
  switch (s.way) {
  case Way::socket:
    return send(s.fd, from, count, MSG_DONTWAIT | MSG_NOSIGNAL);
  case Way::guarded: {
    pollfd room{s.fd, POLLOUT, 0};
    if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) {
      errno = EAGAIN;
      return -1;
    }
    return write(s.fd, from, count < PIPE_BUF ? count : PIPE_BUF);
  }
  case Way::plain:
    break;
  }
  return write(s.fd, from, count);
}

[[nodiscard]] bool append(Stream& s, const char* line, std::size_t length) {
  if (s.size - (s.end - s.start) < length) {
    return false;
  }
  if (s.size - s.end < length) {
    std::memmove(s.data, s.data + s.start, s.end - s.start);
    s.end -= s.start;
    s.start = 0;
  }
  std::memcpy(s.data + s.end, line, length);
  s.end += length;
  return true;
}

// A whole line, or nothing and one more counted as lost. The count is told
// first, where the lines went missing, once there is room for it.
void queueLine(Stream& s, const char* line, std::size_t length) {
  if (s.lost > 0) {
    std::array<char, 96> notice{};
    const int n =
        std::snprintf(notice.data(), notice.size(),
                      "corvexd: %u lines of output lost: %s was not read\n", s.lost, s.name);
    if (n > 0 && append(s, notice.data(), static_cast<std::size_t>(n))) {
      s.lost = 0;
    }
  }
  if (s.lost > 0 || !append(s, line, length)) {
    ++s.lost;
  }
  noteWaiting();
}

// Writes what waits until the stream takes no more. A reader that has gone
// (EPIPE, a hung-up terminal) takes nothing ever again: what waited is let go.
void flush(Stream& s) {
  if (s.lost > 0 && s.start == s.end) {
    queueLine(s, "", 0); // the lost-lines line alone
  }
  while (s.start < s.end) {
    const ssize_t n = writeSome(s);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      noteWaiting();
      return;
    }
    if (n <= 0) {
      s.start = s.end;
      break;
    }
    s.start += static_cast<std::size_t>(n);
  }
  s.start = s.end = 0;
  noteWaiting();
}

__attribute__((format(printf, 2, 0))) void vqueue(Stream& s, const char* format,
                                                  std::va_list args) {
  std::array<char, 512> line{};
  const int n = std::vsnprintf(line.data(), line.size(), format, args);
  if (n > 0) {
    queueLine(s, line.data(), std::min(static_cast<std::size_t>(n), line.size() - 1));
  }
}

} // namespace

void setUpOutput() {
  for (Stream& s : streams) {
    struct stat status {};
    if (fstat(s.target, &status) != 0 || S_ISREG(status.st_mode)) {
      continue; // plain writes
    }
    if (S_ISSOCK(status.st_mode)) {
      s.way = Way::socket;
      continue;
    }
    // A description of its own, so that O_NONBLOCK is not also the shell's
    // that shares the terminal or pipe.
    std::array<char, 32> path{};
    std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", s.target);
    const int fd = open(path.data(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      s.fd = fd;
    } else {
      s.way = Way::guarded;
    }
  }
}

int outputWaitsOn(int target) {
  const Stream& s = streams[target == STDERR_FILENO ? 1 : 0];
  return waits(s) ? s.fd : -1;
}

void flushOutput(int target) { flush(streams[target == STDERR_FILENO ? 1 : 0]); }

void finishOutput(int withinMs) {
  const long long until = monotonicMs() + withinMs;
  for (long long left = withinMs; left > 0; left = until - monotonicMs()) {
    std::array<pollfd, 2> ready{
        {{outputWaitsOn(STDOUT_FILENO), POLLOUT, 0}, {outputWaitsOn(STDERR_FILENO), POLLOUT, 0}}};
    if (ready[0].fd < 0 && ready[1].fd < 0) {
      return;
    }
    if (poll(ready.data(), ready.size(), static_cast<int>(left)) > 0) {
      flush(out);
      flush(err);
    }
  }
}

void report(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  vqueue(err, format, args);
  va_end(args);
  flush(err);
}

void trace(const char* format, ...) {
  if (!debug) {
    return;
  }
  std::va_list args;
  va_start(args, format);
  vqueue(out, format, args);
  va_end(args);
  flush(out);
}

void queueTraceLine(const char* line, std::size_t length) { queueLine(out, line, length); }

} // namespace corvexd
