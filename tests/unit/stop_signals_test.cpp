// The stop signals of a command-line run (cli/StopSignals.h), raised in this process: the
// first of SIGINT, SIGTERM and SIGHUP asks for a stop once, later SIGTERM and SIGHUP change
// nothing, SIGPIPE does not end the process, and the previous dispositions come back.
#include "cli/StopSignals.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <gtest/gtest.h>

#include <csignal>

namespace stop_signals_test {

namespace {

int argc = 1;
char name[] = "stop_signals_test";
char* argv[] = {name, nullptr};

QCoreApplication& app() {
  static QCoreApplication a(argc, argv);
  return a;
}

// Runs the event loop for `ms`, so that the signal pipe is read.
void spin(int ms) {
  const QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

struct sigaction dispositionOf(int signal) {
  struct sigaction now {};
  ::sigaction(signal, nullptr, &now);
  return now;
}

TEST(StopSignals, TheFirstStopSignalAsksOnceAndLaterOnesChangeNothing) {
  app();
  struct Case {
    int first;
    const char* cause;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "Ctrl-C"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    int stops = 0;
    StopSignals stop;
    QObject::connect(&stop, &StopSignals::stopRequested, [&stops] { ++stops; });
    EXPECT_TRUE(stop.cause().isEmpty());
    ASSERT_EQ(::raise(c.first), 0);
    spin(100);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(stop.cause(), QLatin1String(c.cause));
    // A closing terminal sends SIGHUP again; a service manager SIGTERM: the run goes on.
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    spin(100);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(stop.cause(), QLatin1String(c.cause));
  }
}

TEST(StopSignals, SigpipeIsIgnoredWhileARunLastsAndTheDispositionsComeBack) {
  app();
  ASSERT_EQ(dispositionOf(SIGPIPE).sa_handler, SIG_DFL);
  ASSERT_EQ(dispositionOf(SIGHUP).sa_handler, SIG_DFL);
  {
    StopSignals stop;
    EXPECT_EQ(dispositionOf(SIGPIPE).sa_handler, SIG_IGN);
    EXPECT_NE(dispositionOf(SIGHUP).sa_handler, SIG_DFL);
    ASSERT_EQ(::raise(SIGPIPE), 0);  // would end this process with its default action
  }
  EXPECT_EQ(dispositionOf(SIGPIPE).sa_handler, SIG_DFL);
  EXPECT_EQ(dispositionOf(SIGHUP).sa_handler, SIG_DFL);
  EXPECT_EQ(dispositionOf(SIGTERM).sa_handler, SIG_DFL);
  EXPECT_EQ(dispositionOf(SIGINT).sa_handler, SIG_DFL);
}

// The second Ctrl-C ends the process at once with 130, whatever the run was doing.
TEST(StopSignalsDeathTest, ASecondCtrlCEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        app();
        StopSignals stop;
        ::raise(SIGINT);
        spin(50);
        ::raise(SIGINT);
        spin(1000);
        std::exit(0);
      },
      ::testing::ExitedWithCode(130), "aborted at once");
}

}  // namespace

}  // namespace stop_signals_test
