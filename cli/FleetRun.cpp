#include "cli/FleetRun.h"

#include "runs/ExitCodes.h"
#include "runs/FleetJobs.h"
#include "cli/FleetOutput.h"
#include "cli/FleetReport.h"
#include "runs/FleetReportFile.h"
#include "cli/StopSignals.h"
#include "cli/TerminalProgress.h"
#include "runs/FleetRunner.h"
#include "runs/MetricsFile.h"
#include "runs/MqttPublisher.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QElapsedTimer>
#include <QUuid>

namespace {

// Shows a fleet runner's devices on the output and hands it the first stop signal.
class FleetFrontEnd {
 public:
  FleetFrontEnd(FleetRunner& runner, FleetOutput& output, StopSignals& stopSignals)
      : runner_(runner), output_(output), stopSignals_(stopSignals) {
    QObject::connect(&runner, &FleetRunner::deviceStarted, &context_, [this](int i) { output_.started(runner_.jobs()[i]); });
    QObject::connect(&runner, &FleetRunner::deviceStage, &context_,
                     [this](int i, orvane::engine::UpgradeStage s) { output_.stage(runner_.jobs()[i], s); });
    QObject::connect(&runner, &FleetRunner::deviceProgress, &context_,
                     [this](int i, int p) { output_.progress(runner_.jobs()[i], p); });
    QObject::connect(&runner, &FleetRunner::deviceMessage, &context_,
                     [this](int i, const QString& t) { output_.message(runner_.jobs()[i], t); });
    QObject::connect(&runner, &FleetRunner::deviceFinished, &context_,
                     [this](int i, const RunSummary& s) { output_.finished(runner_.jobs()[i], s); });
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &context_, [this] { stop(); });
    QObject::connect(&runner, &FleetRunner::stopped, &context_, [this](FleetStopReason reason, const QString& detail) {
      if (reason == FleetStopReason::StopRequested) return;
      stopDetail_ = detail;
      output_.note(fleetStopText(reason, detail) +
                   QStringLiteral("; no further device starts, running devices end normally"));
    });
  }

  QString stopDetail() const { return stopDetail_; }

 private:
  // The first stop signal: no device starts any more; running ones stop at their next safe
  // point, and an activated one finishes its restart and verification.
  void stop() {
    if (runner_.stopping()) return;
    output_.note(QStringLiteral("stopping (%1): no further device starts; running devices stop at a safe point, "
                                "activated ones finish their restart and verification (Ctrl-C again aborts at once)")
                     .arg(stopSignals_.cause()));
    runner_.requestStop();
  }

  FleetRunner& runner_;
  FleetOutput& output_;
  StopSignals& stopSignals_;
  QString stopDetail_;
  QObject context_;
};

// The fleet's devices from the targets file, "discover" or an earlier run's output, with
// their files; the probe's progress on a status line while it lasts.
FleetJobList findFleetJobs(const GlobalSelection& selection, const ScriptOptions& options,
                           const RunSettings& settings, FirmwareStore& store) {
  StatusLine status;
  FleetJobOptions find;
  find.fleet = options.fleet;
  find.settings = settings;
  find.store = &store;
  find.retry = options.retry;
  find.refusalLine = [&options](const orvane::FirmwareRefusal& refusal, orvane::FirmwareKind kind,
                                const QString& path) { return options.refusalLine(refusal, kind, path); };
  find.notice = [](const QString& line) { printProgramError(line); };
  find.status = [&status](const QString& text) {
    if (text.isEmpty())
      status.clear();
    else
      status.show(text);
  };
  return buildFleetJobs(selection, find);
}

// The jobs as the command line runs them: a plan (--check) or an upgrade, the versions read
// first, no questions, with the run's safety choices.
QList<UpgradeJob> withRunOptions(QList<UpgradeJob> jobs, const ScriptOptions& options, const RunSettings& settings) {
  for (UpgradeJob& job : jobs) {
    job.mode = options.check ? RunMode::Check : RunMode::Upgrade;
    job.readFirst = true;
    job.batch = true;
    job.options.skipCurrent = settings.skipCurrentFor(true);
    job.options.refuseDowngrade = settings.noDowngradeFor(true);
  }
  return jobs;
}

