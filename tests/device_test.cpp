// Serial line settings, the UDP endpoint's start-up, and the hex dump.
#include "device/device.h"
#include "core/corvexd.h"
#include "diagnostics/diagnostics.h"
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace corvexd::test {
namespace {

// What the daemon asks of the line, seen where it asks: a pseudo-terminal
// forces 8 bits and no parity whatever is asked. While `portSettings` holds
// settings, the terminal calls (linked with --wrap) read and write them.
std::optional<termios> portSettings;
// Stays -1 until the first wrapped tcsetattr call and is never reset, so it holds the `when` of
// the last call made, whether or not `portSettings` was set.
int portApplied = -1; // how tcsetattr was told to apply them

} // namespace
} // namespace corvexd::test

// With the linker's --wrap, the code's tcgetattr and tcsetattr calls reach the __wrap_ functions,
// and the __real_ names reach the library's own.
extern "C" int __real_tcgetattr(int fd, termios* settings);
extern "C" int __real_tcsetattr(int fd, int when, const termios* settings);
// While `portSettings` holds a value, the fd is never touched: the stored settings are copied out
// and 0 returned, so the pseudo-terminal's forced 8N1 cannot mask what was asked.
extern "C" int __wrap_tcgetattr(int fd, termios* settings) {
  using corvexd::test::portSettings;
  return portSettings ? (*settings = *portSettings, 0) : __real_tcgetattr(fd, settings);
}
// Records `when` before choosing a path; when diverted, the new settings replace `portSettings`,
// so a later tcgetattr sees them.
extern "C" int __wrap_tcsetattr(int fd, int when, const termios* settings) {
  using corvexd::test::portSettings;
  corvexd::test::portApplied = when;
  return portSettings ? (*portSettings = *settings, 0) : __real_tcsetattr(fd, when, settings);
}

namespace corvexd::test {
namespace {

TEST(SerialPort, LineIsFullyRawAt230400) {
  Pty board;
  // What a port may come up with: 7 bits, parity, line editing, CR to LF,
  // flow control.
  termios found{};
  found.c_iflag = ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK | BRKINT | IXON | IXOFF | IXANY |
                  IGNBRK | IMAXBEL;
  found.c_cflag = CS7 | PARENB | PARODD | CSTOPB | CRTSCTS | HUPCL;
  found.c_lflag = ICANON | ECHO | ISIG;
  found.c_oflag = OPOST | ONLCR;
  cfsetspeed(&found, B9600);
  // From here on, openSerialAt reads and writes `found` instead of the pseudo-terminal's real
  // settings.
  portSettings = found;
  // Turns on the "opened" trace, which goes to the captured standard output.
  debug = 1;
  CapturedFd out(STDOUT_FILENO);
  const int fd = openSerialAt(board.slavePath().c_str());
  debug = 0;
  // Copied before `reset`, which would discard what openSerialAt wrote.
  const termios after = *portSettings;
  portSettings.reset();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(out.text(), "opened " + board.slavePath() + "\n");
  EXPECT_EQ(portApplied, TCSANOW);
  EXPECT_EQ(cfgetispeed(&after), B230400);
  EXPECT_EQ(cfgetospeed(&after), B230400);
  // Only these control bits are compared: CS7, parity, two stop bits and RTS/CTS must be gone,
  // CREAD and CLOCAL added, and HUPCL from `found` kept.
  EXPECT_EQ(after.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CREAD | CLOCAL | HUPCL),
            static_cast<tcflag_t>(CS8 | CREAD | CLOCAL | HUPCL))
      << "8N1, no flow control, other bits as found";
  // Of everything `found` set in c_iflag, only IMAXBEL survives; every other named input flag was
  // cleared.
  EXPECT_EQ(after.c_iflag, static_cast<tcflag_t>(IMAXBEL)) << "only unnamed flags stay as found";
  EXPECT_EQ(after.c_oflag, 0U);
  EXPECT_EQ(after.c_lflag, 0U);
  EXPECT_EQ(after.c_cc[VMIN], 0);
  // VTIME counts tenths of a second, so 5 is half a second with VMIN 0.
  EXPECT_EQ(after.c_cc[VTIME], 5);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the relay never waits on the line";
  close(fd);
}

// Two failure points: open itself fails (errno 2, no such file), and /dev/null opens but is no
// terminal, so tcgetattr fails with 25.
TEST(SerialPort, OpeningFailuresAreReported) {
  const struct {
    const char* path;
    const char* message;
  } cases[] = {
      {"/nonexistent/ttyAMA0", "corvexd: error when opening /nonexistent/ttyAMA0, errno=2\n"},
      {"/dev/null", "corvexd: error 25 from tcgetattr\n"},
  };
  for (const auto& c : cases) {
    // Captured afresh per case, so each case's text holds only its own message.
    CapturedFd err(STDERR_FILENO);
    EXPECT_LT(openSerialAt(c.path), 0);
    EXPECT_EQ(err.text(), c.message);
  }
}

TEST(SerialPort, TakenExclusively) {
  Pty board;
  const std::string& path = board.slavePath();
  const int fd = openSerialAt(path.c_str());
  ASSERT_GE(fd, 0);
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0) { // qemu-user does not know this query
    EXPECT_EQ(exclusive, 1) << "programs without privilege are refused";
  }
  {
    CapturedFd err(STDERR_FILENO);
    // errno 16 is EBUSY; the refusal holds even for root, so it comes from more than the exclusive
    // flag.
    EXPECT_LT(openSerialAt(path.c_str()), 0) << "a second daemon, even as root";
    EXPECT_EQ(err.text(), "corvexd: error when opening " + path + ", errno=16\n");
  }
  // A port's exclusive flag ends at its last close; a pseudo-terminal's
  // outlives the descriptor while the board's end is open, and only root is
  // exempt from it. The advisory lock is what ends with the descriptor.
  ioctl(fd, TIOCNXCL);
  close(fd);
  const int again = openSerialAt(path.c_str());
  EXPECT_GE(again, 0) << "the lock ends with the descriptor";
  close(again);
}

