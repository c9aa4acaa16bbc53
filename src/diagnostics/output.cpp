// Messages on standard error, trace lines and hex dumps on standard output,
// written without ever waiting for whoever reads them: a paused terminal, a
// pager or a stuck journald must not hold the relay. What a destination does
// not take at once waits in a buffer of its own and goes out when the wait
// says it takes more. A reader receives whole lines in the order they were
// made: when the buffer is full, whole lines are dropped and counted, and one
// line says how many, where they went missing, once there is room again.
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

// How a destination is written without waiting, by what its descriptor is.
enum class Way {
  plain,  // a description of our own with O_NONBLOCK, a regular file, or
          // before set-up: write()
  socket, // journald's stream socket: send() with MSG_DONTWAIT
  fifo,   // a pipe that could not be opened again: at most PIPE_BUF bytes,
          // and only when poll() says a page of it is free
  none,   // a terminal that could not be opened again: nothing tells how
          // much it takes without waiting, so its lines are dropped, counted
};

// Where standard output or error leads. Both lead to one when they are the
// same file, terminal, pipe or socket, so that neither writes into the middle
// of the other's line.
struct Sink {
  const char* name; // in the lost-lines line, with its verb, when not shared
  char* data;
  std::size_t size;
  int fd;
  Way way = Way::plain;
  std::size_t start = 0; // what waits is data[start, end)
  std::size_t end = 0;
  bool midLine = false;  // the head line's first bytes have gone out
  int refusedWith = 0;   // the error of a write refused other than "later"
  long long retryAt = 0; // when such a refusal is tried again
  unsigned lost = 0;     // lines dropped since the last lost-lines line
  int lostWith = 0;      // the refusal they were dropped under (0: a full buffer)
  // The newest line made, kept while it is the newest and was dropped: the
  // reason for an exit is the one line its reader must get.
  std::size_t lastLength = 0;
  std::array<char, kLineMax> last{};
};

// Sized for a burst of hex dumps (a 400-byte frame dumps to about 2 KiB).
std::array<char, kOutputBufferMax> outData;
std::array<char, kErrorBufferMax> errData;
std::array<Sink, 2> sinks{{
    {"standard output was", outData.data(), outData.size(), STDOUT_FILENO},
    {"standard error was", errData.data(), errData.size(), STDERR_FILENO},
}};
// The sink of standard output ([0]) and of standard error ([1]).
std::array<Sink*, 2> route{&sinks[0], &sinks[1]};

constexpr long long kRetryMs = 1000;
constexpr std::size_t kNoticeMax = 128; // the lost-lines line, with room to spare
constexpr const char* kNoticeHead = "corvexd: ";
constexpr const char* kNoticeTail = " lines of output lost: ";

[[nodiscard]] Sink& sinkOf(int target) { return *route[target == STDERR_FILENO ? 1 : 0]; }

[[nodiscard]] bool waits(const Sink& s) { return s.start < s.end || s.lost > 0; }

void noteWaiting() { outputWaiting = waits(*route[0]) || waits(*route[1]); }

[[nodiscard]] ssize_t writeSome(const Sink& s) {
  const char* const from = s.data + s.start;
  const std::size_t count = s.end - s.start;
  switch (s.way) {
  case Way::socket:
    return send(s.fd, from, count, MSG_DONTWAIT | MSG_NOSIGNAL);
  case Way::fifo: {
    pollfd room{s.fd, POLLOUT, 0};
    if (poll(&room, 1, 0) != 1) {
      errno = EAGAIN;
      return -1;
    }
    if ((room.revents & POLLOUT) == 0) {
      errno = EPIPE; // POLLERR: the reader has gone, and would be polled for ever
      return -1;
    }
    return write(s.fd, from, std::min<std::size_t>(count, PIPE_BUF));
  }
  case Way::plain:
  case Way::none:
    break;
  }
  return write(s.fd, from, count);
}

