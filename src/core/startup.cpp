// Command line, start-up order, UDP endpoint and the one wait loop.
#include "core/corvexd.h"
#include "core/syscall.h"
#include "device/device.h"
#include "diagnostics/diagnostics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvexd {

int sockFd = -1;
int serialFd = -1;
sockaddr_in sa{};

namespace {

enum class Detach { failed, parent, child };

// With -d, the child says here that it serves; a start-up that fails closes
// it unsaid. The parent's exit status is the child's start-up's.
int servingFd = -1;

[[nodiscard]] Detach detach() {
  std::array<int, 2> serving{};
  const pid_t pid = pipe2(serving.data(), O_CLOEXEC) == 0 ? fork() : -1;
  if (pid < 0) {
    report("corvexd: error in fork(), exiting\n");
    return Detach::failed;
  }
  if (pid > 0) {
    close(serving[1]);
    char served = 0;
    if (readRetry(serving[0], &served, 1) == 1) {
      return Detach::parent;
    }
    // A child that failed has said why; one killed before it served has not.
    int status = 0;
    pid_t ended;
    do {
      ended = waitpid(pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    if (ended == pid && WIFSIGNALED(status)) {
      report("corvexd: the detached daemon was killed by signal %d before it served\n",
             WTERMSIG(status));
    }
    return Detach::failed;
  }
  close(serving[0]);
  servingFd = serving[1];
  // Outcomes deliberately unchecked: a daemon that keeps the caller's session
  // or directory still relays frames.
  if (setsid() < 0) {
  }
  if (chdir("/") != 0) {
  }
  umask(0);
  return Detach::child;
}

// A closed standard descriptor would be handed to the socket or the serial
// port, and every message would then go to the board or the network.
void keepStandardDescriptorsTaken() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // The lower ones are open by now, so this normally takes `fd` itself.
    const int null = open("/dev/null", O_RDWR);
    if (null > fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// The port a socket is bound to (the one the system picked for -p 0).
[[nodiscard]] std::uint16_t boundPort(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return 0;
  }
  return ntohs(local.sin_port);
}

// systemd (a Type=notify unit): READY=1 once the bridge serves, then a status
// line with what it has done, written directly to the datagram socket that
// $NOTIFY_SOCKET names rather than through libsystemd. Without it nothing is
// sent. A failure is reported once and ends the notifying, not the bridge:
// systemd's own time-out then acts.
int notifyFd = -1;
sockaddr_un notifyAddress{};
socklen_t notifyAddressLength = 0;
std::uint16_t servedPort = 0;
bool readyPending = false; // READY=1 not yet taken
RelayCounts statusSent{};

void stopNotifying(int error) {
  report("corvexd: error when notifying systemd, errno=%d\n", error);
  if (notifyFd >= 0) {
    close(notifyFd);
  }
  notifyFd = -1;
  statusDueFrom(kNever, true);
}

// `length` is what snprintf made of `message`: cut short, it is not sent.
// True when sent. A reader too busy to take it (EAGAIN) only skips this
// one: it is sent again when next due.
template <std::size_t N>
[[nodiscard]] bool sendNotify(const std::array<char, N>& message, int length) {
  if (notifyFd < 0) {
    return false;
  }
  if (length <= 0 || static_cast<std::size_t>(length) >= N) {
    stopNotifying(EMSGSIZE);
    return false;
  }
  const ssize_t sent =
      sendto(notifyFd, message.data(), static_cast<std::size_t>(length), MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(&notifyAddress), notifyAddressLength);
  if (sent == length) {
    return true;
  }
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return false;
  }
  stopNotifying(sent < 0 ? errno : EMSGSIZE);
  return false;
}

void sendReady(long long now) {
  std::array<char, 192> message{};
  readyPending = !sendNotify(message, std::snprintf(message.data(), message.size(),
                                                    "READY=1\nSTATUS=relaying frames between "
                                                    "UDP port %u and %s\n",
                                                    unsigned{servedPort}, serialDevicePath));
  if (notifyFd >= 0) {
    statusDueFrom(now + kReportIntervalMs, readyPending);
  }
}

void notifyReady() {
  const char* const path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr) {
    return;
  }
  const std::size_t pathLength = std::strlen(path);
  if ((path[0] != '/' && path[0] != '@') || pathLength < 2) {
    stopNotifying(EAFNOSUPPORT); // not a socket systemd would name
    return;
  }
  if (pathLength >= sizeof notifyAddress.sun_path) {
    stopNotifying(ENAMETOOLONG);
    return;
  }
  notifyAddress.sun_family = AF_UNIX;
  std::memcpy(notifyAddress.sun_path, path, pathLength);
  if (path[0] == '@') {
    notifyAddress.sun_path[0] = '\0'; // an abstract socket
  }
  notifyAddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + pathLength);
  notifyFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (notifyFd < 0) {
    stopNotifying(errno);
    return;
  }
  servedPort = boundPort(sockFd);
  sendReady(monotonicMs());
}

