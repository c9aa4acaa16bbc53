// Each GPIO back-end's own source against a recording stand-in of its
// library: the pulse's call sequence and a failure at each step. Built once
// per back-end; CORVEXD_TEST_GPIO names which.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "core/corvexd.h"
#include "device/device.h"
#include "fakes/recorder.h"
#include "support/support.h"

namespace fake {
int liveObjects();
} // namespace fake

namespace corvexd::test {
namespace {

using Names = std::vector<std::string>;

// One injected failure: the call to fail, its errno, the calls expected from the request on, and
// the exact standard error text.
struct Failure {
  const char* call;
  int error;
  Names calls;
  const char* message;
};

// Numeric values so that #if can compare CORVEXD_TEST_GPIO against a back-end.
#define WIRINGPI 1
#define GPIOD1 2
#define GPIOD2 3

#if CORVEXD_TEST_GPIO == WIRINGPI
// Pin 7 low, 20 ms, high, then 750 ms to settle; wiringPi has no search, so every call is kept.
const Names kPulse{"wiringPiSetup", "pinMode(7,OUTPUT)",    "digitalWrite(7,LOW)",
                   "delay(20)",     "digitalWrite(7,HIGH)", "delay(750)"};
const char* const kOpened = "opened the Wiring Pi library\n";
const Failure kFailures[] = {
    {"wiringPiSetup", 0, {"wiringPiSetup"}, "corvexd: error when initialising wiringPi\n"}};
#else
#if CORVEXD_TEST_GPIO == GPIOD1
const Names kRequest{"request_output(corvexd,1)"};
const Names kLow{"set_value(0)"};
const Names kHigh{"set_value(1)"};
const char* const kRequestCall = "request_output";
const char* const kHeaderLineCall = "get_line(gpiochip4,4)";
#else
// The second API builds line settings and a request config before asking for the line, hence five
// calls where the first API needs one.
const Names kRequest{"direction(output)", "output_value(1)", "line_settings(1:4)",
                     "consumer(corvexd)", "request_lines(gpiochip0)"};
const Names kLow{"set_value(4,0)"};
const Names kHigh{"set_value(4,1)"};
const char* const kRequestCall = "request_lines";
const char* const kHeaderLineCall = "chip_info(gpiochip4)";
#endif
// Concatenates the parts in order, so `kPulse` reads request, low, high.
Names join(std::initializer_list<Names> parts) {
  Names out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}
// After the search, which the lookup table below covers.
const Names kPulse = join({kRequest, kLow, kHigh});
const char* const kOpened = "opened line 4 of pinctrl-bcm2835 through libgpiod\n";
// The cases differ in where the sequence stops. The bare name "set_value" fails the first drive,
// low. kHigh[0] is a full call such as "set_value(4,1)", which matches only the high drive, so the
// low one passes and the whole pulse is recorded.
const Failure kFailures[] = {
    {"chip_open", EACCES, {}, "corvexd: error when initialising GPIO4, errno=13\n"},
    {kRequestCall, EBUSY, kRequest, "corvexd: error when initialising GPIO4, errno=16\n"},
    {"set_value", EIO, join({kRequest, kLow}), "corvexd: error when driving GPIO4, errno=5\n"},
    {kHigh[0].c_str(), EIO, kPulse, "corvexd: error when driving GPIO4, errno=5\n"},
};
#endif

struct Outcome {
  bool opened;
  Names calls;
  std::string out;
  std::string err;
};

// A Pi 3 on Debian's kernel: header pin 7 is named GPIO_GCLK.
const std::vector<fake::Chip> kPi3{fake::chip("pinctrl-bcm2835", 54, {{4, "GPIO_GCLK"}}),
                                   fake::chip("raspberrypi-exp-gpio", 8)};

// Each run starts from a cleared log and the given chips. Its members are initialised left to
// right, so openWiringPi runs before either captured text is read.
Outcome pulse(const std::string& failing = "", int error = 0,
              const std::vector<fake::Chip>& chips = kPi3) {
  fake::reset(failing, error);
  fake::chips = chips;
  debug = 1;
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  Outcome outcome{openWiringPi(), {}, out.text(), err.text()};
  debug = 0;
  // From the request on: the search is the lookup table's.
  bool requesting = CORVEXD_TEST_GPIO == WIRINGPI;
  for (const auto& call : fake::calls) {
    requesting = requesting || call.what.rfind("direction", 0) == 0 ||
                 call.what.rfind("request_output", 0) == 0;
    if (requesting) {
      outcome.calls.push_back(call.what);
    }
  }
  return outcome;
}

TEST(GpioPulse, LowForTwentyThenHighAndSettle) {
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = pulse();
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(outcome.opened);
  EXPECT_EQ(outcome.calls, kPulse);
  EXPECT_EQ(outcome.out, kOpened);
  EXPECT_EQ(outcome.err, "");
  if (CORVEXD_TEST_GPIO != WIRINGPI) { // wiringPi's own delay() is recorded instead
    const auto& calls = fake::calls;
    // The last two recorded calls are the low and high drives, so their gap is the low pulse. The
    // time after the high drive is the settle.
    EXPECT_GE(calls.back().when - calls[calls.size() - 2].when, milliseconds(20));
    EXPECT_GE(ended - calls.back().when, milliseconds(750));
    EXPECT_LT(ended - started, milliseconds(5000));
  }
}

TEST(GpioPulse, EachFailureIsReportedOnce) {
  for (const auto& f : kFailures) {
    SCOPED_TRACE(f.call);
    const Outcome outcome = pulse(f.call, f.error);
    EXPECT_FALSE(outcome.opened);
    EXPECT_EQ(outcome.calls, f.calls);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, f.message);
#if CORVEXD_TEST_GPIO == GPIOD2
    // Checked after failures too, so an early return must still free what it built.
    EXPECT_EQ(fake::liveObjects(), 0) << "request settings are freed";
#endif
  }
}

#if CORVEXD_TEST_GPIO != WIRINGPI
} // namespace
} // namespace corvexd::test