[[nodiscard]] bool append(Sink& s, const char* line, std::size_t length) {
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

[[nodiscard]] int formatNotice(const Sink& s, std::array<char, kNoticeMax>& notice) {
  const char* const name = route[0] == route[1] ? "standard output and error were" : s.name;
  return s.lostWith != 0
             ? std::snprintf(notice.data(), notice.size(), "%s%u%s%s not written, errno=%d\n",
                             kNoticeHead, s.lost, kNoticeTail, name, s.lostWith)
             : std::snprintf(notice.data(), notice.size(), "%s%u%s%s not read\n", kNoticeHead,
                             s.lost, kNoticeTail, name);
}

// The lost-lines line, where the lines went missing: true once queued.
[[nodiscard]] bool appendNotice(Sink& s) {
  std::array<char, kNoticeMax> notice{};
  const int n = formatNotice(s, notice);
  if (n <= 0 || !append(s, notice.data(), static_cast<std::size_t>(n))) {
    return false;
  }
  s.lost = 0;
  s.lostWith = 0;
  s.lastLength = 0; // told among them
  return true;
}

void drop(Sink& s, const char* line, std::size_t length) {
  ++s.lost;
  if (s.refusedWith != 0) {
    s.lostWith = s.refusedWith;
  }
  s.lastLength = std::min(length, s.last.size());
  std::memcpy(s.last.data(), line, s.lastLength);
}

// A whole line, or nothing and one more counted as lost. Until the count of
// lines lost is queued, the lines after them are lost too: a reader never
// gets a line made after others that it is told of later.
void queueLine(Sink& s, const char* line, std::size_t length) {
  if (s.way == Way::none || (s.lost > 0 && !appendNotice(s)) || !append(s, line, length)) {
    drop(s, line, length);
  } else {
    s.lastLength = 0;
  }
  noteWaiting();
}

// Writes what waits until the destination takes no more, then the line
// telling of lines lost meanwhile. One that refuses otherwise (a full disk, a
// reader gone, a hung-up terminal) keeps what waits and is not waited on: it
// is tried again with the next line, and a second later.
void flush(Sink& s) {
  for (;;) {
    if (s.lost > 0 && s.start == s.end && s.way != Way::none && !appendNotice(s)) {
      break;
    }
    if (s.start == s.end) {
      break;
    }
    const ssize_t n = writeSome(s);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    if (n <= 0) {
      s.refusedWith = n < 0 ? errno : EIO;
      s.retryAt = monotonicMs() + kRetryMs;
      break;
    }
    s.refusedWith = 0;
    s.start += static_cast<std::size_t>(n);
    s.midLine = s.data[s.start - 1] != '\n';
  }
  if (s.start == s.end) {
    s.start = s.end = 0;
  }
  noteWaiting();
}

// Where the line that holds data[at] ends, its line end included.
[[nodiscard]] std::size_t afterLine(const Sink& s, std::size_t at) {
  const void* const lineEnd = std::memchr(s.data + at, '\n', s.end - at);
  return lineEnd != nullptr
             ? static_cast<std::size_t>(static_cast<const char*>(lineEnd) - s.data) + 1
             : s.end;
}

// Lines a dropped stretch of the buffer held: a lost-lines line stands for
// the lines it counts.
[[nodiscard]] unsigned linesIn(const char* line, const char* end) {
  const std::size_t head = std::strlen(kNoticeHead);
  const std::size_t tail = std::strlen(kNoticeTail);
  unsigned told = 0;
  const char* p = line + head;
  if (static_cast<std::size_t>(end - line) > head && std::memcmp(line, kNoticeHead, head) == 0) {
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      told = told * 10U + static_cast<unsigned>(*p - '0');
    }
  }
  const bool notice = p > line + head && static_cast<std::size_t>(end - p) > tail &&
                      std::memcmp(p, kNoticeTail, tail) == 0;
  return notice ? told : 1U;
}

// The newest line, dropped for want of room, takes the room of the oldest
// waiting lines (counted as lost), behind the tail of a line already begun,
// and goes after the line that tells of them: the reason for an exit is the
// one line its reader must get.
void keepLastWord(Sink& s) {
  if (s.lastLength == 0 || s.lost == 0 || s.way == Way::none) {
    return;
  }
  --s.lost; // it is kept after all
  const std::size_t from = s.midLine ? afterLine(s, s.start) : s.start;
  const std::size_t needed = s.lastLength + kNoticeMax;
  std::size_t upTo = from;
  while (upTo < s.end && s.size - (s.end - s.start) + (upTo - from) < needed) {
    const std::size_t next = afterLine(s, upTo);
    s.lost += linesIn(s.data + upTo, s.data + next);
    upTo = next;
  }
  std::memmove(s.data + from, s.data + upTo, s.end - upTo);
  s.end -= upTo - from;
  const std::size_t length = s.lastLength;
  if ((s.lost == 0 || appendNotice(s)) && append(s, s.last.data(), length)) {
    s.lastLength = 0;
  }
  noteWaiting();
}

__attribute__((format(printf, 2, 0))) void vqueue(Sink& s, const char* format, std::va_list args) {
  std::array<char, kLineMax> line{};
  const int n = std::vsnprintf(line.data(), line.size(), format, args);
  if (n <= 0) {
    return;
  }
  auto length = static_cast<std::size_t>(n);
  if (length >= line.size()) { // cut to the buffer, still a line
    length = line.size() - 1;
    line[length - 1] = '\n';
  }
  queueLine(s, line.data(), length);
}

