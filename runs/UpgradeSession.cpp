#include "runs/UpgradeSession.h"

#include "common/Globalfunctions.h"
#include "common/Utilsfunctions.h"
#include "runs/DeviceLock.h"
#include "runs/ReleaseVerification.h"
#include "runs/RunHistory.h"
#include "runs/RunRecorder.h"

#include <QDateTime>
#include <QEventLoop>
#include <QMutexLocker>
#include <optional>

using orvane::engine::UpgradeOptions;
using orvane::engine::UpgradeStage;

// The session's side on its own thread: the discovery engine for the echo and the
// identity, and one engine run at a time (a reading, then perhaps the upgrade).
class SessionWorker {
 public:
  explicit SessionWorker(UpgradeSession& session) : s_(session), job_(session.job_) {}

  RunSummary run();
  // Runs on this thread's event loop (requested from any thread).
  void checkStop();
  QObject& context() { return context_; }

 private:
  std::optional<RunSummary> engineRun(RunMode mode, const UpgradeOptions& options);
  static void status(void* owner, const UpgradeStatus& status);
  void stageChanged(UpgradeStage stage);
  bool safeToStop() const;
  RunSummary cancelledSummary();
  void askIdentity();
  std::optional<RunSummary> lockDevice();
  void activating(orvane::engine::ActivationTarget target);
  void recordReleaseSequences();
  RunSummary finish(RunSummary summary);

  UpgradeSession& s_;
  const UpgradeJob& job_;
  QString name_, mac_;
  QObject context_;
  std::unique_ptr<ORVCScanOrvaneDevice> discovery_;
  // Held from before the first exchange that may write until the run's end is recorded.
  std::unique_ptr<DeviceLock> lock_;
  ORVCRoVivazava* engine_ = nullptr;
  RunRecorder recorder_;
  QEventLoop* loop_ = nullptr;
  UpgradeStage stage_ = UpgradeStage::Starting;
  int lastPercent_ = -1;
  bool checkOnly_ = false;
  bool cancelled_ = false;
  bool sequencesRecorded_ = false;
};

namespace {

const QByteArray* contentOf(const FirmwarePtr& file) { return file ? &file->firmware.content : nullptr; }

// Why a downgrade is refused, and what would let it through.
QString downgradeRefusal(const DeviceFacts& d) {
  return relationText(d) + QStringLiteral(" refused (--allow-downgrade flashes it)");
}

QString incompatibility(const DeviceFacts& d) {
  if (!d.reason.isEmpty()) return d.reason;
  return QStringLiteral("the file is for type ") + orvane::proto::versionText(d.fileType) +
         QStringLiteral(", the device is type ") + orvane::proto::versionText(d.type);
}

}  // namespace

QList<RunFile> UpgradeJob::files() const {
  QList<RunFile> out;
  const std::pair<const FirmwarePtr*, const std::optional<FileSignature>*> files[] = {
      {&bin, &binSignature}, {&web, &webSignature}, {&bi2, &bi2Signature}};
  for (const auto& [file, signature] : files) {
    if (!*file) continue;
    out.append((*file)->record());
    out.last().signature = *signature;
  }
  return out;
}

void UpgradeJob::setSignature(orvane::FirmwareKind kind, const FileSignature& signature) {
  (kind == orvane::FirmwareKind::Bin ? binSignature : kind == orvane::FirmwareKind::Web ? webSignature : bi2Signature) =
      signature;
}

RunSummary notStartedSummary(const UpgradeJob& job, RunResult result, const QString& reason) {
  RunSummary s;
  s.mode = job.mode;
  s.ip = job.ip;
  s.name = job.name;
  s.mac = job.mac;
  s.i2cAddress = job.i2cAddress;
  s.attempt = job.attempt;
  s.files = job.files();
  for (RunFile& file : s.files) hashRunFile(file);
  setResult(s, result, reason);
  s.stage = UpgradeStage::Starting;
  s.started = QDateTime::currentDateTimeUtc();
  return s;
}

std::optional<RunResult> readingVerdict(const RunSummary& reading, const UpgradeJob& job, QString* reason) {
  if (reading.result != RunResult::Checked) return reading.result;
  bool toDo = job.web != nullptr;  // a .web file has no version: always uploaded
  for (const DeviceFacts* d : {&reading.network, &reading.i2c}) {
    if (d->relation == DeviceRelation::NotChecked) continue;
    if (d->relation == DeviceRelation::Incompatible) {
      *reason = incompatibility(*d);
      return RunResult::Incompatible;
    }
    if (d->relation == DeviceRelation::Downgrade && job.options.refuseDowngrade) {
      *reason = downgradeRefusal(*d);
      return RunResult::Incompatible;
    }
    if (d->relation != DeviceRelation::Same || !job.options.skipCurrent) toDo = true;
  }
  if (toDo) return std::nullopt;
  return RunResult::Current;
}

