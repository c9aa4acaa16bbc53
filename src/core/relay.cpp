// Frame relay between the UDP socket and the serial port. Only the header is
// looked at; every frame passes byte for byte. Nothing here waits: frames for
// the board are queued and written as the line takes them, and the board's
// bytes are cut into frames as they come, so neither direction holds the
// other up.
#include "core/corvexd.h"
#include "core/syscall.h"
#include "diagnostics/diagnostics.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace corvexd {

int timerFd = -1;
long long passTime = kNever;

namespace {

// A message that bad input can provoke once per byte or per datagram: the
// first in a second is written in full, those that follow within that
// second only counted, and told in one line when it ends.
enum FloodKind : std::size_t {
  kUnknownByte,
  kBoardTooLong,
  kIncomplete,
  kSocketStart,
  kSocketLength,
  kSocketTooLong,
  kSendFailed,
  kFloodKinds
};
// Each kind's message in its own words, without its values.
constexpr std::array<const char*, kFloodKinds> kFloodWhat{
    "unknown byte from the CORVEX",
    "frame from the CORVEX too long",
    "incomplete frame from the CORVEX",
    "invalid start byte when reading from the socket",
    "invalid length when reading from the socket",
    "frame too long when reading from the socket",
    "error when writing to the socket"};

// Everything done on time, in the order it is done when due together: what
// can count a fault comes before the status line that tells the counts.
enum Duty : std::size_t {
  kFrameDeadline, // a frame from the board not whole a second after its start
  kKernelCheck,   // the kernel's drop count, read directly
  kBusyReport,    // drops reported at most once a second, with their count
  kKernelReport,
  kStatusLine,   // systemd's
  kFloodSummary, // one for each kind of flood
  kDuties = kFloodSummary + kFloodKinds
};

constexpr long long kLongAgo = -kReportIntervalMs;

struct Throttled {
  unsigned pending = 0;
  long long lastReport = kLongAgo;
};

struct Flood {
  long long windowEnd = kLongAgo;
  unsigned more = 0;
  int lastError = 0; // told with the count when not 0
};

[[nodiscard]] constexpr std::array<long long, kDuties> nothingDue() {
  std::array<long long, kDuties> due{};
  for (long long& at : due) {
    at = kNever;
  }
  due[kKernelCheck] = 0; // at once: the count the next ones are told against
  return due;
}

// All the relay keeps between passes, so that one assignment starts afresh.
// The buffers' contents need no resetting: these say what of them holds.
struct Relay {
  // Board to network: the frame being gathered begins the input buffer.
  // `inLength` is 0 until its header is whole and accepted.
  std::size_t inHeld = 0;
  std::size_t inLength = 0;
  // Network to board: whole frames waiting for the line, oldest first, in a
  // ring.
  std::size_t outHead = 0;
  std::size_t outSize = 0;
  RelayCounts counts{};
  Throttled busyDrops;
  Throttled kernelDrops;
  std::uint32_t kernelDropTotal = 0; // the socket's own count, as last seen
  std::array<Flood, kFloodKinds> floods{};
  // When each duty is next due (kNever: not armed), the earliest of them (a
  // pass before it looks at none), and what the timer descriptor is set to.
  std::array<long long, kDuties> due = nothingDue();
  long long nextDue = 0;
  long long timerSetAt = kNever;
  // When a moved count may next be told to systemd; kNever while it is not
  // told at all.
  long long statusFrom = kNever;
};
Relay relay;

// The board's bytes are read in right after the frame being gathered, so a
// frame goes out from where it was read; only a frame cut by the end of a
// read is moved, to the front.
std::array<unsigned char, kFrameMax + kSerialReadMax> inBytes;
std::array<unsigned char, kSerialQueueMax> outQueue;

[[nodiscard]] long long now() {
  if (passTime == kNever) {
    passTime = monotonicMs();
  }
  return passTime;
}

void arm(Duty duty, long long at) {
  relay.due[duty] = at;
  relay.nextDue = std::min(relay.nextDue, at);
}

// A count that systemd's status line tells has moved: the line is due when
// it may next go, unless due already (or not told at all: both kNever).
inline void tally(unsigned long long& count, unsigned by = 1) {
  count += by;
  if (relay.due[kStatusLine] > relay.statusFrom) {
    arm(kStatusLine, relay.statusFrom);
  }
}

void reportDue(Duty duty, Throttled& throttled, long long at) {
  if (throttled.pending == 0) {
    return;
  }
  if (at - throttled.lastReport < kReportIntervalMs) {
    arm(duty, throttled.lastReport + kReportIntervalMs);
    return;
  }
  if (duty == kBusyReport) {
    report("corvexd: serial line busy, %u frames from the socket dropped\n", throttled.pending);
  } else {
    report("corvexd: %u datagrams dropped by the kernel\n", throttled.pending);
  }
  throttled.pending = 0;
  throttled.lastReport = at;
}

void noteDrops(Duty duty, Throttled& throttled, unsigned count) {
  throttled.pending += count;
  reportDue(duty, throttled, now());
}

void summarise(std::size_t kind) {
  Flood& flood = relay.floods[kind];
  relay.due[kFloodSummary + kind] = kNever;
  if (flood.more == 0) {
    return;
  }
  if (flood.lastError != 0) {
    report("corvexd: %s: %u more in the last second, errno=%d\n", kFloodWhat[kind], flood.more,
           flood.lastError);
  } else {
    report("corvexd: %s: %u more in the last second\n", kFloodWhat[kind], flood.more);
  }
  flood.more = 0;
}

// True when the message is to be written in full now; otherwise it has been
// counted for the summary.
[[nodiscard]] bool admit(FloodKind kind, int error = 0) {
  Flood& flood = relay.floods[kind];
  flood.lastError = error;
  const long long at = now();
  if (at < flood.windowEnd) {
    if (flood.more++ == 0) {
      arm(static_cast<Duty>(kFloodSummary + std::size_t{kind}), flood.windowEnd);
    }
    return false;
  }
  summarise(kind);
  flood.windowEnd = at + kReportIntervalMs;
  return true;
}

// The socket's count of datagrams dropped after they reached it (a full
// receive buffer, a bad checksum, a socket filter or firewall: the kernel
// keeps one count for all). It comes with each datagram queued after a drop
// (SO_RXQ_OVFL), and is read directly (SO_MEMINFO) once a second, since a
// drop followed by silence brings no datagram to carry it. Either may lag
// the other; only a count ahead of the last one seen is news.
void noteKernelTotal(std::uint32_t total) {
  const auto ahead = static_cast<std::int32_t>(total - relay.kernelDropTotal);
  if (ahead <= 0) {
    return;
  }
  relay.kernelDropTotal = total;
  tally(relay.counts.kernel, static_cast<unsigned>(ahead));
  noteDrops(kKernelReport, relay.kernelDrops, static_cast<unsigned>(ahead));
}

[[gnu::noinline]] void noteKernelDrops(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t total = 0;
      std::memcpy(&total, CMSG_DATA(c), sizeof total);
      noteKernelTotal(total);
    }
  }
}

