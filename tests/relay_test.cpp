// The relay handlers against a loopback UDP socket and a pseudo-terminal
// whose master end plays the board.
#include "core/corvexd.h"
#include "core/syscall.h"
#include "device/device.h"
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>

namespace corvexd::test {
namespace {

// How many bytes the line takes at the next write to it (linked with --wrap),
// as a line whose buffer has room for only part of a frame; -1: as it comes.
int lineTakes = -1;

} // namespace
} // namespace corvexd::test

extern "C" ssize_t __real_write(int fd, const void* buf, size_t count);
extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t count) {
  int& takes = corvexd::test::lineTakes;
  if (fd == corvexd::serialFd && takes >= 0) {
    count = std::min(count, static_cast<size_t>(takes));
    takes = -1;
  }
  return __real_write(fd, buf, count);
}

namespace corvexd::test {
namespace {

constexpr milliseconds kQuiet{100};
constexpr milliseconds kWait{3000};

Bytes filled(std::size_t count, std::uint8_t value) { return Bytes(count, value); }

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    debug = 0;
    serialFd = openSerialAt(board.slavePath().c_str());
    sockFd = openSocket(0);
    timerFd = openTimer();
    ASSERT_GE(serialFd, 0);
    ASSERT_GE(sockFd, 0);
    ASSERT_GE(timerFd, 0);
    std::memset(&sa, 0, sizeof sa);
    resetRelay();
  }
  // Runs the wait loop's passes for `span`: nothing in a pass may wait on
  // one side while the other is ready, so this is how long the test lets
  // bytes travel.
  static void relay(milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - now).count();
      ASSERT_TRUE(runPass(static_cast<int>(left) + 1));
    }
  }
  void TearDown() override {
    close(serialFd);
    close(sockFd);
    close(timerFd);
  }
  [[nodiscard]] std::uint16_t port() const { return boundPort(sockFd); }

  Pty board;
  UdpPeer client;
};

struct SocketCase {
  const char* name;
  Bytes datagram;
  bool forwarded;
  const char* message;
};

