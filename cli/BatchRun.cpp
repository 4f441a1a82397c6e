/*
 * Drives one command-line upgrade from loading its files to its exit code. start() loads the
 * selected files in kChoices order and applies the release policy. It then creates an
 * UpgradeSession whose signals feed BatchOutput. The run ends either through fileRefused or
 * through the session's finished signal in sessionEnded. Both end paths call publishEnd before
 * output_.finish, so the result object carries runId and published. Both then record the run, set
 * exitCode_ and ended_, and emit ended. requestStop and interrupt check ended_ and session_, so
 * they do nothing before a session exists or after the end.
 */
#include "cli/BatchRun.h"

#include "cli/FleetReport.h"
#include "cli/ReleaseCommands.h"
#include "cli/StopSignals.h"
#include "common/Globalfunctions.h"
#include "runs/FirmwareStore.h"
#include "runs/MetricsFile.h"
#include "runs/FleetReportFile.h"
#include "runs/MqttPublisher.h"
#include "runs/RunHistory.h"
#include "runs/RunRecorder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QUuid>

using orvane::FirmwareKind;

namespace {

// The entries keep the names that older logs know them by: the window's loaders.
const QString kSource = QStringLiteral("Mainform");

// Pairs each firmware kind with the log function name and the summary text written when that kind
// is refused.
struct FileChoice {
  FirmwareKind kind;
  const char* loader;       // the loader's entry
  const char* notValidText; // the summary entry that names the kind
};

// The order in which the selected files are loaded.
constexpr FileChoice kChoices[] = {
    {FirmwareKind::Bin, "TFormMain::loadBinFile", "Bin file not valid."},
    {FirmwareKind::Bi2, "TFormMain::loadBi2File", "Bi2 file not valid."},
    {FirmwareKind::Web, "TFormMain::loadWebFile", "Web file not valid."},
};

// Writes an error entry under kSource, with the caller's line and function name, to the configured
// outputs.
void writeError(int line, const char* function, const QString& text) {
  writeLogEntry(kSource, line, QString::fromLatin1(function), UseConfiguredOutputs, LogLevelError, text);
}

// Any kind other than Bin or Bi2 maps to the .web path.
const QString& pathOf(const GlobalSelection& selection, FirmwareKind kind) {
  return kind == FirmwareKind::Bin ? selection.BinFileName
         : kind == FirmwareKind::Bi2 ? selection.Bi2FileName
                                     : selection.WebFileName;
}


}  // namespace

// The initialisers depend on declaration order in the header. output_ reads options_ and
// settings_, and publisher_ reads runId_, so those members must stay declared before the ones that
// use them.
BatchRun::BatchRun(GlobalSelection selection, ScriptOptions options, RunSettings settings, QObject* parent)
    : QObject(parent),
      selection_(std::move(selection)),
      options_(std::move(options)),
      settings_(std::move(settings)),
      output_(BatchOutput::chosenFormat(options_.json), settings_.restartTimeoutS()),
      stopSignals_(std::make_unique<StopSignals>()),
      runId_(QUuid::createUuid().toString(QUuid::WithoutBraces)),
      publisher_(std::make_unique<MqttPublisher>(settings_.mqtt, settings_.siteName(), runId_)) {
  // Every stop signal is routed to requestStop, which ignores repeats while stopping.
  connect(stopSignals_.get(), &StopSignals::stopRequested, this, &BatchRun::requestStop);
}

namespace {

// The single run in the metrics file, when one is set.
void recordSingleMetrics(const RunSettings& settings, const RunSummary& summary, bool stopped) {
  // The stopped flag becomes the metrics stop reason StopRequested; otherwise the reason is None.
  recordMetrics(settings,
                metricsRunOf(QStringLiteral("single"), {summary}, summary.started, summary.seconds, summary.exitCode,
                             stopped ? FleetStopReason::StopRequested : FleetStopReason::None),
                metricsDevicesOf({summary}));
}

}  // namespace

BatchRun::~BatchRun() = default;

void BatchRun::start() {
  publisher_->start();
  UpgradeJob& job = job_;
  job.mode = RunMode::Upgrade;
  job.ip = selection_.IPAddress;
  job.i2cAddress = i2cAddressNumber(selection_.I2CAddress);
  job.options.skipCurrent = settings_.skipCurrentFor(false);
  job.options.refuseDowngrade = settings_.noDowngradeFor(false);
  job.batch = true;
  for (const FileChoice& choice : kChoices) {
    const QString& path = pathOf(selection_, choice.kind);
    // A path equal to "0" is skipped, and that kind stays empty in the job.
    if (path == QLatin1String("0")) continue;
    const FirmwareLoadResult loaded = store_.load(path, choice.kind);
    // The first refused file ends start(): later files are not loaded, and fileRefused gets
    // job.files() as it stands at that moment.
    if (!loaded) {
      writeError(__LINE__, choice.loader, loaded.refusal.text);
      writeError(__LINE__, "TFormMain::loadSelectedFiles", QString::fromLatin1(choice.notValidText));
      fileRefused(job.files(), options_.refusalLine(loaded.refusal, choice.kind, path));
      return;
    }
    (choice.kind == FirmwareKind::Bin ? job.bin : choice.kind == FirmwareKind::Bi2 ? job.bi2 : job.web) = loaded.file;
  }
  // The release policy, before any packet: a file it refuses ends the run as a refused file.
  ReleaseVerifier verifier(settings_.release);
  // The signature is stored in the job before the refusal test, so a refused file's signature is
  // kept as well.
  for (const FirmwarePtr& file : {job.bin, job.bi2, job.web}) {
    if (!file) continue;
    FileSignature signature;
    const QString refusal = checkRelease(verifier, *file, signature);
    // Goes with the previous line.
    job.setSignature(file->kind, signature);
    if (!refusal.isEmpty()) {
      writeError(__LINE__, "TFormMain::loadSelectedFiles", refusal);
      fileRefused(job.files(), refusal);
      return;
    }
  }
  // The arguments are in the order setFileSizes expects (bin, web, bi2), not the load order of
  // kChoices.
  output_.setFileSizes(contentSize(job.bin), contentSize(job.web), contentSize(job.bi2));
  session_ = std::make_unique<UpgradeSession>(job, settings_);
  // Stage times are measured from here: 4500 ms after this line, a stage is reported as 4.5
  // seconds.
  started_ = QDateTime::currentDateTimeUtc();
  connect(session_.get(), &UpgradeSession::stageChanged, this, [this](orvane::engine::UpgradeStage stage) {
    output_.stage(stage, started_.msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0);
  });
  connect(session_.get(), &UpgradeSession::message, this, [this](const QString& text) { output_.message(text); });
  connect(session_.get(), &UpgradeSession::progress, this, [this](int percent) { output_.progress(percent); });
  connect(session_.get(), &UpgradeSession::finished, this, [this](const RunSummary& s) { sessionEnded(s); });
  // Emitted before session_->start(), so a listener that connects now sees the first stage.
  emit sessionStarting(session_.get());
  session_->start();
}

