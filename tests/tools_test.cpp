// The board emulator's framing and the client's exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "frames.h"
#include "support/support.h"

namespace corvexd::test {
namespace {

// Each case feeds its pieces in order and records every event the reader yields, marked stray or
// not. The expected events show the frame rule being tested: four header bytes, with bytes two and
// three giving the payload length. For example, 61 00 02 0A is followed by two payload bytes (12
// 34), and 61 00 00 07 has none. A 0x61 inside a payload, as in the third case, does not start a
// new frame.
TEST(FrameReader, SplitsTheStreamLikeTheDaemon) {
  const struct {
    const char* name;
    std::vector<Bytes> pieces;
    std::vector<std::pair<bool, Bytes>> events; // stray?, bytes
  } cases[] = {
      {"in pieces",
       {{0x61}, {0x00}, {0x02, 0x0A}, {0x12}, {0x34}},
       {{false, {0x61, 0x00, 0x02, 0x0A, 0x12, 0x34}}}},
      {"stray bytes first",
       {{0x00, 0x0D, 0x61, 0x00, 0x00, 0x07}},
       {{true, {0x00}}, {true, {0x0D}}, {false, {0x61, 0x00, 0x00, 0x07}}}},
      {"start bytes in the payload, two frames at once",
       {{0x61, 0x00, 0x02, 0x61, 0x61, 0x61, 0x61, 0x00, 0x00, 0x61}},
       {{false, {0x61, 0x00, 0x02, 0x61, 0x61, 0x61}}, {false, {0x61, 0x00, 0x00, 0x61}}}},
  };
  // Each case gets a fresh reader, so no leftover bytes carry between cases. `pending()` must be
  // zero at the end, meaning nothing partial is still buffered after the last piece.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvex::FrameReader reader;
    std::vector<std::pair<bool, Bytes>> events;
    for (const auto& piece : c.pieces) {
      // Events are gathered across all feeds, so a frame split over five pieces must come out
      // exactly once, when its last byte arrives.
      for (auto& e : reader.feed(piece.data(), piece.size())) {
        events.emplace_back(e.stray, e.bytes);
      }
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(reader.pending(), 0U);
  }
}

// Spaces, colons and dashes may separate byte pairs, and an empty string gives empty bytes rather
// than failure. A lone digit, a pair split by a separator, a 0x prefix and non-hex letters all
// fail.
TEST(Hex, PairsOfDigitsWithSeparators) {
  EXPECT_EQ(corvex::parseHex("61 00:02-0a12"), (Bytes{0x61, 0x00, 0x02, 0x0A, 0x12}));
  EXPECT_EQ(corvex::parseHex(""), Bytes{});
  for (const char* bad : {"6", "61 0", "6 1", "0x61", "zz"}) {
    EXPECT_FALSE(corvex::parseHex(bad)) << bad;
  }
}

// SetUp makes a fresh temporary directory for the emulator's link. TearDown destroys the Process
// before removing the link, and `rmdir` only succeeds once the directory is empty.
class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string dir = tempTemplate("corvex-board");
    // `mkdtemp` rewrites the template in place, so `dir` holds the real name afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    link_ = dir_ + "/tty";
  }
  void TearDown() override {
    board_.reset();
    unlink(link_.c_str());
    rmdir(dir_.c_str());
  }
  // Starts the emulator and opens its line as the daemon would.
  int start(std::vector<std::string> args) {
    // The command line is the emulator's path, then the given options, then the link path last.
    args.insert(args.begin(), CORVEX_BOARD);
    args.push_back(link_);
    board_ = std::make_unique<Process>(args);
    // The link is opened only after the emulator reports it is serving, since it may not exist
    // before then.
    EXPECT_TRUE(board_->waitForOutput("serving on", milliseconds(3000)));
    const int fd = open(link_.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Makes up to 100 tries, sleeping 20 ms after each empty read, for about 2 s in all. It asks for
  // no more than the bytes still wanted, so it returns short when time runs out and never reads
  // beyond `count`.
  Bytes readFrom(int fd, std::size_t count) {
    Bytes out;
    for (int i = 0; i < 100 && out.size() < count; ++i) {
      std::uint8_t buf[512];
      const ssize_t n = read(fd, buf, std::min(sizeof buf, count - out.size()));
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
      } else {
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    return out;
  }

  std::string dir_;
  std::string link_;
  std::unique_ptr<Process> board_;
};

TEST_F(Board, AnswersEachFrameAndRemovesItsLink) {
  const int fd = start({});
  // Non-blocking, so `readFrom` can retry instead of hanging when nothing has come.
  fcntl(fd, F_SETFL, O_NONBLOCK);
  // The payload holds 0x61 and the 0D 0A bytes. The echo must match byte for byte, so none of them
  // may be altered on the line.
  const Bytes request = frame({0x61, 0x0D, 0x0A}, 0x0A);
  ASSERT_EQ(write(fd, "\x00\x07", 2), 2); // stray bytes first
  for (const auto byte : request) {       // then a frame a byte at a time
    ASSERT_EQ(write(fd, &byte, 1), 1);
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(readFrom(fd, request.size()), request);
  close(fd);
  board_->signal(SIGTERM);
  EXPECT_EQ(board_->wait(milliseconds(3000)), 0);
  EXPECT_NE(board_->out().find("stray byte 00\n"), std::string::npos);
  struct stat st {};
  EXPECT_NE(lstat(link_.c_str(), &st), 0) << "the link is removed on exit";
}

// Expected bytes: the reply 61 00 02 05 BE EF is a two-byte payload BEEF with fourth byte 05. The
// long frame's header 61 01 F4 gives 0x01F4 = 500 payload bytes, so 504 bytes in all. The 7-byte
// request is 4 header bytes plus 3 payload bytes.
TEST_F(Board, FixedReplyAndFramesOfItsOwn) {
  const int fd = start({"--reply", "BEEF", "--type", "05", "--every", "300", "--send", "long"});
  fcntl(fd, F_SETFL, O_NONBLOCK);
  const Bytes request = frame({1, 2, 3});
  ASSERT_EQ(write(fd, request.data(), request.size()), 7);
  EXPECT_EQ(readFrom(fd, 6), (Bytes{0x61, 0x00, 0x02, 0x05, 0xBE, 0xEF}));
  const Bytes longFrame = readFrom(fd, 504);
  ASSERT_EQ(longFrame.size(), 504U);
  EXPECT_EQ(Bytes(longFrame.begin(), longFrame.begin() + 3), (Bytes{0x61, 0x01, 0xF4}));
  close(fd);
}

// The echo thread answers only two datagrams, used by the first two cases. The third case fails in
// parsing and sends nothing. The `-w 200` case therefore sends into a peer that no longer answers,
// giving status 1. Every other failing case is bad usage, giving status 2.
TEST(Client, ExitStatus) {
  UdpPeer bridge;
  std::thread echo([&] { // answers two datagrams, as a bridge with an echoing board would
    pollfd p{bridge.fd(), POLLIN, 0};
    for (int answered = 0; answered < 2 && poll(&p, 1, 3000) > 0; ++answered) {
      std::uint8_t buf[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n =
          recvfrom(bridge.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
      sendto(bridge.fd(), buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)), 0,
             reinterpret_cast<sockaddr*>(&from), length);
    }
  });
  const std::string port = std::to_string(bridge.port());
  const struct {
    std::vector<std::string> args;
    int status;
    const char* out;
  } cases[] = {
      {{"-D", "1234", "127.0.0.1", port}, 0, "Answer\n0000:  61 00 02 00 12 34 "},
      {{"-p", port, "--payload", "12", "127.0.0.1"}, 0, "Answer\n0000:  61 00 01 00 12 "},
      {{"-p", "1", "127.0.0.1", port}, 2, ""},
      {{"-w", "200", "127.0.0.1", port}, 1, ""},
      {{"-a", "0", "-r", "62", "127.0.0.1", port}, 0, ""},
      {{"-D", "zz"}, 2, ""},
      {{"-d", "1234", "127.0.0.1", port}, 2, ""}, // corvexd's -d detaches
      {{"-n", "0"}, 2, ""},
      {{"127.0.0.1", "70000"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{CORVEX_CLIENT};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Process client(argv);
    EXPECT_EQ(client.wait(milliseconds(3000)), c.status) << c.args[0] << " " << client.err();
    // `rfind(prefix, 0) == 0` means the output starts with `prefix`; an empty prefix always
    // matches.
    EXPECT_EQ(client.out().rfind(c.out, 0), 0U) << client.out();
  }
  // The thread ends after two answers, or once its 3 s poll sees nothing.
  echo.join();

  // Nothing listens: said at once, not taken for a silent board.
  const std::uint16_t closed = UdpPeer().port();
  // The 2500 ms answer wait is longer than the 2000 ms the test allows. Status 1 in time therefore
  // shows the refusal ended the client, not its own wait running out.
  Process refused({CORVEX_CLIENT, "-w", "2500", "127.0.0.1", std::to_string(closed)});
  EXPECT_EQ(refused.wait(milliseconds(2000)), 1);
  EXPECT_EQ(refused.err(), "corvex-client: 127.0.0.1 port " + std::to_string(closed) +
                               ": Connection refused (is corvexd running there?)\n");
}

} // namespace
} // namespace corvexd::test