TEST(UdpEndpoint, PortInUseIsReported) {
  UdpPeer taken("0.0.0.0");
  CapturedFd err(STDERR_FILENO);
  EXPECT_LT(openSocket(taken.port()), 0);
  EXPECT_EQ(err.text(), "corvexd: error when binding the socket to port " +
                            std::to_string(taken.port()) + ", errno=98\n");
}

TEST(PortArgument, OnlyDecimalNumbersInRange) {
  const struct {
    const char* text;
    bool valid;
    std::uint16_t port;
  } cases[] = {{"2460", true, 2460},
               {"0", true, 0},
               {"65535", true, 65535},
               {"00080", true, 80},
               {"65536", false, 0},
               {"70000", false, 0},
               {"-1", false, 0},
               {"+80", false, 0},
               {" 80", false, 0},
               {"24x", false, 0},
               {"abc", false, 0},
               {"", false, 0},
               {"99999999999999999999", false, 0}};
  for (const auto& c : cases) {
    // Starts at 1, not a valid result of any failing case, so a rejected text is shown to leave
    // `port` unwritten.
    std::uint16_t port = 1;
    EXPECT_EQ(parsePort(c.text, port), c.valid) << "'" << c.text << "'";
    EXPECT_EQ(port, c.valid ? c.port : 1) << "'" << c.text << "'";
  }
}

// Builds the expected dump row: offset, two spaces, three characters per byte, padding to 16
// cells, three spaces, then the text between asterisks. For 5 bytes the padding is 3*(16-5) = 33
// spaces.
std::string hexRow(const char* offset, const Bytes& bytes, const std::string& chars) {
  std::string row = std::string(offset) + ":  ";
  char cell[4];
  for (const auto b : bytes) {
    std::snprintf(cell, sizeof cell, "%02X ", b);
    row += cell;
  }
  return row + std::string(3 * (16 - bytes.size()), ' ') + "   *" + chars + "*\n";
}

// Lines are the header plus one per 16 bytes started: 17 bytes give 3 lines, the last at offset
// 0010. 161 bytes give 12, the last at 0xA0 = 160. 400 bytes give 26, the last at 0x180 = 384.
TEST(HexDump, RowsOfSixteen) {
  Bytes all(400);
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<std::uint8_t>(i);
  }
  // Only 0x7E and 0x20 print as themselves; 0x7F, 0x80, 0xFF and 0x1F show as '.'.
  const Bytes high{0x7E, 0x7F, 0x80, 0xFF, 0x20, 0x1F};
  const struct {
    Bytes bytes;
    std::size_t lines;
    std::string last;
  } cases[] = {
      {{}, 1, "Serial data\n"},
      {{0x61, 0x00, 0x01, 0x00, 0x41}, 2, hexRow("0000", {0x61, 0x00, 0x01, 0x00, 0x41}, "a...A")},
      {Bytes(16, 0x41), 2, hexRow("0000", Bytes(16, 0x41), std::string(16, 'A'))},
      {Bytes(17, 0x41), 3, hexRow("0010", {0x41}, "A")},
      {Bytes(161, 0x41), 12, hexRow("00A0", {0x41}, "A")},
      {all, 26, hexRow("0180", Bytes(all.end() - 16, all.end()), "................")},
      {high, 2, hexRow("0000", high, "~... .")},
  };
  for (const auto& c : cases) {
    CapturedFd out(STDOUT_FILENO);
    dump("Serial data", c.bytes.data(), c.bytes.size());
    const std::string text = out.text();
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.lines);
    ASSERT_GE(text.size(), c.last.size());
    EXPECT_EQ(text.substr(text.size() - c.last.size()), c.last);
    // rfind from position 0 tests that the text starts with the header.
    EXPECT_EQ(text.rfind("Serial data\n", 0), 0U);
  }
}

} // namespace
} // namespace corvexd::test
