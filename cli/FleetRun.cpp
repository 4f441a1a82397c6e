#include "cli/FleetRun.h"

#include "runs/ExitCodes.h"
#include "cli/FleetJobs.h"
#include "cli/FleetOutput.h"
#include "cli/FleetReport.h"
#include "runs/FleetRunner.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <memory>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Ctrl-C (SIGINT) and SIGTERM during a fleet run. The first one is handed to the event
// loop through a pipe; the second ends the process at once, from the handler itself.
int gSignalPipe[2] = {-1, -1};
volatile std::sig_atomic_t gSignals = 0;

void onStopSignal(int) {
  gSignals = gSignals + 1;
  if (gSignals >= 2) {
    static const char kAbort[] = "\norvane-upgrader: aborted at once (second Ctrl-C); devices that were running "
                                 "may be left mid-upgrade\n";
    (void)!::write(STDERR_FILENO, kAbort, sizeof kAbort - 1);
    ::_exit(kExitInterrupted);
  }
  const char byte = 1;
  (void)!::write(gSignalPipe[1], &byte, 1);
}

// Installs the handlers for the run's lifetime and restores the previous ones after it.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    installed_ = true;
  }
  ~StopSignals() {
    if (!installed_) return;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
    gSignalPipe[0] = gSignalPipe[1] = -1;
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  int readEnd() const { return installed_ ? gSignalPipe[0] : -1; }

 private:
  bool installed_ = false;
  struct sigaction oldInt_ {}, oldTerm_ {};
};

// Shows a fleet runner's devices on the output and hands it the first Ctrl-C.
class FleetFrontEnd {
 public:
  FleetFrontEnd(FleetRunner& runner, FleetOutput& output, int stopSignalFd) : runner_(runner), output_(output) {
    QObject::connect(&runner, &FleetRunner::deviceStarted, &context_, [this](int i) { output_.started(runner_.jobs()[i]); });
    QObject::connect(&runner, &FleetRunner::deviceStage, &context_,
                     [this](int i, orvane::engine::UpgradeStage s) { output_.stage(runner_.jobs()[i], s); });
    QObject::connect(&runner, &FleetRunner::deviceProgress, &context_,
                     [this](int i, int p) { output_.progress(runner_.jobs()[i], p); });
    QObject::connect(&runner, &FleetRunner::deviceMessage, &context_,
                     [this](int i, const QString& t) { output_.message(runner_.jobs()[i], t); });
    QObject::connect(&runner, &FleetRunner::deviceFinished, &context_,
                     [this](int i, const RunSummary& s) { output_.finished(runner_.jobs()[i], s); });
    if (stopSignalFd < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(stopSignalFd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, &context_, [this, stopSignalFd] {
      char bytes[16];
      while (::read(stopSignalFd, bytes, sizeof bytes) > 0) {
      }
      stop();
    });
  }

 private:
  // The first Ctrl-C: no device starts any more; running ones stop at their next safe point.
  void stop() {
    if (runner_.stopping()) return;
    output_.note(QStringLiteral("stopping: no further device starts; running devices stop at a safe point "
                                "(Ctrl-C again aborts at once)"));
    runner_.requestStop();
  }

  FleetRunner& runner_;
  FleetOutput& output_;
  QObject context_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

int runFleet(const GlobalSelection& selection, const ScriptOptions& options) {
  const QDateTime started = QDateTime::currentDateTimeUtc();
  QElapsedTimer clock;
  clock.start();
  const FleetJobList list = buildFleetJobs(selection, options);
  // What the probe ignored or could not finish is said before anything else happens.
  for (const QString& line : list.notes.lines()) printProgramError(line);
  if (!list.ok()) {
    printProgramError(list.error);
    return list.exitCode;
  }
  QList<UpgradeJob> jobs = list.jobs;
  for (UpgradeJob& job : jobs) {
    job.mode = options.check ? RunMode::Check : RunMode::Upgrade;
    job.readFirst = true;
    job.batch = true;
    job.options.skipCurrent = !options.force;
    job.options.refuseDowngrade = !options.allowDowngrade;
  }
  EngineSettings engine;
  engine.restartTimeoutMs = options.restartTimeoutS * 1000;
  engine = orvane::engine::withLabWaits(engine);
  StopSignals stopSignals;
  FleetRunner runner(jobs, options.jobs, engine);
  FleetOutput output(BatchOutput::chosenFormat(options.json), options.check, int(jobs.size()));
  FleetFrontEnd frontEnd(runner, output, stopSignals.readEnd());
  QObject::connect(&runner, &FleetRunner::finished, QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                   Qt::QueuedConnection);
  runner.start();
  QCoreApplication::exec();
  const QList<RunSummary> results = runner.results();
  output.summary(results, clock.elapsed() / 1000.0, started, list.notes);
  return fleetExitCode(results, list.notes.limitHit());
}
