/*
 * Runs an upgrade or a check across a list of devices, a bounded number at a time, each on its own
 * thread. runFleet builds the jobs and a FleetPolicy, installs StopSignals, and hands both to
 * FleetRunner. Worker threads report stage, progress, message and final summary back to the main
 * thread by queued calls on context_, and each finished device lets startMore start the next job.
 * A first SIGINT or SIGTERM reaches the runner through a self-pipe and stops further starts; a
 * second ends the process from the handler. The summaries, in job order, feed the printed summary
 * and the exit code.
 */
#include "app/FleetRun.h"

#include "app/ExitCodes.h"
#include "app/FleetJobs.h"
#include "app/FleetOutput.h"
#include "app/FleetReport.h"
#include "app/FleetWorker.h"
#include "app/RunTracker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QThread>
#include <map>
#include <optional>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Ctrl-C (SIGINT) and SIGTERM during a fleet run. The first one is handed to the event
// loop through a pipe; the second ends the process at once, from the handler itself.
int gSignalPipe[2] = {-1, -1};
// It is written from the handler, hence volatile sig_atomic_t.
volatile std::sig_atomic_t gSignals = 0;

// The handler only counts, calls write and calls _exit, which are async-signal-safe. Stopping the
// run itself is left to the event loop.
void onStopSignal(int) {
  gSignals = gSignals + 1;
  if (gSignals >= 2) {
    static const char kAbort[] = "\norvane-upgrader: aborted at once (second Ctrl-C); devices that were running "
                                 "may be left mid-upgrade\n";
    (void)!::write(STDERR_FILENO, kAbort, sizeof kAbort - 1);
    ::_exit(kExitInterrupted);
  }
  // One byte is enough to wake the notifier. The pipe is non-blocking, so a full pipe cannot stall
  // the handler.
  const char byte = 1;
  (void)!::write(gSignalPipe[1], &byte, 1);
}

