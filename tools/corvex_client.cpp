// corvex-client: sends frames to a corvexd bridge and prints what comes back.
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cli.h"
#include "diagnostics/diagnostics.h"
#include "frames.h"
#include "measure.h"

namespace {

using corvex::Bytes;
using Clock = std::chrono::steady_clock;

// Printed to standard output by `-h`, which then exits with status 0.
constexpr const char* kUsage =
    "Usage: corvex-client [OPTION]... [HOST [PORT]]\n"
    "Send frames to a corvexd bridge (default 127.0.0.1, port 2460) and print each answer\n"
    "as a hex dump.\n"
    "\n"
    "  -p, --port=PORT      the bridge's UDP port, as corvexd -p (default 2460)\n"
    "  -D, --data=HEX       payload of the frame to send (default: none); also --payload\n"
    "  -t, --type=BYTE      fourth header byte (hex, default 00)\n"
    "  -r, --raw=HEX        send these bytes as they are, without framing\n"
    "  -n, --count=N        send N times (default 1); with N > 1, print round-trip times\n"
    "  -i, --interval=MS    pause between sends (default 0)\n"
    "  -w, --wait=MS        wait up to MS for each send's answers (default 1000)\n"
    "  -a, --answers=N      answers expected for each send (default 1; 0 expects none)\n"
    "  -q, --quiet          do not print the answers\n"
    "  -h, --help           show this help and exit\n"
    "\n"
    "Exit status: 0 when every expected answer came, 1 when one did not, 2 on bad usage.\n";

// The port is kept as a string because `getaddrinfo` takes it as a service name. When `raw` is
// set, `payload` and `type` are never used.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "2460";
  Bytes payload;
  std::uint8_t type = 0;
  std::optional<Bytes> raw;
  long count = 1;
  long intervalMs = 0;
  long waitMs = 1000;
  long answers = 1;
  bool quiet = false;
};

// Every usage error leads to exit status 2.
[[noreturn]] void usageError(const std::string& message) {
  corvex::usageError("corvex-client", message, 2);
}

long number(const char* what, const std::string& text, long low, long high) {
  return corvex::numberArgument("corvex-client", 2, what, text, low, high);
}

// Any text that `parseHex` rejects becomes a usage error. An empty argument is valid and gives an
// empty payload.
Bytes hex(const char* what, const std::string& text) {
  const auto bytes = corvex::parseHex(text);
  if (!bytes) {
    usageError("invalid " + std::string(what) + " '" + text + "' (hex bytes)");
  }
  return *bytes;
}