void readKernelDrops(long long at) {
  arm(kKernelCheck, at + kReportIntervalMs);
  std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t size = sizeof meminfo;
  // Without the option (an emulator, an old kernel) only the datagrams tell.
  if (getsockopt(sockFd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &size) == 0 &&
      size > SK_MEMINFO_DROPS * sizeof meminfo[0]) {
    noteKernelTotal(meminfo[SK_MEMINFO_DROPS]);
  }
}

// The queue's tail, where the next frame goes, and the room from there in
// one piece: to the ring's end, or to its head once the queue wraps.
[[nodiscard]] std::size_t queueTail(std::size_t& room) {
  const std::size_t end = relay.outHead + relay.outSize;
  const std::size_t tail = end < kSerialQueueMax ? end : end - kSerialQueueMax;
  room = end < kSerialQueueMax ? kSerialQueueMax - tail : relay.outHead - tail;
  return tail;
}

[[nodiscard]] bool enqueue(const unsigned char* frame, std::size_t length) {
  if (kSerialQueueMax - relay.outSize < length) {
    return false;
  }
  std::size_t room = 0;
  const std::size_t tail = queueTail(room);
  const std::size_t first = std::min(length, kSerialQueueMax - tail);
  std::memcpy(outQueue.data() + tail, frame, first);
  std::memcpy(outQueue.data(), frame + first, length - first);
  relay.outSize += length;
  return true;
}