TEST_F(Relay, DatagramsAreCheckedThenForwardedWhole) {
  Bytes oversized = frame(filled(396, 0x61));
  oversized.resize(405, 0x61); // header says 400, 405 arrive
  const SocketCase cases[] = {
      {"overview request", {0x61, 0x00, 0x02, 0x0A, 0x12, 0x34}, true, ""},
      {"empty payload", {0x61, 0x00, 0x00, 0x07}, true, ""},
      {"binary payload", frame({0x0D, 0x0A, 0x61, 0x11, 0x13, 0x03, 0x7F, 0xFF}), true, ""},
      {"largest frame", frame(filled(396, 0x0D)), true, ""},
      {"bad start byte",
       {0x62, 0x00, 0x00, 0x00},
       false,
       "corvexd: invalid start byte when reading from the socket, 0x62\n"},
      {"length disagrees",
       {0x61, 0x00, 0x05, 0x00, 0x01, 0x02},
       false,
       "corvexd: invalid length when reading from the socket, 9=6\n"},
      {"empty datagram", {}, false, "corvexd: invalid length when reading from the socket, 4=0\n"},
      {"start byte alone",
       {0x61},
       false,
       "corvexd: invalid length when reading from the socket, 4=1\n"},
      {"high length byte alone",
       {0x61, 0x01},
       false,
       "corvexd: invalid length when reading from the socket, 260=2\n"},
      {"header cut after the length",
       {0x61, 0x00, 0x05},
       false,
       "corvexd: invalid length when reading from the socket, 9=3\n"},
      {"cut by the buffer", oversized, false,
       "corvexd: invalid length when reading from the socket, 400=405\n"},
      {"declared too long", frame(filled(397, 1)), false,
       "corvexd: frame too long when reading from the socket, 401 bytes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetRelay(); // each message in full, none counted as the one before's kind
    CapturedFd err(STDERR_FILENO);
    client.sendTo(port(), c.datagram);
    ASSERT_TRUE(processSocket());
    if (c.forwarded) {
      EXPECT_EQ(board.read(c.datagram.size() + 1, kQuiet), c.datagram);
    } else {
      EXPECT_TRUE(board.read(1, kQuiet).empty());
    }
    EXPECT_EQ(err.text(), c.message);
    EXPECT_EQ(counts.invalid, c.forwarded ? 0U : 1U);
    EXPECT_EQ(ntohs(sa.sin_port), client.port()) << "every sender becomes the peer";
  }
}

TEST_F(Relay, BoardFramesGoToTheNewestSenderOnly) {
  CapturedFd err(STDERR_FILENO);
  const Bytes answer = frame({0x61, 0x0D});
  board.write(answer);
  relay(kQuiet); // no peer yet: dropped without a word

  UdpPeer other;
  client.sendTo(port(), {0x00}); // rejected, but its sender is the peer now
  relay(kQuiet);
  board.write(answer);
  relay(kQuiet);
  EXPECT_EQ(client.receive(kWait), answer);

  other.sendTo(port(), frame({}));
  relay(kQuiet);
  board.write(answer);
  relay(kQuiet);
  EXPECT_EQ(other.receive(kWait), answer);
  EXPECT_FALSE(client.receive(kQuiet));
  EXPECT_EQ(err.text(), "corvexd: invalid start byte when reading from the socket, 0x00\n");
  EXPECT_EQ(counts.noPeer, 1U) << "a board heard by nobody shows in the status";
}

struct SerialCase {
  const char* name;
  Bytes stream;
  std::vector<Bytes> sent;
  const char* messages; // a second after the stream, by the relay's clock
  unsigned faults;      // as the status line counts them
};

TEST_F(Relay, BoardStreamIsSplitIntoFrames) {
  const Bytes next = frame({0x42});
  const SerialCase cases[] = {
      {"stray byte then frame",
       {0x00, 0x61, 0x00, 0x00, 0x07},
       {{0x61, 0x00, 0x00, 0x07}},
       "corvexd: unknown byte from the CORVEX, 0x00\n",
       1},
      {"start and line-end bytes in the payload",
       frame({0x61, 0x0D, 0x0A, 0x61, 0x11, 0x13, 0x0D, 0xFF}),
       {frame({0x61, 0x0D, 0x0A, 0x61, 0x11, 0x13, 0x0D, 0xFF})},
       "",
       0},
      {"largest frame", frame(filled(396, 0x0D)), {frame(filled(396, 0x0D))}, "", 0},
      {"noise header, then in step",
       concat({0x61, 0x01, 0x8D, 0x00}, next),
       {next},
       "corvexd: frame from the CORVEX too long, 401 bytes\n",
       1},
      {"start byte inside a noise header",
       {0x61, 0x61, 0x00, 0x02, 0x00, 0x78, 0x79},
       {{0x61, 0x00, 0x02, 0x00, 0x78, 0x79}},
       "corvexd: frame from the CORVEX too long, 24836 bytes\n",
       1},
      {"text from the board",
       concat({'l', 'o', 'a', 'd', 'i', 'n', 'g'}, next),
       {next},
       "corvexd: unknown byte from the CORVEX, 0x6C\n"
       "corvexd: frame from the CORVEX too long, 25709 bytes\n"
       "corvexd: unknown byte from the CORVEX: 2 more in the last second\n",
       4},
      {"a frame behind noise that made a header",
       {0x61, 0x00, 0x61, 0x00, 0x04, 0x00, 0x02, 0x00, 0x6F, 0x6B},
       {{0x61, 0x00, 0x04, 0x00, 0x02, 0x00, 0x6F, 0x6B}},
       "corvexd: incomplete frame from the CORVEX, 10 of 101 bytes\n",
       1},
      {"header cut off",
       {0x61, 0x00},
       {},
       "corvexd: incomplete frame from the CORVEX, 2 of 4 bytes\n",
       1},
      {"payload cut off",
       {0x61, 0x00, 0x05, 0x00, 0x01, 0x02},
       {},
       "corvexd: incomplete frame from the CORVEX, 6 of 9 bytes\n",
       1},
  };
  client.sendTo(port(), {});
  relay(kQuiet);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetRelay();
    CapturedFd err(STDERR_FILENO);
    board.write(c.stream);
    relay(kQuiet);
    runRelayTimers(monotonicMs() + kFrameTimeLimitMs);
    for (const auto& expected : c.sent) {
      EXPECT_EQ(client.receive(kWait), expected);
    }
    EXPECT_FALSE(client.receive(kQuiet));
    EXPECT_EQ(err.text(), c.messages);
    EXPECT_EQ(counts.board, c.faults);
  }
}