Options parse(int argc, char** argv) {
  static const option longOptions[] = {
      {"port", required_argument, nullptr, 'p'},     {"data", required_argument, nullptr, 'D'},
      {"payload", required_argument, nullptr, 'D'},  {"type", required_argument, nullptr, 't'},
      {"raw", required_argument, nullptr, 'r'},      {"count", required_argument, nullptr, 'n'},
      {"interval", required_argument, nullptr, 'i'}, {"wait", required_argument, nullptr, 'w'},
      {"answers", required_argument, nullptr, 'a'},  {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
  Options o;
  bool portGiven = false;
  // Stops `getopt_long` from printing its own messages; unknown or incomplete options come back as
  // '?' and are reported through `badOption` in the default case.
  opterr = 0;
  int c;
  // `d:` is in the option string only so that `-d 1234` reaches its own case with its argument,
  // and gets a specific message instead of the generic bad-option one.
  while ((c = getopt_long(argc, argv, "p:D:t:r:n:i:w:a:qhd:", longOptions, nullptr)) != -1) {
    const std::string arg = optarg != nullptr ? optarg : "";
    switch (c) {
    case 'p':
      o.port = std::to_string(number("port", arg, 1, 65535));
      portGiven = true;
      break;
    // No `break` is needed because `usageError` does not return.
    case 'd': // corvexd's -d detaches: no letter means two things
      usageError("-d is now -D (--data), the payload");
    case 'D':
      o.payload = hex("payload", arg);
      // The frame's length field is two bytes, so 65535 is the largest payload it can state.
      if (o.payload.size() > 65535) {
        usageError("payload longer than 65535 bytes");
      }
      break;
    case 't': {
      const Bytes b = hex("header byte", arg);
      // A longer value such as 0102 parses as two bytes and is rejected here.
      if (b.size() != 1) {
        usageError("invalid header byte '" + arg + "' (one hex byte)");
      }
      o.type = b[0];
      break;
    }
    // A raw request replaces framing entirely, whatever order `-r`, `-D` and `-t` came in.
    case 'r':
      o.raw = hex("raw bytes", arg);
      break;
    case 'n':
      o.count = number("count", arg, 1, 10000000);
      break;
    case 'i':
      o.intervalMs = number("interval", arg, 0, 3600000);
      break;
    case 'w':
      o.waitMs = number("wait", arg, 0, 3600000);
      break;
    case 'a':
      o.answers = number("answer count", arg, 0, 1000);
      break;
    case 'q':
      o.quiet = true;
      break;
    case 'h':
      std::fputs(kUsage, stdout);
      std::exit(0);
    default:
      usageError(corvex::badOption(argv));
    }
  }
  // At most HOST and then PORT may follow the options.
  if (argc - optind > 2) {
    usageError("too many arguments");
  }
  if (optind < argc) {
    o.host = argv[optind++];
  }
  if (optind < argc) {
    if (portGiven) {
      usageError("the port given twice (-p and after the host)");
    }
    o.port = std::to_string(number("port", argv[optind], 1, 65535));
  }
  return o;
}

// Asks only for IPv4 datagram addresses and uses the first result. The port has already been
// range-checked, so a failure here concerns the host, and it also exits with status 2.
sockaddr_in resolve(const Options& o) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int error = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &found);
  if (error != 0) {
    std::fprintf(stderr, "corvex-client: cannot resolve %s: %s\n", o.host.c_str(),
                 gai_strerror(error));
    std::exit(2);
  }
  sockaddr_in address{};
  // The `AF_INET` hint makes `ai_addr` a `sockaddr_in`, so copying that size takes the whole
  // address.
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  return address;
}

} // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const sockaddr_in bridge = resolve(o);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "corvex-client: cannot create a socket: %s\n", std::strerror(errno));
    return 1;
  }
  // A refusal (ICMP port or host unreachable) then fails the next receive,
  // so that a missing daemon is told apart from a silent board.
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  // Built once and sent unchanged on every repetition.
  const Bytes request = o.raw ? *o.raw : corvex::makeFrame(o.payload, o.type);

  // Holds one time per send: the delay to the first answer only.
  std::vector<double> roundTrips;
  long missing = 0;
  // 65536 bytes is more than any IPv4 UDP payload, so no answer is cut short.
  std::vector<std::uint8_t> buf(65536);
  for (long i = 0; i < o.count; ++i) {
    const auto sent = Clock::now();
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&bridge),
               sizeof bridge) != static_cast<ssize_t>(request.size())) {
      std::fprintf(stderr, "corvex-client: cannot send to %s port %s: %s\n", o.host.c_str(),
                   o.port.c_str(), std::strerror(errno));
      return 1;
    }
    // The deadline counts from the send, so `waitMs` covers all of that send's answers together.
    // For example, with -w 1000 -a 3 and answers at 200 and 900 ms, the third has only 100 ms
    // left.
    const auto deadline = sent + std::chrono::milliseconds(o.waitMs);
    long got = 0;
    // With `-a 0` the loop is skipped, so sends follow one another with no waiting.
    while (got < o.answers) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      // A poll timeout (0) or a poll error (-1) both end the wait; the answers not received count
      // as missing.
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
        break;
      }
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) { // the host, or a router, refused the frame
        std::fprintf(stderr, "corvex-client: %s port %s: %s (is corvexd running there?)\n",
                     o.host.c_str(), o.port.c_str(), std::strerror(errno));
        return 1;
      }
      if (got == 0) {
        roundTrips.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      }
      ++got;
      if (!o.quiet) {
        corvexd::dump("Answer", buf.data(), static_cast<std::size_t>(n));
      }
    }
    // Totals across all sends: for example, -n 5 with 2 sends unanswered gives missing = 2 of 5.
    missing += o.answers - got;
    // `sleep_until` measures from the send time, so the interval is the period from one send to
    // the next, and it returns at once if waiting already took longer. There is no pause after the
    // last send.
    if (o.intervalMs > 0 && i + 1 < o.count) {
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(o.intervalMs));
    }
  }
  // Printed only when there were several sends and at least one answer came.
  if (o.count > 1 && !roundTrips.empty()) {
    std::printf("round trip over %zu answers: median %.3f ms, 99th percentile %.3f ms\n",
                roundTrips.size(), corvex::percentile(roundTrips, 50),
                corvex::percentile(roundTrips, 99));
  }
  // Any shortfall gives status 1; the total expected is `answers` times `count`.
  if (missing > 0) {
    std::fprintf(stderr, "corvex-client: %ld of %ld expected answers did not come within %ld ms\n",
                 missing, o.answers * o.count, o.waitMs);
    return 1;
  }
  return 0;
}