void sendToPeer(const unsigned char* frame, std::size_t length) {
  if (debug) {
    dump("Serial data", frame, length);
  }
  if (sa.sin_port == 0) {
    tally(relay.counts.noPeer); // dropped unsaid, but a board heard by nobody shows in the status
    return;
  }
  // Not waiting for room in the socket's buffer: the board's side must not
  // stall behind a slow network.
  const ssize_t sent = sendToRetry(sockFd, frame, length, MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (sent != static_cast<ssize_t>(length)) {
    // The peer may be forged or out of reach for now; the bridge must go on.
    const int error = sent < 0 ? errno : 0;
    tally(relay.counts.sendFailed);
    if (admit(kSendFailed, error)) {
      report("corvexd: error when writing to the socket, len=%d, errno=%d\n",
             static_cast<int>(sent), error);
    }
    return;
  }
  tally(relay.counts.fromBoard);
}

// Where a frame given up is read again from: noise before a start byte can
// make a header that swallows a real frame, so the held bytes from the next
// start byte on are read again, and a frame among them goes on, with a
// second of its own.
[[nodiscard]] std::size_t nextStart(std::size_t frameAt, std::size_t held) {
  const unsigned char* const frame = inBytes.data() + frameAt;
  return frameAt + static_cast<std::size_t>(std::find(frame + 1, frame + held, kStartByte) - frame);
}

// Cuts the board's bytes inBytes[at, end) into frames, by count, so that
// payload bytes equal to the start byte are never taken for one; the frame
// being gathered is inBytes[0, inHeld) as it starts, and is again as it
// ends.
void gather(std::size_t at, std::size_t end) {
  unsigned char* const bytes = inBytes.data();
  std::size_t frameAt = 0;
  std::size_t held = relay.inHeld;
  std::size_t length = relay.inLength;
  while (at < end) {
    if (held == 0) {
      if (bytes[at] != kStartByte) {
        if (admit(kUnknownByte)) {
          report("corvexd: unknown byte from the CORVEX, 0x%02X\n", bytes[at]);
        }
        tally(relay.counts.board);
        ++at;
        continue;
      }
      frameAt = at;
    }
    if (length == 0) { // the header first: it says how much more to take
      const std::size_t take = std::min(kHeaderSize - held, end - at);
      at += take;
      held += take;
      if (held < kHeaderSize) {
        break;
      }
      length = declaredLength(bytes + frameAt, kHeaderSize);
      // A header whose length no frame of the board's has is text or line
      // noise. Reading its "payload" would deafen the bridge for as long,
      // so nothing more is taken for it.
      if (length > kFrameMax) {
        if (admit(kBoardTooLong)) {
          report("corvexd: frame from the CORVEX too long, %u bytes\n",
                 static_cast<unsigned>(length));
        }
        tally(relay.counts.board);
        at = nextStart(frameAt, held);
        held = 0;
        length = 0;
        relay.due[kFrameDeadline] = kNever;
        continue;
      }
    }
    const std::size_t take = std::min(length - held, end - at);
    at += take;
    held += take;
    if (held == length) {
      sendToPeer(bytes + frameAt, length);
      held = 0;
      length = 0;
      relay.due[kFrameDeadline] = kNever;
    }
  }
  if (held > 0 && frameAt > 0) {
    std::memmove(bytes, bytes + frameAt, held);
  }
  relay.inHeld = held;
  relay.inLength = length;
  if (held > 0 && relay.due[kFrameDeadline] == kNever) {
    arm(kFrameDeadline, now() + kFrameTimeLimitMs);
  }
}

void frameDeadline() {
  if (relay.inHeld == 0) {
    return;
  }
  if (admit(kIncomplete)) {
    report("corvexd: incomplete frame from the CORVEX, %u of %u bytes\n",
           static_cast<unsigned>(relay.inHeld),
           static_cast<unsigned>(relay.inHeld < kHeaderSize ? kHeaderSize : relay.inLength));
  }
  tally(relay.counts.board);
  const std::size_t held = relay.inHeld;
  relay.inHeld = 0;
  relay.inLength = 0;
  gather(nextStart(0, held), held);
}

void runDuty(std::size_t duty, long long at) {
  switch (duty) {
  case kFrameDeadline:
    frameDeadline();
    break;
  case kKernelCheck:
    readKernelDrops(at);
    break;
  case kBusyReport:
    reportDue(kBusyReport, relay.busyDrops, at);
    break;
  case kKernelReport:
    reportDue(kKernelReport, relay.kernelDrops, at);
    break;
  case kStatusLine:
    notifyStatus(at);
    break;
  default:
    summarise(duty - kFloodSummary);
    break;
  }
}

// The timer descriptor, at `at` on the monotonic clock, or disarmed.
void setTimer(long long at) {
  itimerspec setting{};
  if (at != kNever) {
    const long long clamped = std::max(at, 0LL);
    setting.it_value.tv_sec = static_cast<time_t>(clamped / 1000);
    // All zero would disarm it.
    setting.it_value.tv_nsec = static_cast<long>(clamped % 1000) * 1000000L + 1;
  }
  (void)timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &setting, nullptr);
  relay.timerSetAt = at;
}

} // namespace

RelayCounts& counts = relay.counts;

void parseSerial(const unsigned char* bytes, std::size_t count, long long at) {
  passTime = at;
  while (count > 0) {
    const std::size_t piece = std::min(count, kSerialReadMax);
    std::memcpy(inBytes.data() + relay.inHeld, bytes, piece);
    gather(relay.inHeld, relay.inHeld + piece);
    bytes += piece;
    count -= piece;
  }
}