TEST_F(Relay, FrameInPiecesArrivesWhole) {
  client.sendTo(port(), {});
  ASSERT_TRUE(processSocket());
  const Bytes whole = frame(filled(300, 0x61), 0x0D);
  const std::size_t cuts[] = {0, 1, 3, 60, whole.size()};
  std::thread writer([&] {
    for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
      board.write(Bytes(whole.begin() + static_cast<long>(cuts[i]),
                        whole.begin() + static_cast<long>(cuts[i + 1])));
      std::this_thread::sleep_for(milliseconds(150)); // well under the one-second bound
    }
  });
  relay(milliseconds(700));
  writer.join();
  EXPECT_EQ(client.receive(kWait), whole);
}

TEST_F(Relay, TricklingFrameIsDroppedAfterASecondWhileTheNetworkIsServed) {
  // A byte every 0.3 s: all 14 would take 3.9 s.
  const Bytes slow = frame(filled(10, 0x61));
  std::atomic<bool> dropped{false};
  std::thread writer([&] {
    for (std::size_t i = 0; i < slow.size() && !dropped; ++i) {
      board.write({slow[i]});
      std::this_thread::sleep_for(milliseconds(300));
    }
  });
  client.sendTo(port(), frame({}));
  relay(milliseconds(400));
  ASSERT_EQ(board.read(4, kWait), frame({}));
  CapturedFd err(STDERR_FILENO);
  client.sendTo(port(), frame({7})); // while the board's frame is still coming
  relay(kQuiet);
  EXPECT_EQ(board.read(5, milliseconds(10)), frame({7})) << "the network side was held";
  relay(milliseconds(800));
  dropped = true;
  writer.join();
  EXPECT_FALSE(client.receive(kQuiet));
  EXPECT_EQ(err.text().rfind("corvexd: incomplete frame from the CORVEX, ", 0), 0U) << err.text();
  EXPECT_NE(err.text().find(" of 14 bytes\n"), std::string::npos) << err.text();
}

TEST_F(Relay, EachAdoptedStartByteHasASecondOfItsOwn) {
  // A stray start byte, then, 990 ms later, a frame at the line's pace (it
  // ends after the stray byte's second): with the stray byte it reads as a
  // noise header, and the frame's own start byte is adopted with a second of
  // its own.
  const Bytes whole = frame(filled(396, 0x0D));
  client.sendTo(port(), frame({}));
  relay(kQuiet);
  CapturedFd err(STDERR_FILENO);
  constexpr long long t = 1000000;
  parseSerial(whole.data(), 1, t); // the stray start byte
  parseSerial(whole.data(), 100, t + 990);
  runRelayTimers(t + 1020);
  parseSerial(whole.data() + 100, whole.size() - 100, t + 1030);
  EXPECT_EQ(client.receive(kWait), whole);
  EXPECT_EQ(err.text(), "corvexd: frame from the CORVEX too long, 24837 bytes\n");

  // A line that keeps sending start bytes reads as noise header after noise
  // header; what is left when it stops is dropped at its own deadline.
  CapturedFd more(STDERR_FILENO);
  const Bytes starts = filled(64, 0x61);
  parseSerial(starts.data(), starts.size(), t + 3000);
  runRelayTimers(t + 3999);
  EXPECT_EQ(more.text(), "corvexd: frame from the CORVEX too long, 24933 bytes\n");
  runRelayTimers(t + 4000);
  EXPECT_EQ(more.text(),
            "corvexd: frame from the CORVEX too long, 24933 bytes\n"
            "corvexd: incomplete frame from the CORVEX, 3 of 4 bytes\n"
            "corvexd: frame from the CORVEX too long: 60 more in the last second\n");
  EXPECT_EQ(counts.board, 63U);
}