// A refused file ends the run before anything is sent: said, recorded, exit 5.
void BatchRun::fileRefused(const QList<RunFile>& loaded, const QString& refusal) {
  output_.message(QStringLiteral("A selected file was refused; see the error log: ") + errorLogFilePath());
  printProgramError(refusal);
  RunRecorder recorder;
  recorder.begin(RunMode::Upgrade, selection_.IPAddress, i2cAddressNumber(selection_.I2CAddress), loaded);
  // The recorder's summary supplies the result and the exit code used below.
  RunSummary summary = recorder.fileRefused(refusal);
  appendRunToHistory(summary);
  summary.configFiles = settings_.filesRead;
  // publishEnd sets the result fields before output_.finish prints the result object.
  publishEnd(summary);
  output_.finish(summary);
  recordSingleMetrics(settings_, summary, false);
  exitCode_ = summary.exitCode;
  ended_ = true;
  emit ended(exitCode_);
}

void BatchRun::sessionEnded(const RunSummary& reported) {
  RunSummary summary = reported;
  summary.configFiles = settings_.filesRead;
  // An already-current device is reported as nothing to do, not as a finished upgrade.
  if (summary.result == RunResult::Current) {
    // Nothing was written: not an upgrade that "finished".
    const DeviceFacts& device = reportedDevice(summary);
    // The current version is named only if the device was actually read.
    output_.message(device.read ? QStringLiteral("Nothing to do: already at %1.").arg(orvane::proto::versionText(device.from))
                                : QStringLiteral("Nothing to do."));
  } else if (succeeded(summary.result)) {
    output_.message(QStringLiteral("Upgrade finished successfully."));
    const UpgradeJob& job = job_;
    // Each version line appears only for a file that was part of the job.
    if (job.bin)
      output_.message(QStringLiteral("Device version: ") +
                      upgradedVersionText(summary.network.to, summary.network.hardware));
    if (job.bi2)
      output_.message(QStringLiteral("I2C device version: ") + upgradedVersionText(summary.i2c.to, summary.i2c.hardware));
  } else {
    output_.message(QStringLiteral("Upgrade failed."));
    writeError(__LINE__, "TFormMain::onUpgradeStatus", QStringLiteral("Upgrade failed."));
  }
  // Publishing first puts runId and published into the result object. endLine comes after finish,
  // so the line saying what changed is printed last.
  publishEnd(summary);
  output_.finish(summary);
  output_.endLine(deviceEndLine(summary));
  // Passes whether a stop was requested, so the metrics record a stopped run as such.
  recordSingleMetrics(settings_, summary, stopping_);
  exitCode_ = summary.exitCode;
  ended_ = true;
  emit ended(exitCode_);
}

void BatchRun::publishEnd(const RunSummary& summary) {
  QJsonObject fields{{QStringLiteral("runId"), runId_}, {QStringLiteral("published"), QJsonValue()}};
  if (settings_.mqtt.enabled()) {
    publisher_->publishDevice(fleetDeviceJson(summary));
    publisher_->publishRun(resultEvent(summary));
    const MqttPublisher::Outcome outcome = publisher_->finish();
    for (const QString& line : outcome.lines) printProgramError(line);
    fields.insert(QStringLiteral("published"), publisher_->summaryJson(outcome));
  }
  output_.setResultFields(fields);
}

void BatchRun::requestStop() {
  // A request before start, after the end, or while already stopping does nothing here.
  if (ended_ || !session_ || stopping_) return;
  stopping_ = true;
  // Falls back to "stop requested" when the signal handler gave no cause.
  const QString cause = stopSignals_->cause().isEmpty() ? QStringLiteral("stop requested") : stopSignals_->cause();
  output_.note(QStringLiteral("stopping (%1): the device stops at its next safe point; once activated it finishes "
                              "its restart and verification (Ctrl-C again aborts at once)")
                   .arg(cause));
  session_->requestStop();
}

void BatchRun::interrupt() {
  if (ended_ || !session_) return;
  // The session's end comes queued from its thread, which has ended once reset() returns.
  session_.reset();
  // Delivers the finished event queued for this object now, so sessionEnded runs and ended is
  // emitted before interrupt returns.
  QCoreApplication::sendPostedEvents(this);
}