// ---- On the session's thread ------------------------------------------------------

RunSummary SessionWorker::run() {
  const QDateTime started = QDateTime::currentDateTimeUtc();
  name_ = job_.name;
  mac_ = job_.mac;
  if (s_.stopRequested_.load())
    return finish(notStartedSummary(job_, RunResult::Cancelled,
                                    QStringLiteral("stopped (Ctrl-C or a stop signal) before it started")));
  discovery_ = std::make_unique<ORVCScanOrvaneDevice>(s_.discoveryReplyWaitMs_, s_.discoverySettings_);
  if (name_.isEmpty() && mac_.isEmpty()) askIdentity();

  if (job_.mode != RunMode::Upgrade) {
    UpgradeOptions checkOnly = job_.options;
    checkOnly.checkOnly = true;
    std::optional<RunSummary> reading = engineRun(job_.mode, checkOnly);
    if (!reading) return finish(notStartedSummary(job_, RunResult::Failed, QStringLiteral("the upgrade engine could not start")));
    QString reason;
    if (job_.readFirst) {
      const std::optional<RunResult> verdict = readingVerdict(*reading, job_, &reason);
      // A plan ends every device here: "checked" for one it would upgrade, otherwise the
      // result an upgrade would end with.
      if (verdict && *verdict != reading->result) setResult(*reading, *verdict, reason);
    }
    return finish(*reading);
  }

  // Without an I2C device the engine itself reads and compares the network device before
  // it writes anything, with the same rules: one run does it. With one, the I2C device is
  // read only after the .bin was flashed, so both devices are read first.
  if (job_.readFirst && job_.bi2) {
    UpgradeOptions checkOnly = job_.options;
    checkOnly.checkOnly = true;
    std::optional<RunSummary> reading = engineRun(RunMode::Upgrade, checkOnly);
    if (!reading) return finish(notStartedSummary(job_, RunResult::Failed, QStringLiteral("the upgrade engine could not start")));
    QString reason;
    const std::optional<RunResult> verdict = readingVerdict(*reading, job_, &reason);
    if (verdict) {
      if (*verdict != reading->result) setResult(*reading, *verdict, reason);
      return finish(*reading);
    }
    if (s_.stopRequested_.load())
      return finish(notStartedSummary(job_, RunResult::Cancelled,
                                      QStringLiteral("stopped (Ctrl-C or a stop signal) before anything was written")));
  }
  if (std::optional<RunSummary> refused = lockDevice()) return finish(*refused);
  std::optional<RunSummary> done = engineRun(RunMode::Upgrade, job_.options);
  if (!done) return finish(notStartedSummary(job_, RunResult::Failed, QStringLiteral("the upgrade engine could not start")));
  if (job_.readFirst && done->result == RunResult::Incompatible && job_.options.refuseDowngrade) {
    for (const DeviceFacts* d : {&done->network, &done->i2c})
      if (d->relation == DeviceRelation::Downgrade) done->reason = downgradeRefusal(*d);
  }
  if (job_.readFirst) {
    done->started = started;
    done->seconds = started.msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0;
  }
  return finish(*done);
}

// One unicast read of the device's name and MAC, bounded by the reply wait (less when the
// device answers at once). A device that does not answer keeps them unknown.
void SessionWorker::askIdentity() {
  // Only an address the engine itself would take: nothing goes out for a text it refuses.
  const std::optional<quint32> address = parseIpv4Text(job_.ip);
  if (!address) return;
  if (!discovery_->scanAddresses({*address})) return;
  for (const auto& d : discovery_->networkDevices()) {
    if (d->ipAddressText != job_.ip) continue;
    if (d->nameRead) name_ = d->deviceName;
    mac_ = d->macAddressText;
    return;
  }
}