// The run in the metrics file, when one is set.
void recordFleetMetrics(const ScriptOptions& options, const RunSettings& settings, const QList<RunSummary>& results,
                        const QDateTime& started, double seconds, int exitCode, FleetStopReason stop) {
  const QString mode = options.check ? QStringLiteral("fleet-check") : QStringLiteral("fleet");
  recordMetrics(settings, metricsRunOf(mode, results, started, seconds, exitCode, stop), metricsDevicesOf(results));
}
// The run's reports to the MQTT broker: each device's end, then the summary; a plan
// (--check) publishes nothing. Returns the summary's "published" (null when off) after
// the bounded flush, with its lines for standard error printed.
class FleetPublishing {
 public:
  FleetPublishing(const RunSettings& settings, const ScriptOptions& options)
      : runId_(QUuid::createUuid().toString(QUuid::WithoutBraces)),
        mqtt_(withPlan(settings.mqtt, options.check)),
        publisher_(mqtt_, settings.siteName(), runId_) {
    publisher_.start();
  }
  // Each device's end as it comes; the skipped devices at once.
  void follow(FleetRunner& runner, const QList<RunSummary>& skipped) {
    QObject::connect(&runner, &FleetRunner::deviceFinished, &context_,
                     [this](int, const RunSummary& s) { publisher_.publishDevice(fleetDeviceJson(s)); });
    for (const RunSummary& s : skipped) publisher_.publishDevice(fleetDeviceJson(s));
  }
  // The summary published; the summary's own fields, "runId" and "published", handed to
  // the output and returned.
  QJsonObject end(QJsonObject summary, FleetOutput& output) {
    summary.insert(QStringLiteral("runId"), runId_);
    QJsonObject fields{{QStringLiteral("runId"), runId_}, {QStringLiteral("published"), QJsonValue()}};
    if (mqtt_.enabled()) {
      publisher_.publishRun(summary);
      const MqttPublisher::Outcome outcome = publisher_.finish();
      for (const QString& line : outcome.lines) printProgramError(line);
      fields.insert(QStringLiteral("published"), publisher_.summaryJson(outcome));
    }
    output.setSummaryFields(fields);
    return fields;
  }

 private:
  static MqttSettings withPlan(MqttSettings mqtt, bool plan) {
    if (plan) mqtt.publish = false;
    return mqtt;
  }
  QString runId_;
  MqttSettings mqtt_;
  MqttPublisher publisher_;
  QObject context_;
};

}  // namespace

// The --report file of the run: the summary it prints, with its "runId" and "published";
// false (said) when it could not be written.
static bool writeReportOfRun(const QString& path, const QList<RunSummary>& results, QJsonObject summary,
                             const QJsonObject& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) summary.insert(it.key(), it.value());
  const QString failure = writeFleetReport(path, results, summary);
  if (failure.isEmpty()) return true;
  printProgramError(failure);
  return false;
}

int runFleet(const GlobalSelection& selection, const ScriptOptions& options, const RunSettings& settings) {
  const QDateTime started = QDateTime::currentDateTimeUtc();
  QElapsedTimer clock;
  clock.start();
  if (!options.report.isEmpty()) {
    // Refused before any device is asked anything: a report that cannot be written.
    if (const QString problem = reportPathProblem(options.report); !problem.isEmpty()) {
      printProgramError(problem);
      return kExitRefused;
    }
  }
  FirmwareStore store;
  const FleetJobList list = findFleetJobs(selection, options, settings, store);
  // What the probe ignored or could not finish is said before anything else happens.
  for (const QString& line : list.notes.lines()) printProgramError(line);
  if (options.verbose)
    for (const QString& line : settings.originLines()) printProgramError(QStringLiteral("settings: ") + line);
  if (!list.ok()) {
    printProgramError(list.error);
    recordFleetMetrics(options, settings, {}, started, clock.elapsed() / 1000.0, list.exitCode, FleetStopReason::None);
    return list.exitCode;
  }
  if (!options.retry.isEmpty() && list.jobs.isEmpty())
    printProgramError(QStringLiteral("--retry %1: no device to try again (none failed, unconfirmed, cancelled or "
                                     "not started)")
                          .arg(options.retry));
  const QList<UpgradeJob> jobs = withRunOptions(list.jobs, options, settings);
  StopSignals stopSignals;
  FleetRunner runner(jobs, settings);
  FleetOutput output(BatchOutput::chosenFormat(options.json), options.check, int(jobs.size()), options.verbose);
  output.setConfigFiles(settings.filesRead);
  FleetFrontEnd frontEnd(runner, output, stopSignals);
  FleetPublishing publishing(settings, options);
  publishing.follow(runner, list.skipped);
  for (const RunSummary& device : list.skipped) output.skipped(device);
  QObject::connect(&runner, &FleetRunner::finished, QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                   Qt::QueuedConnection);
  runner.start();
  QCoreApplication::exec();
  const QList<RunSummary> results = list.withSkipped(runner.results());
  const double seconds = clock.elapsed() / 1000.0;
  int exitCode = fleetExitCode(results, list.notes.limitHit());
  QJsonObject summary = fleetSummaryEvent(results, options.check ? RunMode::Check : RunMode::Upgrade, seconds, started,
                                          runner.stopping(), list.notes, runner.stopReason());
  summary.insert(QStringLiteral("configFiles"), QJsonArray::fromStringList(settings.filesRead));
  const QJsonObject extra = publishing.end(summary, output);
  // The report first: one that was asked for and is missing makes the run not done, and
  // the summary printed after it says the exit code the process ends with.
  if (!options.report.isEmpty() && !writeReportOfRun(options.report, results, summary, extra) && exitCode == kExitDone)
    exitCode = kExitFailed;
  output.summary(results, seconds, started, runner.stopping(), list.notes, runner.stopReason(), frontEnd.stopDetail(),
                 exitCode);
  recordFleetMetrics(options, settings, results, started, seconds, exitCode, runner.stopReason());
  return exitCode;
}
