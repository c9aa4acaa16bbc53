// What a reader of the daemon's own output receives, whatever it does:
// whole lines, in the order they were made, and every loss told where it
// happened.
#include "core/corvexd.h"
#include "core/syscall.h"
#include "diagnostics/diagnostics.h"
#include "support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvexd::test {
namespace {

// "corvexd: line N L xx...x": N its number, L its length with the line end.
std::string line(unsigned n, std::size_t length) {
  std::string text = "corvexd: line " + std::to_string(n) + " " + std::to_string(length) + " ";
  return text + std::string(length - 1 - text.size(), 'x');
}

struct Reading {
  std::size_t read = 0;
  std::size_t told = 0;
  std::size_t wrong = 0; // cut, spliced, or a gap not told in its place
  std::size_t cut = 0;   // cut or spliced
  std::string last;
};

// `made`: the numbers of the lines made for this reader, in order.
Reading check(const std::string& text, const std::vector<unsigned>& made) {
  Reading r;
  std::size_t next = 0;
  std::size_t pending = 0;
  std::istringstream lines(text);
  for (std::string got; std::getline(lines, got); r.last = got) {
    unsigned n = 0;
    std::size_t length = 0;
    if (std::sscanf(got.c_str(), "corvexd: %u lines of output lost: ", &n) == 1 &&
        got.find(" lines of output lost: ") != std::string::npos) {
      pending += n;
      r.told += n;
    } else if (std::sscanf(got.c_str(), "corvexd: line %u %zu", &n, &length) == 2 &&
               got == line(n, length)) {
      const auto at =
          static_cast<std::size_t>(std::find(made.begin(), made.end(), n) - made.begin());
      r.wrong += at == next + pending ? 0 : 1;
      next = at + 1;
      pending = 0;
      ++r.read;
    } else {
      ++r.cut;
    }
  }
  r.cut += text.empty() || text.back() == '\n' ? 0U : 1U;
  r.wrong += r.cut;
  r.wrong += next + pending == made.size() ? 0U : 1U;
  return r;
}

void nonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Takes up to `most` bytes from a reader's end; a terminal's line ends lose
// their carriage return.
void take(int fd, std::string& into, std::size_t most = 1U << 20U) {
  char buf[4096];
  for (ssize_t n; most > 0 && (n = read(fd, buf, std::min(sizeof buf, most))) > 0;) {
    most -= static_cast<std::size_t>(n);
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\r') {
        into += buf[i];
      }
    }
  }
}

// A pipe of one page; `full`: a reader's 4096 bytes wait in it already.
struct Pipe {
  explicit Pipe(bool full = false) {
    EXPECT_EQ(pipe2(fd, O_CLOEXEC), 0);
    fcntl(fd[1], F_SETPIPE_SZ, 4096);
    nonBlocking(fd[0]);
    const std::string filler(4096, '\n');
    EXPECT_TRUE(!full || write(fd[1], filler.data(), filler.size()) == 4096);
  }
  ~Pipe() {
    for (const int end : fd) {
      if (end >= 0) {
        close(end);
      }
    }
  }
  int fd[2];
};

