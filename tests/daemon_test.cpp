// The built daemon (simulated control line, serial device a pseudo-terminal).
#include "support/support.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace corvexd::test {
namespace {

const std::string kDaemon = CORVEXD_TEST_DAEMON;
const std::string kDevice = CORVEXD_TEST_DEVICE;
const std::string kUsage = "Usage: corvexd [-d] [-p port] [-v] [-x]\n";
const std::string kVersion = "corvexd: version 2014-05-31\n";
constexpr milliseconds kStart{5000};

std::uint16_t freePort() { return UdpPeer("0.0.0.0").port(); }

// Daemons of this build still running, detached ones included.
std::vector<pid_t> strays() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  while (const dirent* entry = proc ? readdir(proc) : nullptr) {
    std::ifstream cmdline(std::string("/proc/") + entry->d_name + "/cmdline");
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
      if (arg == kDaemon) { // argv[0], or the emulator's first argument
        found.push_back(std::stoi(entry->d_name));
        break;
      }
    }
  }
  if (proc) {
    closedir(proc);
  }
  return found;
}

void killStrays() {
  for (const pid_t pid : strays()) {
    kill(pid, SIGKILL);
  }
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override { linkDevice(); }
  void TearDown() override {
    killStrays();
    unlink(kDevice.c_str());
  }
  void linkDevice() {
    unlink(kDevice.c_str());
    ASSERT_EQ(symlink(board.slavePath().c_str(), kDevice.c_str()), 0);
  }
  static std::unique_ptr<Process> run(std::vector<std::string> args) {
    args.insert(args.begin(), kDaemon);
    return std::make_unique<Process>(args);
  }
  // Starts a tracing daemon on a free port and waits until it serves.
  std::unique_ptr<Process> serve(std::vector<std::string> extra = {}) {
    port = freePort();
    extra.insert(extra.end(), {"-x", "-p", std::to_string(port)});
    auto daemon = run(extra);
    EXPECT_TRUE(daemon->waitForOutput("opened " + kDevice + "\n", kStart)) << daemon->err();
    return daemon;
  }
  // One request and its answer through the bridge.
  void roundTrip(const Bytes& request, const Bytes& answer) {
    client.sendTo(port, request);
    EXPECT_EQ(board.read(request.size(), kStart), request);
    board.write(answer);
    EXPECT_EQ(client.receive(kStart), answer);
  }

  Pty board;
  UdpPeer client;
  std::uint16_t port = 0;
};

TEST_F(Daemon, CommandLine) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-v"}, 0, kVersion, ""},
      {{"-v", "-z"}, 0, kVersion, ""},
      {{"-d", "-v"}, 0, kVersion, ""},
      {{"-z", "-v"}, 1, "", kDaemon + ": invalid option -- 'z'\n" + kUsage},
      {{"-p"}, 1, "", kDaemon + ": option requires an argument -- 'p'\n" + kUsage},
      {{"-p", "abc"}, 1, "", "corvexd: invalid port number 'abc'\n" + kUsage},
      {{"-p", "70000"}, 1, "", "corvexd: invalid port number '70000'\n" + kUsage},
      {{"-p", "-1"}, 1, "", "corvexd: invalid port number '-1'\n" + kUsage},
      {{"-p", "24x", "-v"}, 1, "", "corvexd: invalid port number '24x'\n" + kUsage},
      {{"-p", std::string(600, '1')},
       1,
       "", // cut, and still a line
       "corvexd: invalid port number '" + std::string(480, '1') + "\n" + kUsage},
  };
  for (const auto& c : cases) {
    auto daemon = run(c.args);
    EXPECT_EQ(daemon->wait(kStart), c.status) << c.args[0];
    EXPECT_EQ(daemon->out(), c.out);
    EXPECT_EQ(daemon->err(), c.err);
  }
  // Standard error never read: it ends all the same, about a second later.
  Process unread({kDaemon, "-p", "abc"}, {}, true);
  EXPECT_EQ(unread.wait(kStart, false), 1);
}

TEST_F(Daemon, StartUpFailuresStopBeforeTheLoop) {
  UdpPeer taken("0.0.0.0");
  auto busy = run({"-x", "-p", std::to_string(taken.port())});
  EXPECT_EQ(busy->wait(kStart), 1);
  EXPECT_EQ(busy->out(), "opened a simulated control line\n");
  EXPECT_EQ(busy->err(), "corvexd: error when binding the socket to port " +
                             std::to_string(taken.port()) + ", errno=98\n");

  unlink(kDevice.c_str());
  auto missing = run({"-x", "-p", "0"});
  EXPECT_EQ(missing->wait(kStart), 1);
  EXPECT_EQ(missing->out(), "opened a simulated control line\nopened the UDP socket on port 0\n");
  EXPECT_EQ(missing->err(), "corvexd: error when opening " + kDevice + ", errno=2\n");
}

