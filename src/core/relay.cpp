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
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace corvexd {

RelayCounts counts{};

namespace {

using FrameBuffer = std::array<unsigned char, kFrameMax>;

// Board to network: the frame being gathered. `inLength` is 0 until its
// header is whole and accepted.
FrameBuffer inFrame;
std::size_t inHeld = 0;
std::size_t inLength = 0;
long long inDeadline = kNever;
std::array<unsigned char, kSerialReadMax> inChunk;

// Network to board: whole frames waiting for the line, oldest first, in a
// ring.
std::array<unsigned char, kSerialQueueMax> outQueue;
std::size_t outHead = 0;
std::size_t outSize = 0;

// Drops that would flood the log one by one under overload are reported at
// most once a second, with the count since the last report.
struct Throttled {
  void (*write)(unsigned count);
  unsigned pending;
  long long lastReport;
};
constexpr long long kLongAgo = -kReportIntervalMs;
Throttled busyDrops{
    [](unsigned n) { report("corvexd: serial line busy, %u frames from the socket dropped\n", n); },
    0, kLongAgo};
Throttled kernelDrops{
    [](unsigned n) { report("corvexd: %u datagrams dropped by the kernel\n", n); }, 0, kLongAgo};
std::uint32_t kernelDropTotal = 0; // the socket's own count, as last seen
long long kernelCheckAt = 0;       // when that count is next read directly

void reportDue(Throttled& throttled, long long now) {
  if (throttled.pending > 0 && now - throttled.lastReport >= kReportIntervalMs) {
    throttled.write(throttled.pending);
    throttled.pending = 0;
    throttled.lastReport = now;
  }
}

void noteDrops(Throttled& throttled, unsigned count, long long now) {
  throttled.pending += count;
  reportDue(throttled, now);
}

[[nodiscard]] long long dueAt(const Throttled& throttled) {
  return throttled.pending > 0 ? throttled.lastReport + kReportIntervalMs : kNever;
}

// A message that bad input can provoke once per byte or per datagram. Written
// with a blocking write, a flood of them would hold the relay behind a log
// reader that lags; so the first in a second is written in full, and those
// that follow within that second are only counted, and told in one line when
// it ends.
struct Flood {
  long long windowEnd = kLongAgo;
  unsigned more = 0;
  int lastError = 0; // told with the count when not 0
};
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
std::array<Flood, kFloodKinds> floods;

void summarise(std::size_t kind) {
  Flood& flood = floods[kind];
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
[[nodiscard]] bool admit(FloodKind kind, long long now, int error = 0) {
  Flood& flood = floods[kind];
  flood.lastError = error;
  if (now < flood.windowEnd) {
    ++flood.more;
    return false;
  }
  summarise(kind);
  flood.windowEnd = now + kReportIntervalMs;
  return true;
}

// The socket's count of datagrams dropped after they reached it (a full
// receive buffer, a bad checksum, a socket filter or firewall: the kernel
// keeps one count for all). It comes with each datagram queued after a drop
// (SO_RXQ_OVFL), and is read directly (SO_MEMINFO) once a second, since a
// drop followed by silence brings no datagram to carry it. Either may lag
// the other; only a count ahead of the last one seen is news.
void noteKernelTotal(std::uint32_t total, long long now) {
  const auto ahead = static_cast<std::int32_t>(total - kernelDropTotal);
  if (ahead <= 0) {
    return;
  }
  kernelDropTotal = total;
  counts.kernel += static_cast<unsigned>(ahead);
  noteDrops(kernelDrops, static_cast<unsigned>(ahead), now);
}

void noteKernelDrops(msghdr& message, long long now) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t total = 0;
      std::memcpy(&total, CMSG_DATA(c), sizeof total);
      noteKernelTotal(total, now);
    }
  }
}

void readKernelDrops(long long now) {
  kernelCheckAt = now + kReportIntervalMs;
  std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t size = sizeof meminfo;
  // Without the option (an emulator, an old kernel) only the datagrams tell.
  if (getsockopt(sockFd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &size) == 0 &&
      size > SK_MEMINFO_DROPS * sizeof meminfo[0]) {
    noteKernelTotal(meminfo[SK_MEMINFO_DROPS], now);
  }
}

