// The floor a relay cannot go below: one poll loop that moves each datagram
// to the line and what the line gives to the newest sender, with no checks,
// no framing, no timers and no messages. Same command line as corvexd's -p;
// the serial device is the one corvexd was built for. Ends when the line
// hangs up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  const int port = argc > 2 && std::strcmp(argv[1], "-p") == 0 ? std::atoi(argv[2]) : 2460;
  const int line = open(BARE_RELAY_DEVICE, O_RDWR | O_NOCTTY);
  termios settings{};
  tcgetattr(line, &settings);
  cfmakeraw(&settings);
  cfsetspeed(&settings, B230400);
  tcsetattr(line, TCSANOW, &settings);
  const int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (line < 0 || bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return 1;
  }
  sockaddr_in peer{};
  unsigned char buffer[4096];
  pollfd ready[2] = {{sock, POLLIN, 0}, {line, POLLIN, 0}};
  while (poll(ready, 2, -1) > 0) {
    if (ready[0].revents != 0) {
      socklen_t length = sizeof peer;
      const ssize_t n =
          recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length);
      if (n > 0 && write(line, buffer, static_cast<size_t>(n)) != n) {
        return 1;
      }
    }
    if (ready[1].revents != 0) {
      const ssize_t n = read(line, buffer, sizeof buffer);
      if (n <= 0) {
        return 0;
      }
      sendto(sock, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer),
             sizeof peer);
    }
  }
  return 1;
}