TEST_F(Daemon, RoadOfOneRequestThenTheBoardHangsUp) {
  const auto started = std::chrono::steady_clock::now();
  auto daemon = serve();
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(770)) << "pulse and settle";
  EXPECT_EQ(daemon->out(), "opened a simulated control line\nopened the UDP socket on port " +
                               std::to_string(port) + "\nopened " + kDevice + "\n");

  roundTrip({0x61, 0x00, 0x02, 0x0A, 0x12, 0x34}, {0x61, 0x00, 0x01, 0x0B, 0x56});
  EXPECT_TRUE(daemon->waitForOutput("Serial data\n0000:  61 00 01 0B 56 ", kStart));
  EXPECT_NE(daemon->out().find("Socket data\n0000:  61 00 02 0A 12 34 "), std::string::npos);

  board.closeMaster();
  EXPECT_EQ(daemon->wait(kStart), 1);
  EXPECT_EQ(daemon->err(), "corvexd: error when reading from the serial port, errno=0\n")
      << "a hung-up line reads as end of file";
}

TEST_F(Daemon, ClosedStandardStreamsNeverReachTheBoard) {
  if (std::getenv("CORVEXD_TEST_WRAPPER") != nullptr) {
    GTEST_SKIP() << "the wrapper (valgrind) takes the free descriptors itself";
  }
  const std::vector<int> cases[] = {{STDOUT_FILENO, STDERR_FILENO}, {STDERR_FILENO}};
  for (const auto& closed : cases) {
    SCOPED_TRACE(closed.size());
    port = freePort();
    Process daemon({kDaemon, "-x", "-p", std::to_string(port)}, closed);
    ASSERT_TRUE(waitUntilBound(port, kStart)); // standard descriptors are fixed before that
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
      char target[64] = {};
      const auto link = "/proc/" + std::to_string(daemon.pid()) + "/fd/" + std::to_string(fd);
      EXPECT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
      const bool wasClosed = std::count(closed.begin(), closed.end(), fd) > 0;
      EXPECT_EQ(std::string(target) == "/dev/null", wasClosed) << "descriptor " << fd;
    }
    client.sendTo(port, {0x00}); // its message must not go down the line
    roundTrip(frame({0x0D}), frame({0x0A}));
  }
}

TEST_F(Daemon, VanishedLogReaderDoesNotEndIt) {
  auto daemon = serve();
  daemon->closeOutput();             // `corvexd -x | head` once head has exited
  roundTrip(frame({1}), frame({2})); // its dumps now fail to be written
  roundTrip(frame({3}), frame({4}));
  EXPECT_FALSE(daemon->wait(milliseconds(100)).has_value()) << "status " << daemon->err();
}