[[nodiscard]] bool enqueue(const unsigned char* frame, std::size_t length) {
  if (kSerialQueueMax - outSize < length) {
    return false;
  }
  const std::size_t tail = (outHead + outSize) % kSerialQueueMax;
  const std::size_t first = std::min(length, kSerialQueueMax - tail);
  std::memcpy(outQueue.data() + tail, frame, first);
  std::memcpy(outQueue.data(), frame + first, length - first);
  outSize += length;
  return true;
}

void sendToPeer(const unsigned char* frame, std::size_t length, long long now) {
  if (debug) {
    dump("Serial data", frame, length);
  }
  if (sa.sin_port == 0) {
    ++counts.noPeer; // dropped unsaid, but a board heard by nobody shows in the status
    return;
  }
  errno = 0;
  // Not waiting for room in the socket's buffer: the board's side must not
  // stall behind a slow network.
  const ssize_t sent = sendToRetry(sockFd, frame, length, MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (sent != static_cast<ssize_t>(length)) {
    // The peer may be forged or out of reach for now; the bridge must go on.
    const int error = errno;
    ++counts.sendFailed;
    if (admit(kSendFailed, now, error)) {
      report("corvexd: error when writing to the socket, len=%d, errno=%d\n",
             static_cast<int>(sent), error);
    }
    return;
  }
  ++counts.fromBoard;
}

// Gives up the frame being gathered. Noise before a start byte can make a
// header that swallows a real frame, so the held bytes from the next start
// byte on are read again: a frame among them goes on, with a second of its
// own.
void resynchronise(long long now) {
  FrameBuffer rest;
  const auto held = inFrame.begin() + static_cast<std::ptrdiff_t>(inHeld);
  const auto kept = std::copy(std::find(inFrame.begin() + 1, held, kStartByte), held, rest.begin());
  inHeld = 0;
  inLength = 0;
  inDeadline = kNever;
  parseSerial(rest.data(), static_cast<std::size_t>(kept - rest.begin()), now);
}

// A header whose length no frame of the board's has is text or line noise.
// Reading its "payload" would deafen the bridge for as long, so nothing more
// is consumed for it.
void rejectHeader(long long now) {
  if (admit(kBoardTooLong, now)) {
    report("corvexd: frame from the CORVEX too long, %u bytes\n", static_cast<unsigned>(inLength));
  }
  ++counts.board;
  resynchronise(now);
}

} // namespace

// Cuts the board's bytes into frames, by count, so that payload bytes equal
// to the start byte are never taken for one.
void parseSerial(const unsigned char* bytes, std::size_t count, long long now) {
  const unsigned char* const end = bytes + count;
  while (bytes < end) {
    if (inHeld == 0) {
      const unsigned char byte = *bytes++;
      if (byte != kStartByte) {
        if (admit(kUnknownByte, now)) {
          report("corvexd: unknown byte from the CORVEX, 0x%02X\n", byte);
        }
        ++counts.board;
        continue;
      }
      inFrame[0] = byte;
      inHeld = 1;
      inDeadline = now + kFrameTimeLimitMs;
      continue;
    }
    const std::size_t want = (inHeld < kHeaderSize ? kHeaderSize : inLength) - inHeld;
    const std::size_t take = std::min(want, static_cast<std::size_t>(end - bytes));
    std::memcpy(inFrame.data() + inHeld, bytes, take);
    bytes += take;
    inHeld += take;
    if (inHeld == kHeaderSize && inLength == 0) {
      inLength = declaredLength(inFrame.data(), kHeaderSize);
      if (inLength > kFrameMax) {
        rejectHeader(now);
        continue;
      }
    }
    if (inHeld == inLength) {
      sendToPeer(inFrame.data(), inLength, now);
      inHeld = 0;
      inLength = 0;
      inDeadline = kNever;
    }
  }
}

