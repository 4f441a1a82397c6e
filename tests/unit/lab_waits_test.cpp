// The waits that tests and labs set through ORVANE_LAB_WAITS: the values that are taken,
// the ones that are refused (each with its reason), and what a run of the real program does
// with a refused value or without the variable.
#include "discovery/ScanOrvaneModule.h"
#include "engine/LabWaits.h"
#include "support/TempHome.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

namespace lab_waits_test {

namespace {

using orvane::engine::LabWaits;
using orvane::engine::LabWaitsParse;
using orvane::engine::parseLabWaits;

struct Good {
  const char* value;
  LabWaits expected;
};

LabWaits waits(std::initializer_list<std::pair<std::optional<int> LabWaits::*, int>> values) {
  LabWaits w;
  for (const auto& [field, ms] : values) w.*field = ms;
  return w;
}

bool operator==(const LabWaits& a, const LabWaits& b) {
  return a.stepMs == b.stepMs && a.flashWaitMs == b.flashWaitMs && a.answerTimeoutMs == b.answerTimeoutMs &&
         a.httpTimeoutMs == b.httpTimeoutMs &&
         a.pingTimeoutMs == b.pingTimeoutMs && a.i2cReceiveWindowMs == b.i2cReceiveWindowMs &&
         a.i2cScanDeadlineMs == b.i2cScanDeadlineMs;
}

TEST(LabWaits, AcceptedValues) {
  const Good cases[] = {
      {"flash=300", waits({{&LabWaits::flashWaitMs, 300}})},
      {"step=20,flash=300,answer=2000",
       waits({{&LabWaits::stepMs, 20}, {&LabWaits::flashWaitMs, 300}, {&LabWaits::answerTimeoutMs, 2000}})},
      {"http=1500", waits({{&LabWaits::httpTimeoutMs, 1500}})},
      {"ping=250,i2c-window=50,i2c-scan=1000",
       waits({{&LabWaits::pingTimeoutMs, 250}, {&LabWaits::i2cReceiveWindowMs, 50}, {&LabWaits::i2cScanDeadlineMs, 1000}})},
      {"answer=1", waits({{&LabWaits::answerTimeoutMs, 1}})},
      {"flash=3600000", waits({{&LabWaits::flashWaitMs, 3600000}})},
      {"flash=0300", waits({{&LabWaits::flashWaitMs, 300}})},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.value);
    const LabWaitsParse p = parseLabWaits(QString::fromUtf8(c.value));
    EXPECT_TRUE(p.refusal.isEmpty()) << p.refusal.toStdString();
    EXPECT_TRUE(p.waits == c.expected);
  }
}

struct Bad {
  const char* value;
  const char* refusal;
};

TEST(LabWaits, RefusedValuesSayWhy) {
  const char* const range = ": expected a whole number of milliseconds from 1 to 3600000";
  const std::string r(range);
  const Bad cases[] = {
      {"", "ORVANE_LAB_WAITS: set but empty; expected NAME=MILLISECONDS[,NAME=MILLISECONDS...]"},
      {"flash", "ORVANE_LAB_WAITS: \"flash\" is not NAME=MILLISECONDS"},
      {"=300", "ORVANE_LAB_WAITS: \"=300\" is not NAME=MILLISECONDS"},
      {"flash=300,", "ORVANE_LAB_WAITS: \"\" is not NAME=MILLISECONDS"},
      {"flash=300;step=20", nullptr},  // ";" is no separator: the value "300;step=20" is refused
      {"flashing=300",
       "ORVANE_LAB_WAITS: unknown wait \"flashing\" (known: step, flash, answer, http, ping, i2c-window, i2c-scan)"},
      {"restart=4000", nullptr},  // --restart-timeout says how long a flashed device may take
      {"Flash=300", nullptr},
      {" flash=300", nullptr},
      {"flash=300,flash=400", "ORVANE_LAB_WAITS: \"flash\" is named twice"},
      {"flash=", nullptr},
      {"flash=0", nullptr},
      {"flash=-5", nullptr},
      {"flash=+5", nullptr},
      {"flash=3600001", nullptr},
      {"flash=99999999999", nullptr},
      {"flash=1.5", nullptr},
      {"flash=300ms", nullptr},
      {"flash= 300", nullptr},
      {"flash=300 ", nullptr},
      {"flash=0x10", nullptr},
      {"flash=\xd9\xa3", nullptr},  // an Arabic-Indic digit three
      {"flash=3\n", nullptr},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.value);
    const LabWaitsParse p = parseLabWaits(QString::fromUtf8(c.value));
    EXPECT_FALSE(p.refusal.isEmpty());
    EXPECT_TRUE(p.waits == LabWaits{}) << "nothing of a refused value is used";
    EXPECT_TRUE(p.refusal.startsWith("ORVANE_LAB_WAITS: ")) << p.refusal.toStdString();
    EXPECT_FALSE(p.refusal.contains(u'\n')) << "one line";
    if (c.refusal) {
      EXPECT_EQ(p.refusal.toStdString(), std::string(c.refusal));
    }
  }
  // The bad number is named with its wait.
  EXPECT_EQ(parseLabWaits("step=20,flash=abc").refusal.toStdString(), "ORVANE_LAB_WAITS: \"flash=abc\"" + r);
  EXPECT_EQ(parseLabWaits("flash=300;step=20").refusal.toStdString(), "ORVANE_LAB_WAITS: \"flash=300;step=20\"" + r);
  // A control character is shown as '?'.
  EXPECT_EQ(parseLabWaits("flash=3\n").refusal.toStdString(), "ORVANE_LAB_WAITS: \"flash=3?\"" + r);
}