TEST_F(Daemon, LogReaderThatLagsDoesNotHoldTheRelay) {
  // Standard error a pipe nobody reads until the end, as journald busy on a
  // slow card; no trace, whose dumps are wanted whole.
  port = freePort();
  auto daemon = run({"-p", std::to_string(port)});
  ASSERT_TRUE(waitUntilBound(port, kStart));
  roundTrip(frame({0}), frame({0})); // the line is set (no echo) before the flood
  const auto strayBytes = [&] {      // 64 KiB as the line takes them, 3 s at most
    const int flags = fcntl(board.master(), F_GETFL);
    fcntl(board.master(), F_SETFL, flags | O_NONBLOCK);
    const Bytes zeros(4096, 0x00);
    const auto until = std::chrono::steady_clock::now() + milliseconds(3000);
    for (std::size_t sent = 0; sent < 65536 && std::chrono::steady_clock::now() < until;) {
      const ssize_t n = write(board.master(), zeros.data(), std::min(zeros.size(), 65536 - sent));
      sent += n > 0 ? static_cast<std::size_t>(n) : 0;
      pollfd room{board.master(), POLLOUT, 0};
      poll(&room, 1, 100);
    }
    fcntl(board.master(), F_SETFL, flags);
  };
  const auto junkDatagrams = [&] {
    for (int i = 0; i < 6000; ++i) {
      client.sendTo(port, {0x00});
    }
  };
  const struct {
    const char* name;
    std::function<void()> flood;
    const char* told;
  } cases[] = {
      {"stray bytes from the board", strayBytes, "corvexd: unknown byte from the CORVEX"},
      {"junk datagrams", junkDatagrams, "corvexd: invalid start byte when reading from the socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.flood();
    // What the kernel holds for the daemon when the flood ends (some 270
    // datagrams), read in well under this by a daemon not held by its log.
    std::this_thread::sleep_for(milliseconds(300));
    const Bytes request = frame({1});
    client.sendTo(port, request);
    EXPECT_EQ(board.read(request.size(), milliseconds(1000)), request);
    board.write(frame({2}));
    EXPECT_EQ(client.receive(milliseconds(1000)), frame({2}));
  }
  std::this_thread::sleep_for(milliseconds(1100)); // the second's summaries
  for (int i = 0; i < 20; ++i) {
    daemon->pump(milliseconds(10));
  }
  for (const auto& c : cases) {
    EXPECT_NE(daemon->err().find(std::string(c.told) + ": "), std::string::npos) << daemon->err();
  }
  EXPECT_LT(daemon->err().size(), 4096U) << "a few lines a second, not one per byte";
}

TEST_F(Daemon, OutputNobodyReadsHoldsNothing) {
  // Standard output (-x) and error each a 4 KiB pipe, as a paused terminal,
  // never read while bad input of every kind comes, about 50 a second each.
  auto daemon = serve();
  daemon->shrinkPipes(4096);
  roundTrip(frame({0}), frame({0}));
  const Bytes tooLong = frame(Bytes(397, 1));
  const auto until = std::chrono::steady_clock::now() + milliseconds(15000);
  for (std::uint8_t i = 1; std::chrono::steady_clock::now() < until; ++i) {
    for (int tick = 0; tick < 50; ++tick) {
      client.sendTo(port, {0x00, 0x00, 0x00, 0x00});
      client.sendTo(port, {0x61, 0x00, 0x05, 0x00});
      client.sendTo(port, tooLong);
      board.write({0x00, 0x61, 0x02, 0x00, 0x00}); // a stray byte, a header of 520 bytes
      std::this_thread::sleep_for(milliseconds(20));
    }
    roundTrip(frame({i}), frame({i, i})); // both ways, every second
  }
  // Once read, the dumps that could not wait are told.
  EXPECT_TRUE(daemon->waitForOutput(" lines of output lost: standard output was not read\n",
                                    milliseconds(3000)));
  // A fatal error while standard output is full: it still ends at once.
  for (int i = 0; i < 30; ++i) {
    client.sendTo(port, frame(Bytes(396, 2))); // 2 KiB of dump each
  }
  std::this_thread::sleep_for(milliseconds(200));
  const auto hungUp = std::chrono::steady_clock::now();
  board.closeMaster();
  EXPECT_EQ(daemon->wait(kStart, false), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - hungUp, milliseconds(2000));
}

TEST_F(Daemon, TellsSystemdOnceItServes) {
  // An abstract socket ('@'); systemd's own, a path, is met by the system test.
  const std::string name = "@corvexd-test-notify-" + std::to_string(getpid());
  const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, name.size() - 1, 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  auto daemon = serve();
  unsetenv("NOTIFY_SOCKET");
  const auto nextMessage = [&](milliseconds within) {
    pollfd ready{listener, POLLIN, 0};
    char message[512] = {};
    if (poll(&ready, 1, static_cast<int>(within.count())) == 1) {
      EXPECT_GT(recv(listener, message, sizeof message - 1, 0), 0);
    }
    return std::string(message);
  };
  const std::string relaying =
      "relaying frames between UDP port " + std::to_string(port) + " and " + kDevice;
  EXPECT_EQ(nextMessage(kStart), "READY=1\nSTATUS=" + relaying + "\n");
  // What it has done, at most once a second and only when it changed; the
  // board alone, with nothing else to wake the wait, is enough.
  board.write(frame({0}));
  const std::string dropped =
      ", 0 for a busy line, 0 by the kernel, 1 with no peer, 0 failed sends; ";
  const std::string peer = "peer 127.0.0.1:" + std::to_string(client.port()) + "\n";
  EXPECT_EQ(nextMessage(milliseconds(1500)),
            "STATUS=" + relaying +
                ": 0 to the board, 0 from it; dropped: 0 invalid datagrams, 0 faults from the "
                "board" +
                dropped + "no peer yet\n");
  roundTrip(frame({1}), frame({2}));
  client.sendTo(port, {0x00});
  EXPECT_EQ(nextMessage(milliseconds(1500)),
            "STATUS=" + relaying +
                ": 1 to the board, 1 from it; dropped: 1 invalid datagrams, 0 faults from the "
                "board" +
                dropped + peer);
  EXPECT_EQ(nextMessage(milliseconds(1200)), "") << "nothing while idle, READY only once";
  // A reader too busy to take the next one (its queue full): skipped, then
  // sent once it reads again.
  const int other = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  while (sendto(other, "x", 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), length) == 1) {
  }
  client.sendTo(port, {0x00});
  std::this_thread::sleep_for(milliseconds(1500));
  for (char junk = 0; recv(listener, &junk, 1, MSG_DONTWAIT) >= 0;) {
  }
  EXPECT_EQ(nextMessage(milliseconds(1500)),
            "STATUS=" + relaying +
                ": 1 to the board, 1 from it; dropped: 2 invalid datagrams, 0 faults from the "
                "board" +
                dropped + peer);
  daemon->pump(milliseconds(50));
  EXPECT_EQ(daemon->err(),
            "corvexd: invalid start byte when reading from the socket, 0x00\n"
            "corvexd: invalid start byte when reading from the socket, 0x00\n");
  close(other);
  close(listener);
}