// Installs the handlers for the run's lifetime and restores the previous ones after it.
class StopSignals {
 public:
  StopSignals() {
    // If the pipe cannot be made, no handler is installed and readEnd gives -1. The signals then
    // keep their previous behaviour and the runner watches no pipe.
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

// Runs the devices, `jobs` at a time, each on a thread of its own; collects their
// summaries in the order of the jobs.
class FleetRunner {
 public:
  // results_ gets one empty slot per job, indexed like jobs_.
  FleetRunner(const QList<FleetJob>& jobs, const FleetPolicy& policy, const ScriptOptions& options)
      : jobs_(jobs), policy_(policy), maxRunning_(options.jobs),
        output_(BatchOutput::chosenFormat(options.json), policy.checkOnly, int(jobs.size())),
        results_(jobs.size()) {}

  // The summaries once every device ended (or was never started after a stop).
  QList<RunSummary> run(int stopSignalFd);
  FleetOutput& output() { return output_; }

 private:
  // The worker is owned here. The thread is deleted by finished once it has ended.
  struct Running {
    std::unique_ptr<FleetWorker> worker;
    QThread* thread = nullptr;
  };
  void startMore();
  void start(qsizetype index);
  void finished(qsizetype index, const RunSummary& summary);
  void stopRequested();
  // Runs `call` on the runner's (main) thread.
  template <typename F>
  void post(F call) {
    // context_ belongs to the runner's thread, so a call posted from a worker thread runs there,
    // serialised with every other runner call.
    QMetaObject::invokeMethod(&context_, std::move(call), Qt::QueuedConnection);
  }

  // The jobs and the policy are kept by reference and must outlive the runner.
  const QList<FleetJob>& jobs_;
  const FleetPolicy& policy_;
  const int maxRunning_;
  FleetOutput output_;
  // run reads every slot after the loop. A started job's slot is filled by finished, and a job
  // never started gets its slot from stopRequested.
  QList<std::optional<RunSummary>> results_;
  std::map<qsizetype, Running> running_;
  qsizetype next_ = 0;
  bool stopping_ = false;
  QObject context_;
  QEventLoop loop_;
};

QList<RunSummary> FleetRunner::run(int stopSignalFd) {
  std::unique_ptr<QSocketNotifier> notifier;
  if (stopSignalFd >= 0) {
    notifier = std::make_unique<QSocketNotifier>(stopSignalFd, QSocketNotifier::Read);
    // The pipe is drained so the same signal does not wake the notifier again; stopRequested
    // ignores repeats anyway.
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &context_, [this, stopSignalFd] {
      char bytes[16];
      while (::read(stopSignalFd, bytes, sizeof bytes) > 0) {
      }
      stopRequested();
    });
  }
  startMore();
  // With no jobs nothing starts and the loop is never entered.
  if (!running_.empty()) loop_.exec();
  QList<RunSummary> summaries;
  for (const std::optional<RunSummary>& s : results_) summaries.append(*s);
  return summaries;
}

void FleetRunner::startMore() {
  while (int(running_.size()) < maxRunning_ && next_ < jobs_.size()) start(next_++);
  if (running_.empty()) loop_.quit();
}

void FleetRunner::start(qsizetype index) {
  const FleetJob& job = jobs_[index];
  FleetEvents events;
  // These callbacks run on the worker's thread. Each one reposts, so output_ is only touched on
  // the main thread.
  events.stage = [this, index](orvane::engine::UpgradeStage s) { post([this, index, s] { output_.stage(jobs_[index], s); }); };
  events.progress = [this, index](int p) { post([this, index, p] { output_.progress(jobs_[index], p); }); };
  events.message = [this, index](const QString& t) { post([this, index, t] { output_.message(jobs_[index], t); }); };
  Running& r = running_[index];
  r.worker = std::make_unique<FleetWorker>(job, policy_, std::move(events));
  FleetWorker* worker = r.worker.get();
  // The thread uses the raw worker pointer. The Running entry keeps the worker alive until
  // finished erases it, and that happens only after the thread has ended.
  r.thread = QThread::create([this, index, worker] {
    const RunSummary summary = worker->run();
    post([this, index, summary] { finished(index, summary); });
  });
  output_.started(job);
  r.thread->start();
}

void FleetRunner::finished(qsizetype index, const RunSummary& summary) {
  auto it = running_.find(index);
  // The queued finished call can arrive before the thread function has fully returned, so the
  // thread is joined before it is deleted.
  it->second.thread->wait();
  delete it->second.thread;
  running_.erase(it);
  results_[index] = summary;
  // A check writes nothing and leaves no record; every upgrade attempt does.
  if (!policy_.checkOnly) appendRunToHistory(summary);
  output_.finished(jobs_[index], summary, policy_.force, policy_.allowDowngrade);
  if (!stopping_) {
    startMore();
  } else if (running_.empty()) {
    loop_.quit();
  }
}

// The first Ctrl-C: no device starts any more; running ones stop at their next safe point.
void FleetRunner::stopRequested() {
  if (stopping_) return;
  stopping_ = true;
  output_.note(QStringLiteral("stopping: no further device starts; running devices stop at a safe point "
                              "(Ctrl-C again aborts at once)"));
  for (auto& [index, r] : running_) r.worker->requestStop();
  // Jobs never started get a "cancelled" summary at stage Starting, so the report lists every
  // device.
  for (qsizetype i = next_; i < jobs_.size(); ++i) {
    RunSummary s;
    s.mode = policy_.checkOnly ? QStringLiteral("check") : QStringLiteral("upgrade");
    s.ip = jobs_[i].ip;
    s.name = jobs_[i].name;
    s.mac = jobs_[i].mac;
    s.i2cAddress = jobs_[i].i2cAddress;
    s.files = jobs_[i].files;
    s.result = QStringLiteral("cancelled");
    s.exitCode = exitCodeFor(s.result);
    s.reason = QStringLiteral("not started (stopped by Ctrl-C)");
    s.stage = QString::fromLatin1(orvane::engine::stageName(orvane::engine::UpgradeStage::Starting));
    s.started = QDateTime::currentDateTimeUtc();
    results_[i] = s;
  }
  // Moving next_ to the end makes startMore start nothing more.
  next_ = jobs_.size();
  if (running_.empty()) loop_.quit();
}

}  // namespace

int runFleet(const GlobalSelection& selection, const ScriptOptions& options) {
  const QDateTime started = QDateTime::currentDateTimeUtc();
  QElapsedTimer clock;
  clock.start();
  const FleetJobList list = buildFleetJobs(selection, options);
  if (!list.ok()) {
    printProgramError(list.error);
    return list.exitCode;
  }
  FleetPolicy policy;
  policy.checkOnly = options.check;
  policy.force = options.force;
  policy.allowDowngrade = options.allowDowngrade;
  // The timeout is given in seconds and stored in milliseconds before the lab waits apply, so 90 s
  // becomes 90000 ms.
  policy.engine.restartTimeoutMs = options.restartTimeoutS * 1000;
  policy.engine = orvane::engine::withLabWaits(policy.engine);
  // Declared before the runner, so the handlers stay installed until after the runner is
  // destroyed.
  StopSignals stopSignals;
  FleetRunner runner(list.jobs, policy, options);
  const QList<RunSummary> results = runner.run(stopSignals.readEnd());
  // The elapsed time is passed in seconds, as a fraction.
  runner.output().summary(results, clock.elapsed() / 1000.0, started);
  return fleetExitCode(results);
}