// One device, one process: the run takes the device's lock before anything may be written
// to it. A device that another process upgrades ends "busy", and one whose lock cannot be
// taken at all "failed"; neither gets a single byte. nullopt: the lock is held.
std::optional<RunSummary> SessionWorker::lockDevice() {
  // A text that is no address is refused by the engine itself, before anything is sent.
  if (!parseIpv4Text(job_.ip)) return std::nullopt;
  DeviceLock::Attempt attempt = DeviceLock::take(job_.ip, s_.engineSettings_.commonPort);
  RunResult result = RunResult::Failed;
  QString reason;
  switch (attempt.outcome) {
    case DeviceLock::Outcome::Taken: lock_ = std::move(attempt.lock); return std::nullopt;
    case DeviceLock::Outcome::Busy:
      result = RunResult::Busy;
      reason = busyReason(attempt.holder.pid);
      emit s_.message(QStringLiteral("Device busy: being upgraded by ") + holderText(attempt.holder) +
                      QStringLiteral("; nothing was written."));
      break;
    case DeviceLock::Outcome::Failed:
      reason = QStringLiteral("the device could not be locked against other upgrader processes (") + attempt.error +
               QStringLiteral("); nothing was written");
      emit s_.message(QStringLiteral("Device not locked: ") + reason + u'.');
      break;
  }
  RunSummary summary = notStartedSummary(job_, result, reason);
  summary.lockUnusable = attempt.outcome == DeviceLock::Outcome::Failed;
  return summary;
}

// The engine is about to send an activation: the history gets its line first, so that a
// process that dies from here on (killed, aborted at once) leaves the device on record.
void SessionWorker::activating(orvane::engine::ActivationTarget target) {
  RunSummary soFar = recorder_.soFar(*engine_);
  soFar.name = name_;
  soFar.mac = mac_;
  appendActivatingToHistory(soFar, target);
  recordReleaseSequences();
}

// A signed file is being activated: its release's sequence becomes the highest of its
// channel, so that an older release is refused from now on. Checks and verifications
// never get here (nothing is activated), nor do upgrades that end before activation.
void SessionWorker::recordReleaseSequences() {
  if (sequencesRecorded_) return;
  sequencesRecorded_ = true;
  for (const std::optional<FileSignature>* signature : {&job_.binSignature, &job_.webSignature, &job_.bi2Signature}) {
    if (!*signature || !(*signature)->isSigned()) continue;
    const FileSignature& s = **signature;
    QString why;
    if (recordSequence(sequenceRecordPath(), s.product, s.channel, s.sequence, &why) != ReleaseCheck::None) {
      const QString text = QStringLiteral("the release's sequence %1 (%2 channel %3) was not recorded, so the "
                                          "rollback guard does not know it: %4")
                               .arg(s.sequence)
                               .arg(s.product, s.channel, why);
      writeLogEntry(QStringLiteral("UpgradeSession"), __LINE__, QStringLiteral("recordReleaseSequences"),
                    UseConfiguredOutputs, LogLevelError, text);
      emit s_.message(QStringLiteral("Release not recorded: ") + text + u'.');
    }
  }
}

RunSummary SessionWorker::finish(RunSummary summary) {
  summary.name = name_;
  summary.mac = mac_;
  // A check or a verification writes nothing and leaves no record; every upgrade does.
  if (job_.mode == RunMode::Upgrade) appendRunToHistory(summary);
  lock_.reset();
  return summary;
}

std::optional<RunSummary> SessionWorker::engineRun(RunMode mode, const UpgradeOptions& options) {
  bool created = false;
  ORVCRoVivazava engine(created, &SessionWorker::status, this,
                        [this](const QString& ip) { return discovery_->testPing(ip); }, s_.engineSettings_);
  if (!created) return std::nullopt;
  engine_ = &engine;
  checkOnly_ = options.checkOnly;
  cancelled_ = false;
  if (job_.bin) ORVCRoVivazava::storeFileIdentification(engine.network, job_.bin->firmware.identification);
  if (job_.bi2) ORVCRoVivazava::storeFileIdentification(engine.i2c, job_.bi2->firmware.identification);
  std::shared_ptr<OperatorQuestions> questions = s_.questions_;
  engine.setDowngradeQuestion(
      [questions](const QString& text) { return questions && questions->confirmDowngrade(text); });
  recorder_.begin(mode, job_.ip, job_.i2cAddress, job_.files());
  engine.setStageObserver([this](UpgradeStage st) { stageChanged(st); });
  engine.setActivationObserver([this](orvane::engine::ActivationTarget target) { activating(target); });
  QEventLoop loop;
  loop_ = &loop;
  engine.startUpgrade(job_.ip, job_.i2cAddress, contentOf(job_.bin), contentOf(job_.bi2), contentOf(job_.web),
                      job_.batch, options);
  if (recorder_.running() && !cancelled_ && !s_.abortRequested_.load()) loop.exec();
  loop_ = nullptr;
  engine_ = nullptr;
  // Leaving this scope destroys the engine: a cancelled run's connection closes here.
  if (cancelled_) return cancelledSummary();
  if (recorder_.running()) {
    // Ended from outside (the program closes): the run is over where it stood.
    RunSummary summary = cancelledSummary();
    summary.reason = QStringLiteral("ended before the upgrade was over");
    if (stage_ != UpgradeStage::Starting && !safeToStop()) setResult(summary, RunResult::Failed, summary.reason);
    return summary;
  }
  return recorder_.summary();
}