struct Piece {
  long long at; // ms after the first
  Bytes bytes;  // none: the relay's duties run then
};

TEST_F(Relay, EachFrameHasItsOwnDeadline) {
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    std::vector<Bytes> sent;
    const char* messages;
  } cases[] = {
      {"a frame ends, the next one starts before the first's second",
       {{0, {0x61, 0x00, 0x02}},
        {900, {0x00, 0x78, 0x79, 0x61, 0x00}},
        {1000, {}},
        {1100, {0x01, 0x00, 0x7A}}},
       {{0x61, 0x00, 0x02, 0x00, 0x78, 0x79}, {0x61, 0x00, 0x01, 0x00, 0x7A}},
       ""},
      {"a header cut by noise, the real start byte second",
       {{0, {0x61, 0x61, 0x00}}, {1000, {}}, {1010, {0x02, 0x00, 0x78, 0x79}}},
       {{0x61, 0x00, 0x02, 0x00, 0x78, 0x79}},
       "corvexd: incomplete frame from the CORVEX, 3 of 4 bytes\n"},
  };
  client.sendTo(port(), frame({}));
  relay(kQuiet);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetRelay();
    CapturedFd err(STDERR_FILENO);
    const long long t = monotonicMs();
    for (const Piece& piece : c.pieces) {
      if (piece.bytes.empty()) {
        runRelayTimers(t + piece.at);
      } else {
        parseSerial(piece.bytes.data(), piece.bytes.size(), t + piece.at);
      }
    }
    for (const auto& expected : c.sent) {
      EXPECT_EQ(client.receive(kWait), expected);
    }
    EXPECT_EQ(err.text(), c.messages);
  }
}

TEST_F(Relay, LineThatTakesPartOfAFrameGetsTheRestOnceItHasRoom) {
  const Bytes whole = frame({0x12, 0x34});
  for (const int takes : {1, static_cast<int>(whole.size()) - 1}) {
    SCOPED_TRACE(takes);
    lineTakes = takes;
    client.sendTo(port(), whole);
    relay(kQuiet);
    EXPECT_EQ(board.read(whole.size() + 1, kQuiet), whole);
  }
}