[[nodiscard]] bool countsChanged() { return std::memcmp(&counts, &statusSent, sizeof counts) != 0; }

} // namespace

// What `systemctl status` shows: the first thing a user reads when a client
// hears nothing. Sent at most once a second, and only when a count changed.
void notifyStatus(long long now) {
  if (notifyFd < 0) {
    return;
  }
  if (readyPending) {
    sendReady(now);
    return;
  }
  if (!countsChanged()) {
    return;
  }
  const RelayCounts sending = counts;
  // Who has the board: another client taking it over shows here.
  std::array<char, INET_ADDRSTRLEN + 16> peer{};
  std::array<char, INET_ADDRSTRLEN> address{};
  if (sa.sin_port == 0 ||
      inet_ntop(AF_INET, &sa.sin_addr, address.data(), address.size()) == nullptr) {
    std::snprintf(peer.data(), peer.size(), "no peer yet");
  } else {
    std::snprintf(peer.data(), peer.size(), "peer %s:%u", address.data(),
                  unsigned{ntohs(sa.sin_port)});
  }
  std::array<char, 512> message{};
  const bool sent = sendNotify(
      message, std::snprintf(message.data(), message.size(),
                             "STATUS=relaying frames between UDP port %u and %s: %llu to the "
                             "board, %llu from it; dropped: %llu invalid datagrams, %llu faults "
                             "from the board, %llu for a busy line, %llu by the kernel, %llu "
                             "with no peer, %llu failed sends; %s\n",
                             unsigned{servedPort}, serialDevicePath, counts.toBoard,
                             counts.fromBoard, counts.invalid, counts.board, counts.busy,
                             counts.kernel, counts.noPeer, counts.sendFailed, peer.data()));
  if (sent) {
    statusSent = sending;
  }
  if (notifyFd >= 0) {
    statusDueFrom(now + kReportIntervalMs, !sent);
  }
}

bool parsePort(const char* text, std::uint16_t& port) {
  if (*text == '\0') {
    return false;
  }
  unsigned long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return false;
    }
    value = value * 10U + static_cast<unsigned long>(*p - '0');
    if (value > 65535U) {
      return false;
    }
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

int openSocket(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    report("corvexd: error when creating the socket, errno=%d\n", errno);
    return fd;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    const int error = errno;
    close(fd);
    report("corvexd: error when binding the socket to port %u, errno=%d\n", unsigned{port}, error);
    return -1;
  }
  // The kernel's count of datagrams it dropped for this socket comes with
  // each datagram queued after a drop, so that drops can be told. Without
  // it (no such option) the relay reads the count now and then instead.
  const int on = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  trace("opened the UDP socket on port %u\n", unsigned{port});
  return fd;
}

namespace {

// The one wait's set, kept from pass to pass. poll, unlike select, has no
// ceiling on descriptor numbers: a parent that leaked a thousand descriptors
// cannot make the wait write past its set.
std::array<pollfd, 5> ready{
    {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLOUT, 0}, {-1, POLLOUT, 0}}};

} // namespace