void SessionWorker::status(void* owner, const UpgradeStatus& status) {
  auto* self = static_cast<SessionWorker*>(owner);
  switch (status.kind) {
    case StatusMessage:
      emit self->s_.message(status.text);
      return;
    case StatusProgress:
      if (status.percent == self->lastPercent_) return;
      self->lastPercent_ = status.percent;
      emit self->s_.progress(status.percent);
      return;
    case StatusSucceeded:
    case StatusFailed:
      if (!self->recorder_.running()) return;
      self->recorder_.end(*self->engine_);
      if (self->loop_) self->loop_->quit();
      return;
  }
}

void SessionWorker::stageChanged(UpgradeStage stage) {
  recorder_.stageChanged(stage, *engine_);
  stage_ = stage;
  lastPercent_ = -1;
  emit s_.stageChanged(stage);
  checkStop();
}

// Nothing was activated yet and nothing will be between here and the next exchange: a
// check, the reading of the devices, the upload of an image and its readback.
bool SessionWorker::safeToStop() const {
  if (checkOnly_) return true;
  switch (stage_) {
    case UpgradeStage::Starting:
    case UpgradeStage::Checking:
    case UpgradeStage::UploadingBin:
    case UpgradeStage::ReadingBack: return true;
    case UpgradeStage::CheckingI2c: return !job_.bin && !job_.web;
    default: return false;
  }
}

void SessionWorker::checkStop() {
  if (s_.abortRequested_.load()) {
    if (loop_) loop_->quit();
    return;
  }
  if (cancelled_ || !loop_ || !recorder_.running() || !s_.stopRequested_.load() || !safeToStop()) return;
  cancelled_ = true;
  loop_->quit();
}

RunSummary SessionWorker::cancelledSummary() {
  RunSummary summary = recorder_.summary();
  summary.stage = stage_;
  summary.written = stage_ == UpgradeStage::UploadingBin || stage_ == UpgradeStage::ReadingBack;
  summary.activated = false;
  setResult(summary, RunResult::Cancelled,
            summary.written ? QStringLiteral("stopped (Ctrl-C or a stop signal) before activation: the uploaded "
                                             "image was not activated, the device keeps its firmware")
                            : QStringLiteral("stopped (Ctrl-C or a stop signal) before anything was written"));
  summary.network.to = summary.network.from;
  summary.network.toKnown = summary.network.read;
  summary.i2c.to = summary.i2c.from;
  summary.i2c.toKnown = summary.i2c.read;
  summary.seconds = summary.started.msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0;
  for (RunFile& file : summary.files) hashRunFile(file);
  return summary;
}

// ---- The caller's side --------------------------------------------------------------

UpgradeSession::UpgradeSession(UpgradeJob job, const RunSettings& settings,
                               std::shared_ptr<OperatorQuestions> questions, QObject* parent)
    : QObject(parent),
      job_(std::move(job)),
      engineSettings_(settings.engine),
      discoverySettings_(settings.discovery),
      discoveryReplyWaitMs_(settings.discoveryReplyWaitMs),
      questions_(std::move(questions)) {}

UpgradeSession::~UpgradeSession() {
  if (!thread_) return;
  abortRequested_.store(true);
  {
    QMutexLocker lock(&workerMutex_);
    if (worker_) QMetaObject::invokeMethod(&worker_->context(), [w = worker_] { w->checkStop(); }, Qt::QueuedConnection);
  }
  thread_->wait();
  delete thread_;
}

void UpgradeSession::start() {
  if (started_) return;
  started_ = true;
  thread_ = QThread::create([this] {
    SessionWorker worker(*this);
    {
      QMutexLocker lock(&workerMutex_);
      worker_ = &worker;
    }
    const RunSummary summary = worker.run();
    workerGone();
    ended_.store(true);
    emit finished(summary);
  });
  thread_->setObjectName(QStringLiteral("session ") + job_.ip);
  thread_->start();
}

void UpgradeSession::workerGone() {
  QMutexLocker lock(&workerMutex_);
  worker_ = nullptr;
}

void UpgradeSession::requestStop() {
  stopRequested_.store(true);
  QMutexLocker lock(&workerMutex_);
  if (worker_) QMetaObject::invokeMethod(&worker_->context(), [w = worker_] { w->checkStop(); }, Qt::QueuedConnection);
}

bool UpgradeSession::engineAvailable() {
  bool created = false;
  ORVCRoVivazava probe(created, nullptr, nullptr, {});
  return created;
}