TEST(Output, ReaderThatTakesLittleGetsWholeLinesInOrderAndEveryLossTold) {
  const struct {
    const char* name;
    bool shared;
    bool terminal;
    bool reopen;
  } cases[] = {
      {"two pipes", false, false, true},
      {"one pipe for both (2>&1 | less)", true, false, true},
      {"one terminal for both", true, true, true},
      {"one pipe for both that cannot be opened again", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty terminal;
    const int slave = open(terminal.slavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    nonBlocking(terminal.master());
    Pipe out;
    Pipe err;
    const int outEnd = c.terminal ? slave : out.fd[1];
    const int outReader = c.terminal ? terminal.master() : out.fd[0];
    const int errReader = c.shared ? outReader : err.fd[0];
    std::vector<unsigned> madeOut;
    std::vector<unsigned> madeErr;
    std::string readOut;
    std::string readErr;
    {
      CapturedFd toOut(STDOUT_FILENO, outEnd);
      CapturedFd toErr(STDERR_FILENO, c.shared ? outEnd : err.fd[1]);
      setUpOutput(c.reopen);
      debug = 1;
      // Lines keep coming, faster than the reader takes them, then slower.
      for (unsigned n = 0; n < 3000; ++n) {
        const std::string text = line(n, 40 + n * 37 % 120) + "\n";
        (n % 3 == 0 ? madeErr : madeOut).push_back(n);
        if (n % 3 == 0) {
          report("%s", text.c_str());
        } else {
          trace("%s", text.c_str());
        }
        if (n % 10 == 0) {
          take(outReader, readOut, n < 2000 ? 300 : 4000);
          take(errReader, c.shared ? readOut : readErr, n < 2000 ? 300 : 4000);
          flushOutput(STDOUT_FILENO);
          flushOutput(STDERR_FILENO);
        }
      }
      for (int i = 0; i < 200 && outputWaiting; ++i) {
        take(outReader, readOut);
        take(errReader, c.shared ? readOut : readErr);
        flushOutput(STDOUT_FILENO);
        flushOutput(STDERR_FILENO);
      }
      take(outReader, readOut);
      take(errReader, c.shared ? readOut : readErr);
      debug = 0;
      resetOutput();
    }
    close(slave);
    if (c.shared) {
      madeOut.insert(madeOut.end(), madeErr.begin(), madeErr.end());
      std::sort(madeOut.begin(), madeOut.end());
    }
    const Reading gotOut = check(readOut, madeOut);
    EXPECT_EQ(gotOut.wrong, 0U) << readOut.substr(0, 2000);
    EXPECT_GT(gotOut.told, 0U) << "the reader lagged";
    EXPECT_EQ(gotOut.last, line(2999, 40 + 2999 * 37 % 120)) << "lines come back after a loss";
    if (!c.shared) {
      EXPECT_EQ(check(readErr, madeErr).wrong, 0U);
    }
  }
}

// Lines for one stream, whose reader starts reading 200 ms into the end's
// wait; the other stream has nothing waiting.
Reading drainedAtTheEnd(int target, unsigned count, std::size_t length) {
  Pipe pipe;
  std::vector<unsigned> made;
  std::string got;
  {
    CapturedFd to(target, pipe.fd[1]);
    setUpOutput();
    debug = 1;
    for (unsigned n = 0; n < count; ++n) {
      made.push_back(n);
      if (target == STDOUT_FILENO) {
        trace("%s\n", line(n, length).c_str());
      } else {
        report("%s\n", line(n, length).c_str());
      }
    }
    debug = 0;
    std::thread reader([&] {
      std::this_thread::sleep_for(milliseconds(200));
      for (int i = 0; i < 100; ++i) {
        take(pipe.fd[0], got, 1000);
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
    finishOutput(1000);
    reader.join();
    resetOutput();
  }
  return check(got, made);
}

TEST(Output, EndWaitsForAReaderThatDrainsWithinTheSecond) {
  for (const int target : {STDOUT_FILENO, STDERR_FILENO}) {
    SCOPED_TRACE(target);
    const Reading r = drainedAtTheEnd(target, 120, 100); // 12 KB: three pipefuls
    EXPECT_EQ(r.wrong, 0U);
    EXPECT_EQ(r.read, 120U);
  }
  // The newest line, the reason for an exit, dropped when made: kept, after
  // the line that tells of the oldest ones whose room it took.
  const struct {
    unsigned count;
    std::size_t length;
  } lastWords[] = {{300, 100}, {kErrorBufferMax / 64 + 4096 / 64 + 1, 64}}; // the last alone lost
  for (const auto& c : lastWords) {
    const Reading r = drainedAtTheEnd(STDERR_FILENO, c.count, c.length);
    EXPECT_EQ(r.cut, 0U);
    EXPECT_EQ(r.last, line(c.count - 1, c.length));
    EXPECT_EQ(r.read + r.told, c.count);
  }
}

TEST(Output, BufferFilledToTheByteThenTheLastWordTakesTheRoomOfTheOldest) {
  Pipe err(true);
  std::vector<unsigned> made;
  std::string got;
  {
    CapturedFd toErr(STDERR_FILENO, err.fd[1]);
    setUpOutput();
    const auto make = [&](unsigned count) {
      for (unsigned i = 0; i < count; ++i) {
        made.push_back(static_cast<unsigned>(made.size()));
        report("%s\n", line(made.back(), 64).c_str());
      }
    };
    make(kErrorBufferMax / 64 + 1); // fills the buffer to the byte, then one lost
    take(err.fd[0], got, 4096);
    got.clear();
    flushOutput(STDERR_FILENO);
    make(1);                      // the lost-lines line, then this one
    for (int i = 0; i < 3; ++i) { // until they lead what waits
      take(err.fd[0], got);
      flushOutput(STDERR_FILENO);
    }
    make(kErrorBufferMax / 64 + 8);
    finishOutput(100);
    for (int i = 0; i < 50 && outputWaiting; ++i) {
      take(err.fd[0], got);
      flushOutput(STDERR_FILENO);
    }
    take(err.fd[0], got);
    resetOutput();
  }
  EXPECT_NE(got.find(line(kErrorBufferMax / 64 - 1, 64) + "\n"), std::string::npos)
      << "the line that fills the buffer to the byte";
  // The newest line, dropped when made: kept, after the line that tells of
  // the oldest ones whose room it took, a lost-lines line among them.
  const Reading r = check(got, made);
  EXPECT_EQ(r.last, line(made.back(), 64));
  EXPECT_EQ(r.read + r.told, made.size());
}

TEST(Output, LineBegunIsFinishedWhateverTheLastWordTakes) {
  // A file that takes all of the first line but its line end, then refuses.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<unsigned> made;
  std::string got;
  {
    CapturedFd toErr(STDERR_FILENO);
    setUpOutput();
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlimit small{63, limit.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    for (unsigned n = 0; n <= kErrorBufferMax / 64; ++n) {
      made.push_back(n);
      report("%s\n", line(n, 64).c_str());
    }
    finishOutput(0); // the last word takes the room of the oldest whole lines
    setrlimit(RLIMIT_FSIZE, &limit);
    retryOutput(kNever - 1);
    got = toErr.text();
    resetOutput();
  }
  EXPECT_EQ(got.substr(0, 64), line(0, 64) + "\n");
  EXPECT_EQ(check(got, made).cut, 0U);
}

TEST(Output, FullDiskKeepsWhatWaitsAndTellsWhatItLost) {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here (not root)";
  }
  std::string dir = tempTemplate("corvexd-disk");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
    rmdir(dir.c_str());
    GTEST_SKIP() << "no tmpfs mount here";
  }
  const std::string filler = dir + "/filler";
  {
    std::ofstream fill(filler);
    fill << std::string(48 * 1024, '.');
  }
  const int log = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  std::vector<unsigned> made;
  std::chrono::steady_clock::duration took{};
  {
    CapturedFd toOut(STDOUT_FILENO, log);
    CapturedFd toErr(STDERR_FILENO, log);
    setUpOutput();
    for (unsigned n = 0; n < 600; ++n) { // 60 KB: 16 written, 32 waiting, the rest lost
      report("%s\n", line(n, 100).c_str());
      made.push_back(n);
    }
    unlink(filler.c_str());
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 3 && outputWaiting; ++pass) {
      ASSERT_TRUE(runPass(5000));
    }
    took = std::chrono::steady_clock::now() - start;
    resetOutput();
  }
  close(log);
  std::string got;
  const int written = open((dir + "/log").c_str(), O_RDONLY | O_CLOEXEC);
  take(written, got);
  close(written);
  umount(dir.c_str());
  rmdir(dir.c_str());
  EXPECT_LT(took, milliseconds(3000)) << "tried again a second after it was refused";
  const Reading r = check(got, made);
  EXPECT_EQ(r.wrong, 0U) << got.substr(got.size() - std::min<std::size_t>(got.size(), 300));
  EXPECT_GT(r.told, 0U);
  EXPECT_EQ(r.last, "corvexd: " + std::to_string(r.told) +
                        " lines of output lost: standard output and error were not written, "
                        "errno=28");
}

TEST(Output, ReaderGoneForGoodIsNotWaitedOn) {
  std::signal(SIGPIPE, SIG_IGN); // as the daemon does
  for (const bool reopen : {true, false}) {
    SCOPED_TRACE(reopen);
    Pipe err(true);
    CapturedFd toErr(STDERR_FILENO, err.fd[1]);
    setUpOutput(reopen);
    report("%s\n", line(0, 64).c_str());
    EXPECT_GE(outputWaitsOn(STDERR_FILENO), 0) << "a reader that lags is waited on";
    EXPECT_EQ(outputRetryAt(), kNever);
    close(err.fd[0]); // and left full
    errno = EAGAIN;   // nothing from before may pass for "later"
    report("%s\n", line(1, 64).c_str());
    EXPECT_TRUE(outputWaiting);
    EXPECT_EQ(outputWaitsOn(STDERR_FILENO), -1) << "it would wake the wait at once, for ever";
    EXPECT_NE(outputRetryAt(), kNever);
    resetOutput();
    err.fd[0] = -1;
  }
}

TEST(Output, TerminalThatCannotBeOpenedAgainIsNeverWaitedFor) {
  Pty terminal;
  const int slave = open(terminal.slavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  {
    CapturedFd toErr(STDERR_FILENO, slave);
    setUpOutput(false); // its shared description would block: dropped, counted
    report("%s\n", line(0, 64).c_str());
    EXPECT_EQ(outputWaitsOn(STDERR_FILENO), -1);
    resetOutput();
  }
  close(slave);
  EXPECT_TRUE(terminal.read(1, milliseconds(100)).empty());
}

} // namespace
} // namespace corvexd::test