bool runPass(int maxWaitMs) {
  armTimer();
  ready[0].fd = sockFd;
  ready[1].fd = serialFd;
  // The line is asked for room only while frames wait for it.
  ready[1].events = static_cast<short>(POLLIN | (serialQueued() ? POLLOUT : 0));
  ready[2].fd = timerFd;
  // Output waits for its readers here too (-1, ignored, when nothing waits).
  const bool waiting = outputWaiting;
  ready[3].fd = waiting ? outputWaitsOn(STDOUT_FILENO) : -1;
  ready[4].fd = waiting ? outputWaitsOn(STDERR_FILENO) : -1;
  const int timeout = waiting ? outputWaitMs(maxWaitMs) : maxWaitMs;
  int count;
  do {
    count = poll(ready.data(), ready.size(), timeout);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    report("corvexd: error from select, errno=%d\n", errno);
    return false;
  }
  passTime = kNever;
  // Any other event counts as readable, as it would for select: a hang-up
  // or an error then shows in the handler's read. The network side is
  // always served first within a pass.
  if (ready[0].revents != 0 && !processSocket()) {
    return false;
  }
  if ((ready[1].revents & POLLOUT) != 0 && !flushSerial()) {
    return false;
  }
  if ((ready[1].revents & ~POLLOUT) != 0 && !processSerial()) {
    return false;
  }
  for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
    if (ready[static_cast<std::size_t>(target) + 2].revents != 0) {
      flushOutput(target);
    }
  }
  if (ready[2].revents != 0) {
    timerFired();
  }
  if (waiting) {
    retryOutput();
  }
  return true;
}

int runEventLoop() {
  while (runPass()) {
  }
  return EXIT_FAILURE;
}

namespace {

int startAndServe(int argc, char** argv) {
  keepStandardDescriptorsTaken();
  // Every line, the usage text's included, goes the way that never waits.
  setUpOutput();
  // A log reader that goes away must not end the bridge: a message or trace
  // line then fails to be written, and nothing else happens. Nor may a
  // terminal with tostop stop a daemon started in the background.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTTOU, SIG_IGN);
  opterr = 0; // getopt's complaint is written here, the same way
  bool daemonMode = false;
  std::uint16_t port = kDefaultPort;
  int option;
  while ((option = getopt(argc, argv, "dp:vx")) != -1) {
    switch (option) {
    case 'd':
      daemonMode = true;
      break;
    case 'p':
      if (!parsePort(optarg, port)) {
        report("corvexd: invalid port number '%s'\n", optarg);
        say(STDERR_FILENO, kUsageText);
        return EXIT_FAILURE;
      }
      break;
    case 'v':
      say(STDOUT_FILENO, kVersionText);
      return EXIT_SUCCESS;
    case 'x':
      debug = 1;
      break;
    default: // in getopt's own words
      if (optopt == 'p') {
        report("%s: option requires an argument -- '%c'\n", argv[0], optopt);
      } else {
        report("%s: invalid option -- '%c'\n", argv[0], optopt);
      }
      say(STDERR_FILENO, kUsageText);
      return EXIT_FAILURE;
    }
  }

  if (daemonMode) {
    switch (detach()) {
    case Detach::failed:
      return EXIT_FAILURE;
    case Detach::parent:
      return EXIT_SUCCESS;
    case Detach::child:
      break;
    }
  }

  if (!openWiringPi()) {
    return EXIT_FAILURE;
  }
  sockFd = openSocket(port);
  if (sockFd < 0) {
    return EXIT_FAILURE;
  }
  serialFd = openSerial();
  if (serialFd < 0) {
    return EXIT_FAILURE;
  }
  timerFd = openTimer();
  if (timerFd < 0) {
    return EXIT_FAILURE;
  }
  std::memset(&sa, 0, sizeof sa);
  resetRelay();
  notifyReady();
  if (servingFd >= 0) {
    const ssize_t told = write(servingFd, "1", 1); // a parent gone meanwhile changes nothing
    (void)told;
    close(servingFd);
    servingFd = -1;
  }
  return runEventLoop();
}

} // namespace

int runDaemon(int argc, char** argv) {
  const int status = startAndServe(argc, argv);
  // A reader who never reads must not keep the daemon from ending, and so
  // from being restarted.
  finishOutput(1000);
  return status;
}

} // namespace corvexd