TEST_F(Daemon, NotifySocketSystemdWouldNotNameIsToldOnce) {
  // A line of its own: a pseudo-terminal a daemon made exclusive stays so
  // while the board's end is open, to all but root.
  setenv("NOTIFY_SOCKET", "notify", 1);
  auto unnamed = serve();
  unsetenv("NOTIFY_SOCKET");
  roundTrip(frame({3}), frame({4}));
  unnamed->pump(milliseconds(50));
  EXPECT_EQ(unnamed->err(), "corvexd: error when notifying systemd, errno=97\n");
}

TEST_F(Daemon, DetachedParentExitsWithTheChildsStartUp) {
  UdpPeer taken("0.0.0.0");
  const struct {
    const char* name;
    bool device;
    std::uint16_t port;
    int status;
    std::string err;
  } cases[] = {
      {"device missing", false, freePort(), 1,
       "corvexd: error when opening " + kDevice + ", errno=2\n"},
      {"port taken", true, taken.port(), 1,
       "corvexd: error when binding the socket to port " + std::to_string(taken.port()) +
           ", errno=98\n"},
      {"serving", true, freePort(), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kDevice.c_str());
    if (c.device) {
      linkDevice();
    }
    port = c.port;
    auto parent = run({"-d", "-p", std::to_string(port)});
    EXPECT_EQ(parent->wait(kStart), c.status);
    EXPECT_EQ(parent->err(), c.err) << "the child's own message";
  }
  EXPECT_TRUE(udpDrops({port}).has_value()) << "bound before the parent returned";
  roundTrip(frame({0x61}), frame({0x0D}));
  // Out of the caller's session, so that its end or its Ctrl-C leaves the
  // daemon be, and with no controlling terminal for the line's hang-up to
  // end it by.
  const auto children = strays();
  ASSERT_EQ(children.size(), 1U);
  EXPECT_EQ(getsid(children[0]), children[0]);
  std::ifstream stat("/proc/" + std::to_string(children[0]) + "/stat");
  std::string field;
  for (int i = 0; i < 7 && stat >> field; ++i) { // the seventh: tty_nr
  }
  EXPECT_EQ(field, "0") << "controlling terminal";
#ifndef CORVEXD_TEST_EMULATOR // which keeps the dispositions itself
  if (std::getenv("CORVEXD_TEST_WRAPPER") == nullptr) {
    std::ifstream status("/proc/" + std::to_string(children[0]) + "/status");
    std::string ignored;
    for (std::string key; status >> key >> ignored && key != "SigIgn:";) {
    }
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) >> (SIGTTOU - 1) & 1U, 1U)
        << "a terminal with tostop would stop it";
  }
#endif
  killStrays();
  // Killed before it serves: nothing of its own said, so the parent says it.
  auto parent = run({"-d", "-p", std::to_string(freePort())});
  std::vector<pid_t> child;
  for (int i = 0; i < 1000 && child.empty(); ++i) { // a wrapper starts slowly
    std::this_thread::sleep_for(milliseconds(5));
    child = strays();
    child.erase(std::remove(child.begin(), child.end(), parent->pid()), child.end());
  }
  ASSERT_EQ(child.size(), 1U);
  kill(child[0], SIGKILL);
  EXPECT_EQ(parent->wait(kStart), 1);
  EXPECT_EQ(parent->err(),
            "corvexd: the detached daemon was killed by signal 9 before it served\n");
}

#ifdef CORVEXD_TEST_GPIOD_DAEMON
TEST_F(Daemon, MissingGpioLineStopsStartUpFirst) {
  if (access("/dev/gpiochip0", F_OK) == 0) {
    GTEST_SKIP() << "this machine has a GPIO chip";
  }
  Process daemon({CORVEXD_TEST_GPIOD_DAEMON, "-x", "-p", std::to_string(freePort())});
  EXPECT_EQ(daemon.wait(kStart), 1);
  EXPECT_EQ(daemon.out(), "") << "no socket, no serial port";
  EXPECT_EQ(daemon.err(), "corvexd: error when initialising GPIO4, errno=2\n");
}
#endif

} // namespace
} // namespace corvexd::test