// The same file, terminal, pipe or socket.
[[nodiscard]] bool sameDestination(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// A description of its own for a terminal or pipe, so that O_NONBLOCK is not
// also the shell's that shares it; where it cannot be had (no /proc, or the
// terminal or pipe belongs to another user), the fallback its kind allows.
void chooseWay(Sink& s, const struct stat& status, bool reopen) {
  if (S_ISREG(status.st_mode)) {
    return; // never waits but for the disk
  }
  if (S_ISSOCK(status.st_mode)) {
    s.way = Way::socket;
    return;
  }
  std::array<char, 32> path{};
  std::snprintf(path.data(), path.size(), "/proc/self/fd/%d", s.fd);
  const int fd = reopen ? open(path.data(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    s.fd = fd;
  } else if (S_ISFIFO(status.st_mode)) {
    s.way = Way::fifo;
  } else {
    s.way = Way::none;
  }
}

} // namespace

void resetOutput() {
  for (Sink& s : sinks) {
    if (s.fd > STDERR_FILENO) {
      close(s.fd);
    }
    s = Sink{s.name, s.data, s.size, &s == &sinks[0] ? STDOUT_FILENO : STDERR_FILENO};
  }
  route = {&sinks[0], &sinks[1]};
  outputWaiting = false;
}

void setUpOutput(bool reopen) {
  resetOutput();
  std::array<struct stat, 2> status{};
  std::array<bool, 2> known{};
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    known[i] = fstat(sinks[i].fd, &status[i]) == 0;
    if (known[i]) {
      chooseWay(sinks[i], status[i], reopen);
    }
  }
  if (known[0] && known[1] && sameDestination(status[0], status[1])) {
    if (sinks[1].fd > STDERR_FILENO) {
      close(sinks[1].fd);
      sinks[1].fd = STDERR_FILENO;
    }
    route[1] = &sinks[0];
  }
}

int outputWaitsOn(int target) {
  if (target == STDERR_FILENO && route[1] == route[0]) {
    return -1; // one destination, waited on once
  }
  const Sink& s = sinkOf(target);
  return waits(s) && s.refusedWith == 0 && s.way != Way::none ? s.fd : -1;
}

long long outputRetryAt() {
  long long at = kNever;
  for (const Sink& s : sinks) {
    if (waits(s) && s.refusedWith != 0) {
      at = std::min(at, s.retryAt);
    }
  }
  return at;
}

int outputWaitMs(int maxWaitMs) {
  const long long at = outputRetryAt();
  if (at == kNever) {
    return maxWaitMs;
  }
  const long long left = std::max(at - monotonicMs(), 0LL);
  return maxWaitMs >= 0 && maxWaitMs < left ? maxWaitMs : static_cast<int>(left);
}

void retryOutput() {
  if (outputRetryAt() != kNever) {
    retryOutput(monotonicMs());
  }
}

void retryOutput(long long now) {
  for (Sink& s : sinks) {
    if (waits(s) && s.refusedWith != 0 && s.retryAt <= now) {
      flush(s);
    }
  }
}

void flushOutput(int target) { flush(sinkOf(target)); }

void finishOutput(int withinMs) {
  for (Sink& s : sinks) {
    keepLastWord(s);
  }
  const long long until = monotonicMs() + withinMs;
  for (long long now = monotonicMs(); now < until; now = monotonicMs()) {
    std::array<pollfd, 2> ready{
        {{outputWaitsOn(STDOUT_FILENO), POLLOUT, 0}, {outputWaitsOn(STDERR_FILENO), POLLOUT, 0}}};
    const long long retry = outputRetryAt();
    if (ready[0].fd < 0 && ready[1].fd < 0 && retry == kNever) {
      return;
    }
    const long long wake = std::min(until, retry);
    if (poll(ready.data(), ready.size(), static_cast<int>(std::max(wake - now, 0LL))) > 0) {
      for (std::size_t i = 0; i < ready.size(); ++i) {
        if (ready[i].revents != 0) {
          flush(sinkOf(static_cast<int>(i) + 1));
        }
      }
    }
    retryOutput(monotonicMs());
  }
}

void report(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  vqueue(sinkOf(STDERR_FILENO), format, args);
  va_end(args);
  flush(sinkOf(STDERR_FILENO));
}

void trace(const char* format, ...) {
  if (!debug) {
    return;
  }
  std::va_list args;
  va_start(args, format);
  vqueue(sinkOf(STDOUT_FILENO), format, args);
  va_end(args);
  flush(sinkOf(STDOUT_FILENO));
}

void say(int target, const char* text) {
  Sink& s = sinkOf(target);
  queueLine(s, text, std::strlen(text));
  flush(s);
}

void queueTraceLine(const char* line, std::size_t length) {
  queueLine(sinkOf(STDOUT_FILENO), line, length);
}

} // namespace corvexd