bool processSocket() {
  FrameBuffer frame;
  alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(std::uint32_t))> control;
  iovec content{frame.data(), frame.size()};
  msghdr message{};
  message.msg_name = &sa;
  message.msg_iov = &content;
  message.msg_iovlen = 1;
  ssize_t received;
  do {
    message.msg_namelen = sizeof sa;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    // MSG_TRUNC yields the datagram's true length even when it is longer
    // than the buffer, so an oversized frame is never forwarded cut short.
    received = recvmsg(sockFd, &message, MSG_TRUNC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    report("corvexd: error when reading from the socket, errno=%d\n", errno);
    return false;
  }
  const long long now = monotonicMs();
  noteKernelDrops(message, now);
  const auto length = static_cast<std::size_t>(received);
  const std::size_t held = std::min(length, frame.size());
  if (debug) {
    dump("Socket data", frame.data(), held);
  }
  if (held > 0 && frame[0] != kStartByte) {
    if (admit(kSocketStart, now)) {
      report("corvexd: invalid start byte when reading from the socket, 0x%02X\n", frame[0]);
    }
    ++counts.invalid;
    return true;
  }
  const std::size_t expected = declaredLength(frame.data(), held);
  if (length != expected) {
    if (admit(kSocketLength, now)) {
      report("corvexd: invalid length when reading from the socket, %u=%d\n",
             static_cast<unsigned>(expected), static_cast<int>(length));
    }
    ++counts.invalid;
    return true;
  }
  if (length > held) {
    if (admit(kSocketTooLong, now)) {
      report("corvexd: frame too long when reading from the socket, %d bytes\n",
             static_cast<int>(length));
    }
    ++counts.invalid;
    return true;
  }
  if (!enqueue(frame.data(), length)) {
    ++counts.busy;
    noteDrops(busyDrops, 1, now);
    return true;
  }
  ++counts.toBoard;
  // An idle line takes the frame at once; a busy one when the wait says so.
  return outSize != length || flushSerial();
}

bool flushSerial() {
  while (outSize > 0) {
    const std::size_t run = std::min(outSize, kSerialQueueMax - outHead);
    const ssize_t written = ::write(serialFd, outQueue.data() + outHead, run);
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
    outHead = (outHead + taken) % kSerialQueueMax;
    outSize -= taken;
    if (taken < run) {
      return true;
    }
  }
  outHead = 0; // the next frame in one piece
  return true;
}

bool serialQueued() { return outSize > 0; }

bool processSerial() {
  const ssize_t got = readRetry(serialFd, inChunk.data(), inChunk.size());
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return true;
  }
  if (got <= 0) {
    // Readable but nothing to read (a hang-up), or the port failed.
    report("corvexd: error when reading from the serial port, errno=%d\n", got == 0 ? 0 : errno);
    return false;
  }
  parseSerial(inChunk.data(), static_cast<std::size_t>(got), monotonicMs());
  return true;
}

long long relayDueAt() {
  long long due = std::min({inDeadline, kernelCheckAt, dueAt(busyDrops), dueAt(kernelDrops)});
  for (const Flood& flood : floods) {
    due = std::min(due, flood.more > 0 ? flood.windowEnd : kNever);
  }
  return due;
}

void runRelayTimers(long long now) {
  if (inHeld > 0 && now >= inDeadline) {
    if (admit(kIncomplete, now)) {
      report("corvexd: incomplete frame from the CORVEX, %u of %u bytes\n",
             static_cast<unsigned>(inHeld),
             static_cast<unsigned>(inHeld < kHeaderSize ? kHeaderSize : inLength));
    }
    ++counts.board;
    resynchronise(now);
  }
  if (now >= kernelCheckAt) {
    readKernelDrops(now);
  }
  reportDue(busyDrops, now);
  reportDue(kernelDrops, now);
  for (std::size_t kind = 0; kind < kFloodKinds; ++kind) {
    if (now >= floods[kind].windowEnd) {
      summarise(kind);
    }
  }
}

void resetRelay() {
  inHeld = 0;
  inLength = 0;
  inDeadline = kNever;
  outHead = 0;
  outSize = 0;
  counts = RelayCounts{};
  busyDrops.pending = 0;
  busyDrops.lastReport = kLongAgo;
  kernelDrops.pending = 0;
  kernelDrops.lastReport = kLongAgo;
  kernelDropTotal = 0;
  kernelCheckAt = 0;
  floods.fill(Flood{});
}

} // namespace corvexd