// The chip directory's scan, which the stand-in can fail (linked with --wrap).
extern "C" int __real_scandir64(const char* dir, dirent64*** entries,
                                int (*select)(const dirent64*),
                                int (*compare)(const dirent64**, const dirent64**));
// When "scandir" is the failing call, this returns -1 with the injected errno and never scans, so
// the chip directory's own error reaches the message.
extern "C" int __wrap_scandir64(const char* dir, dirent64*** entries,
                                int (*select)(const dirent64*),
                                int (*compare)(const dirent64**, const dirent64**)) {
  return fake::record("scandir") ? -1 : __real_scandir64(dir, entries, select, compare);
}

namespace corvexd::test {
namespace {

// One machine for the lookup: its chips, the "gpiochipN:offset" expected in `requested`, and the
// line on standard output or error, with an optional failure to inject.
struct Lookup {
  const char* name;
  std::vector<fake::Chip> chips;
  const char* requested; // chip and offset; "" when start-up fails
  const char* outcome;   // the trace line, or the message
  const char* failing = "";
  int error = 0;
};

TEST(GpioPulse, HeaderPinSevenIsFoundOnEveryKernel) {
  using fake::chip;
  const auto brcmstb = chip("gpio-brcmstb@107d508500", 32, {{4, "GPIO4"}});
  const auto expander = chip("raspberrypi-exp-gpio", 8);
  const Lookup cases[] = {
      {"Pi 1-3, Debian's kernel", kPi3, "gpiochip0:4",
       "opened line 4 of pinctrl-bcm2835 through libgpiod\n"},
      {"Pi 3, Raspberry Pi kernel",
       {chip("pinctrl-bcm2835", 54, {{4, "GPIO4"}}), expander},
       "gpiochip0:4",
       "opened line 4 of pinctrl-bcm2835 through libgpiod\n"},
      {"Pi 4, no line names",
       {chip("pinctrl-bcm2711", 58), expander},
       "gpiochip0:4",
       "opened line 4 of pinctrl-bcm2711 through libgpiod\n"},
      {"Pi 5, older kernel: other chips with a line GPIO4 first",
       {brcmstb, brcmstb, brcmstb, brcmstb, chip("pinctrl-rp1", 54, {{4, "PIN7"}})},
       "gpiochip4:4",
       "opened line 4 of pinctrl-rp1 through libgpiod\n"},
      {"Pi 5, current kernel",
       {chip("pinctrl-rp1", 54, {{4, "GPIO4"}}), brcmstb},
       "gpiochip0:4",
       "opened line 4 of pinctrl-rp1 through libgpiod\n"},
      {"firmware expander first",
       {expander, chip("pinctrl-bcm2835", 54)},
       "gpiochip1:4",
       "opened line 4 of pinctrl-bcm2835 through libgpiod\n"},
      {"a chip that cannot be opened does not hide the line",
       {expander, chip("pinctrl-bcm2835", 54)},
       "gpiochip1:4",
       "opened line 4 of pinctrl-bcm2835 through libgpiod\n",
       "chip_open(gpiochip0)",
       EACCES},
      {"Pi 5, the header chip cannot be opened: no other chip's GPIO4",
       {brcmstb, brcmstb, brcmstb, brcmstb, chip("pinctrl-rp1", 54, {{4, "PIN7"}})},
       "",
       "corvexd: error when initialising GPIO4, errno=13\n",
       "chip_open(gpiochip4)",
       EACCES},
      {"Pi 5, the header chip's line fails: no other chip's GPIO4",
       {brcmstb, brcmstb, brcmstb, brcmstb, chip("pinctrl-rp1", 54, {{4, "PIN7"}})},
       "",
       "corvexd: error when initialising GPIO4, errno=5\n",
       kHeaderLineCall,
       EIO},
      {"chips that cannot be opened: the first one's error",
       {fake::Chip{"", {}, EACCES}, fake::Chip{"", {}, EIO}},
       "",
       "corvexd: error when initialising GPIO4, errno=13\n"},
      {"no header chip, a line named GPIO4",
       {chip("gpio-mockup", 8), chip("pl061", 8, {{4, "GPIO4"}})},
       "gpiochip1:4",
       "opened line 4 of pl061 through libgpiod\n"},
      {"a line named GPIO4 elsewhere",
       {chip("some-board", 32, {{17, "GPIO4"}})},
       "gpiochip0:17",
       "opened line 17 of some-board through libgpiod\n"},
      {"header chip too short for line 4",
       {chip("pinctrl-bcm2835", 4)},
       "",
       "corvexd: error when initialising GPIO4, errno=2\n"},
      {"chips, none with the line",
       {chip("gpio-mockup", 8)},
       "",
       "corvexd: error when initialising GPIO4, errno=2\n"},
      {"no GPIO chip at all", {}, "", "corvexd: error when initialising GPIO4, errno=2\n"},
      {"the chip directory cannot be read: its own error", kPi3, "",
       "corvexd: error when initialising GPIO4, errno=13\n", "scandir", EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = pulse(c.failing, c.error, c.chips);
    // A case counts as opened exactly when it names a requested line, so an empty `requested`
    // means start-up must fail.
    EXPECT_EQ(outcome.opened, *c.requested != '\0');
    EXPECT_EQ(fake::requested, c.requested);
    // Success is judged on standard output, failure on standard error, so each case gives one
    // text.
    EXPECT_EQ(outcome.opened ? outcome.out : outcome.err, c.outcome);
#if CORVEXD_TEST_GPIO == GPIOD2
    EXPECT_EQ(fake::liveObjects(), 0) << "chip infos are freed";
#endif
  }
}
#endif

} // namespace
} // namespace corvexd::test