namespace {

// A datagram whose frame does not fit the queue's tail in one piece.
std::array<unsigned char, kFrameMax> spare;
alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(std::uint32_t))> control;
iovec content{nullptr, kFrameMax};
msghdr message{&sa, sizeof sa, &content, 1, control.data(), control.size(), 0};

} // namespace

bool processSocket() {
  // Straight into the queue when a whole frame fits there in one piece.
  std::size_t room = 0;
  const std::size_t tail = queueTail(room);
  unsigned char* const frame = room >= kFrameMax ? outQueue.data() + tail : spare.data();
  content.iov_base = frame;
  ssize_t received;
  do {
    message.msg_namelen = sizeof sa;
    message.msg_controllen = control.size();
    // MSG_TRUNC yields the datagram's true length even when it is longer
    // than the buffer, so an oversized frame is never forwarded cut short.
    received = recvmsg(sockFd, &message, MSG_TRUNC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    report("corvexd: error when reading from the socket, errno=%d\n", errno);
    return false;
  }
  if (message.msg_controllen > 0) {
    noteKernelDrops(message);
  }
  const auto length = static_cast<std::size_t>(received);
  const std::size_t held = std::min(length, kFrameMax);
  if (debug) {
    dump("Socket data", frame, held);
  }
  if (held > 0 && frame[0] != kStartByte) {
    if (admit(kSocketStart)) {
      report("corvexd: invalid start byte when reading from the socket, 0x%02X\n", frame[0]);
    }
    tally(relay.counts.invalid);
    return true;
  }
  const std::size_t expected = declaredLength(frame, held);
  if (length != expected) {
    if (admit(kSocketLength)) {
      report("corvexd: invalid length when reading from the socket, %u=%d\n",
             static_cast<unsigned>(expected), static_cast<int>(length));
    }
    tally(relay.counts.invalid);
    return true;
  }
  if (length > held) {
    if (admit(kSocketTooLong)) {
      report("corvexd: frame too long when reading from the socket, %d bytes\n",
             static_cast<int>(length));
    }
    tally(relay.counts.invalid);
    return true;
  }
  if (frame != spare.data()) {
    relay.outSize += length;
  } else if (!enqueue(frame, length)) {
    tally(relay.counts.busy);
    noteDrops(kBusyReport, relay.busyDrops, 1);
    return true;
  }
  tally(relay.counts.toBoard);
  // An idle line takes the frame at once; a busy one when the wait says so.
  return relay.outSize != length || flushSerial();
}

bool flushSerial() {
  while (relay.outSize > 0) {
    const std::size_t run = std::min(relay.outSize, kSerialQueueMax - relay.outHead);
    const ssize_t written = ::write(serialFd, outQueue.data() + relay.outHead, run);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return true; // the line's own buffer is full: later
    }
    if (written < 0) {
      report("corvexd: error when writing to the serial port, errno=%d\n", errno);
      return false;
    }
    const auto taken = static_cast<std::size_t>(written);
    relay.outHead += taken;
    if (relay.outHead == kSerialQueueMax) {
      relay.outHead = 0;
    }
    relay.outSize -= taken;
    if (taken < run) {
      return true;
    }
  }
  relay.outHead = 0; // the next frame in one piece
  return true;
}

bool serialQueued() { return relay.outSize > 0; }

bool processSerial() {
  const ssize_t got = readRetry(serialFd, inBytes.data() + relay.inHeld, kSerialReadMax);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return true;
  }
  if (got <= 0) {
    // Readable but nothing to read (a hang-up), or the port failed.
    report("corvexd: error when reading from the serial port, errno=%d\n", got == 0 ? 0 : errno);
    return false;
  }
  gather(relay.inHeld, relay.inHeld + static_cast<std::size_t>(got));
  return true;
}

long long relayDueAt() { return relay.nextDue; }

void runRelayTimers(long long at) {
  passTime = at;
  if (at < relay.nextDue) {
    return;
  }
  for (std::size_t duty = 0; duty < kDuties; ++duty) {
    if (relay.due[duty] <= at) {
      relay.due[duty] = kNever;
      runDuty(duty, at);
    }
  }
  relay.nextDue = *std::min_element(relay.due.begin(), relay.due.end());
}

int openTimer() {
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) {
    report("corvexd: error when creating the timer, errno=%d\n", errno);
  }
  return fd;
}

void armTimer() {
  if (relay.nextDue < relay.timerSetAt) {
    setTimer(relay.nextDue);
  }
}

void timerFired() {
  runRelayTimers(now());
  setTimer(relay.nextDue); // also what makes it quiet until then
}

void statusDueFrom(long long from, bool retry) {
  relay.statusFrom = from;
  if (retry) {
    arm(kStatusLine, from);
  }
}

void resetRelay() {
  relay = Relay{};
  passTime = kNever;
  if (timerFd >= 0) {
    setTimer(kNever);
  }
}

} // namespace corvexd