TEST_F(Relay, FrameThatDoesNotFitTheQueueIsDroppedWhole) {
  // The board reads nothing: the line's own buffer is full before any frame
  // comes, so frames wait in the queue, which holds 16 of 384 bytes exactly.
  const Bytes filler(4096, 0xEE);
  std::size_t stuffed = 0;
  for (int refused = 0; refused < 3; ++refused) { // until the pty's buffers settle
    for (ssize_t n; (n = write(serialFd, filler.data(), filler.size())) > 0; refused = 0) {
      stuffed += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  unsigned sequence = 0; // in the payload's bytes and the fourth header byte
  const auto send = [&](std::size_t payload) {
    client.sendTo(port(), frame(filled(payload, static_cast<std::uint8_t>(sequence)),
                                static_cast<std::uint8_t>(sequence >> 8U)));
    ++sequence;
  };
  CapturedFd err(STDERR_FILENO);
  const long long t = monotonicMs();
  for (int i = 0; i < 19; ++i) {
    send(380);
    passTime = t + 50 * i; // the drops at 800, 850 and 900 ms
    ASSERT_TRUE(processSocket()) << "a full line is no failure";
  }
  EXPECT_EQ(counts.toBoard, kSerialQueueMax / 384);
  runRelayTimers(t + 800 + kReportIntervalMs); // a second after the last report
  EXPECT_EQ(err.text(),
            "corvexd: serial line busy, 1 frames from the socket dropped\n"
            "corvexd: serial line busy, 2 frames from the socket dropped\n");

  // The board reads while more 397-byte frames come than the line takes, so
  // the queue stays full and its ring wraps many times; what reaches the
  // board is whole frames, in order.
  Bytes line;
  for (Bytes got = board.read(1588, kQuiet); !got.empty(); got = board.read(1588, kQuiet)) {
    line.insert(line.end(), got.begin(), got.end());
    relay(milliseconds(2));
    for (int i = 0; i < 6 && sequence < 400; ++i) {
      send(393);
    }
    relay(milliseconds(2));
  }
  ASSERT_GE(line.size(), stuffed);
  EXPECT_EQ(Bytes(line.begin(), line.begin() + static_cast<long>(stuffed)), Bytes(stuffed, 0xEE));
  std::size_t frames = 0;
  for (std::size_t at = stuffed, previous = 0; at + 4 <= line.size(); ++frames) {
    const auto begin = line.begin() + static_cast<long>(at);
    const std::size_t length = declaredLength(&line[at], 4);
    ASSERT_LE(at + length, line.size());
    const Bytes one(begin, begin + static_cast<long>(length));
    ASSERT_EQ(one, frame(filled(length - 4, one[4]), one[3])) << "frame " << frames;
    const std::size_t number = one[3] * 256U + one[4];
    EXPECT_TRUE(frames == 0 || number > previous) << "in order";
    previous = number;
    at += length;
  }
  EXPECT_EQ(frames, counts.toBoard);
  EXPECT_EQ(counts.toBoard + counts.busy, sequence);
}

struct DueCase {
  const char* name;
  Bytes stream; // from the board 900 ms ago: its duty is due in 100 ms
  const char* messages;
};

TEST_F(Relay, TheWaitEndsWhenTheEarliestIsDue) {
  const DueCase cases[] = {
      {"a frame's deadline",
       {0x61, 0x00},
       "corvexd: incomplete frame from the CORVEX, 2 of 4 bytes\n"},
      {"a flood's summary",
       {0x00, 0x00},
       "corvexd: unknown byte from the CORVEX, 0x00\n"
       "corvexd: unknown byte from the CORVEX: 1 more in the last second\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetRelay();
    ASSERT_TRUE(runPass(100)); // the kernel's count, read at once; next a second later
    CapturedFd err(STDERR_FILENO);
    const long long t = monotonicMs();
    parseSerial(c.stream.data(), c.stream.size(), t - 900);
    EXPECT_EQ(relayDueAt(), t + 100);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runPass(2000));
    const auto woke = std::chrono::steady_clock::now() - start;
    EXPECT_GE(woke, milliseconds(80));
    EXPECT_LT(woke, milliseconds(600));
    EXPECT_EQ(err.text(), c.messages);
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(runPass(300)); // nothing is due, and the timer says so
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  }
}

bool kernelCountReadable() {
  std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t size = sizeof meminfo;
  return getsockopt(sockFd, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &size) == 0 &&
         size == sizeof meminfo;
}

TEST_F(Relay, KernelDropsAreReportedAfterTheBurst) {
  if (!kernelCountReadable()) {
    GTEST_SKIP() << "no SO_MEMINFO here (qemu-user does not pass it on)";
  }
  const int small = 1; // the kernel's minimum: a few datagrams
  ASSERT_EQ(setsockopt(sockFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  constexpr unsigned kSent = 50;
  for (unsigned i = 0; i < kSent; ++i) {
    client.sendTo(port(), frame(filled(100, 1)));
  }
  // Then silence: no later datagram brings the kernel's count.
  CapturedFd err(STDERR_FILENO);
  relay(milliseconds(1300));
  EXPECT_GT(counts.kernel, 0U);
  EXPECT_EQ(err.text(),
            "corvexd: " + std::to_string(counts.kernel) + " datagrams dropped by the kernel\n");
  EXPECT_EQ(counts.toBoard + counts.kernel, kSent);
  // Datagrams queued before the drops carry an older count: not told twice.
  client.sendTo(port(), frame({}));
  relay(milliseconds(1100));
  EXPECT_EQ(counts.toBoard + counts.kernel, kSent + 1);
}

TEST_F(Relay, LoneKernelDropAfterQuietIsTold) {
  if (!kernelCountReadable()) {
    GTEST_SKIP() << "no SO_MEMINFO here (qemu-user does not pass it on)";
  }
  client.sendTo(port(), frame({}));
  relay(milliseconds(1500)); // then quiet
  // A socket filter refusing everything, as a firewall would: the kernel
  // counts the datagram as dropped for the socket, and none follows it.
  sock_filter refuse{BPF_RET | BPF_K, 0, 0, 0};
  const sock_fprog program{1, &refuse};
  ASSERT_EQ(setsockopt(sockFd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);
  client.sendTo(port(), frame({1}));
  CapturedFd err(STDERR_FILENO);
  relay(milliseconds(2000));
  EXPECT_EQ(err.text(), "corvexd: 1 datagrams dropped by the kernel\n");
  EXPECT_EQ(counts.kernel, 1U);
}

TEST_F(Relay, FailedSendsAreCountedAndToldOnceASecond) {
  CapturedFd err(STDERR_FILENO);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9);
  sa.sin_addr.s_addr = htonl(INADDR_BROADCAST); // no SO_BROADCAST: EACCES, nothing sent
  for (std::uint8_t i = 0; i < 3; ++i) {
    board.write(frame({i}));
    relay(milliseconds(20));
  }
  EXPECT_EQ(err.text(), "corvexd: error when writing to the socket, len=-1, errno=13\n");
  runRelayTimers(monotonicMs() + kReportIntervalMs);
  EXPECT_EQ(err.text(),
            "corvexd: error when writing to the socket, len=-1, errno=13\n"
            "corvexd: error when writing to the socket: 2 more in the last second, "
            "errno=13\n");
  EXPECT_EQ(counts.sendFailed, 3U);
  EXPECT_EQ(counts.fromBoard, 0U);
}

TEST_F(Relay, SerialReadFailuresAreFatal) {
  CapturedFd err(STDERR_FILENO);
  EXPECT_TRUE(processSerial()) << "nothing there yet is no failure";
  const int writeOnly = open("/dev/null", O_WRONLY);
  dup2(writeOnly, serialFd); // the read fails with EBADF
  close(writeOnly);
  EXPECT_FALSE(processSerial());
  EXPECT_EQ(err.text(), "corvexd: error when reading from the serial port, errno=9\n");
}

TEST_F(Relay, SocketIsServedFirstWithinAPassBeyondSelectsReach) {
  // Descriptors above FD_SETSIZE, as a parent that leaks them would leave.
  constexpr int kHigh = FD_SETSIZE + 100;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < rlim_t{kHigh + 2}) {
    GTEST_SKIP() << "the descriptor limit is below " << kHigh + 2;
  }
  rlimit raised = limit;
  raised.rlim_cur = std::max(limit.rlim_cur, rlim_t{kHigh + 2});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_EQ(dup2(sockFd, kHigh), kHigh);
  ASSERT_EQ(dup2(serialFd, kHigh + 1), kHigh + 1);
  close(sockFd);
  close(serialFd);
  sockFd = kHigh;
  serialFd = kHigh + 1;

  client.sendTo(port(), frame({}));
  ASSERT_TRUE(processSocket());
  ASSERT_EQ(board.read(4, kWait).size(), 4U);
  UdpPeer other;
  board.write(frame({2}));
  other.sendTo(port(), frame({1}));
  std::this_thread::sleep_for(milliseconds(50)); // both sides ready
  ASSERT_TRUE(runPass());
  EXPECT_EQ(board.read(5, kWait), frame({1}));
  EXPECT_EQ(other.receive(kWait), frame({2})) << "the new sender was the peer before the read";
  EXPECT_FALSE(client.receive(kQuiet));
  setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace
} // namespace corvexd::test