// Without the variable (as the tests run) every wait stays the shipped one.
TEST(LabWaits, WithoutTheVariableTheShippedWaitsStay) {
  ASSERT_FALSE(qEnvironmentVariableIsSet("ORVANE_LAB_WAITS")) << "unset it to run the unit tests";
  EXPECT_TRUE(orvane::engine::labWaitsRefusal().isEmpty());
  const EngineSettings shipped;
  const EngineSettings e = orvane::engine::withLabWaits(EngineSettings{});
  EXPECT_EQ(e.stepMs, 500);
  EXPECT_EQ(e.flashWaitMs, 15000);
  EXPECT_EQ(e.answerTimeoutMs, 10000);
  EXPECT_EQ(e.httpTimeoutMs, 10000);
  EXPECT_EQ(e.restartTimeoutMs, 60000);
  EXPECT_EQ(e.lockStepWaitMs, shipped.lockStepWaitMs);
  const DiscoverySettings d = withLabWaits(DiscoverySettings{});
  EXPECT_EQ(d.pingTimeoutMs, 1000);
  EXPECT_EQ(d.i2cReceiveWindowMs, 200);
  EXPECT_EQ(d.i2cScanDeadlineMs, 5000);
  EXPECT_EQ(d.unicastPaceUs, DiscoverySettings{}.unicastPaceUs);
}

// The real program refuses a bad value with one line on standard error and status 2, before
// it runs anything (here --history, which waits for nothing and opens no socket).
TEST(LabWaits, TheProgramRefusesABadValue) {
  orvane::test::TempHome home;
  ASSERT_TRUE(home.isValid());
  const orvane::test::ProgramRun run =
      home.run({"--history"}, {"ORVANE_LAB_WAITS=flash=soon"}, 15000);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.standardError.toStdString(),
            "orvane-upgrader: ORVANE_LAB_WAITS: \"flash=soon\": expected a whole number of milliseconds from 1 to "
            "3600000\n");
  EXPECT_TRUE(run.standardOutput.isEmpty());
  // Set but empty is refused too.
  const orvane::test::ProgramRun empty = home.run({"--history"}, {"ORVANE_LAB_WAITS="}, 15000);
  ASSERT_TRUE(empty.finished);
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_EQ(empty.standardError.count('\n'), 1);
  // A good value runs as usual.
  const orvane::test::ProgramRun good = home.run({"--history"}, {"ORVANE_LAB_WAITS=flash=300"}, 15000);
  ASSERT_TRUE(good.finished);
  EXPECT_EQ(good.exitCode, 0) << good.standardError.toStdString();
}

}  // namespace

}  // namespace lab_waits_test
