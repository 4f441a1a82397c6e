#include "engine/ORVCRoVivazava.h"

#include "common/Globalfunctions.h"
#include "common/IcmpEcho.h"
#include "common/Utilsfunctions.h"
#include "engine/FirmwareFile.h"
#include "engine/ORVCRoVivazavaPrivate.h"

#include <QScopedValueRollback>

#include <algorithm>

using namespace orvane;
using namespace orvane::proto;
using State = ORVCRoVivazavaPrivate::State;
using orvane::engine::UpgradeResult;
using orvane::engine::UpgradeStage;

namespace {
// How long a lock-step transfer keeps the event loop waiting: the window repaints and
// the timers run at least this often during a transfer.
constexpr int kExchangeSliceMs = 10;

// "10" for whole seconds, "0.3" for the short waits of tests.
QString secondsText(int ms) {
  return ms % 1000 == 0 ? QString::number(ms / 1000) : QString::number(ms / 1000.0, 'g', 3);
}

// " [device 10.77.1.1, TCP port 8010, ...]": the parts that are not empty.
QString bracketed(const QStringList& parts) {
  QStringList kept;
  for (const QString& part : parts)
    if (!part.isEmpty()) kept << part;
  return QStringLiteral(" [") + kept.join(QStringLiteral(", ")) + QLatin1Char(']');
}
}  // namespace

// ====================================================================================
// Engine object
// ====================================================================================

ORVCRoVivazavaPrivate::ORVCRoVivazavaPrivate(ORVCRoVivazava& engine, UpgradeStatusCallback callback, void* owner,
                                             ORVCRoVivazava::ReachabilityTest test, EngineSettings s)
    : q(engine), settings(s), statusCallback(callback), statusOwner(callback ? owner : nullptr),
      reachability(std::move(test)), flash(s.flashWaitMs, s.stepMs, s.restartTimeoutMs) {
  connection.setEvents({[this] { onConnected(); }, [this] { onDisconnected(); },
                        [this](Connection::Error e) { onSocketError(e); },
                        [this](const QByteArray& bytes) { onSocketRead(bytes); }});
  // Precise: a coarse timer may fire up to 5 % early, and a deadline must not end before
  // its time.
  stepTimer.setSingleShot(true);
  stepTimer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&stepTimer, &QTimer::timeout, &context, [this] { onStepTimer(); });
  answerTimer.setSingleShot(true);
  answerTimer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&answerTimer, &QTimer::timeout, &context, [this] { onWaitExpired(); });
}

ORVCRoVivazavaPrivate::~ORVCRoVivazavaPrivate() {
  // An open connection is dropped without any event reaching the engine.
  connection.setEvents({});
  QObject::disconnect(&stepTimer, nullptr, &context, nullptr);
  QObject::disconnect(&answerTimer, nullptr, &context, nullptr);
  stepTimer.stop();
  answerTimer.stop();
  connection.abort();
}

void ORVCRoVivazavaPrivate::report(const UpgradeStatus& status) {
  if (statusCallback) statusCallback(statusOwner, status);
}

void ORVCRoVivazavaPrivate::fail(const QString& message, const QString& context, bool close) {
  if (firstFailure.isEmpty()) firstFailure = message;
  endRun(failureResult);
  // The terminal state is entered before anything is reported: a message box of the log
  // facility or of the owner runs an event loop, and no event may step the sequencer.
  enter(State::Terminal);
  stepTimer.stop();
  stopWait();
  logEngineError(message + context);
  announce(message);
  if (close) closeConnection();
  report({StatusFailed, 0, {}});
  // A connection that the failure left open would turn the next upgrade's first connect
  // into nothing: the upgrade is over, so it goes now.
  closeConnection();
}

void ORVCRoVivazavaPrivate::reportFailure(const QString& message, bool close, const QString& detail) {
  fail(message, logContext(detail), close);
}

void ORVCRoVivazavaPrivate::complain(const QString& message, const QString& detail) {
  if (firstFailure.isEmpty()) firstFailure = message;
  logEngineError(message + logContext(detail));
  announce(message);
}

// What a support engineer needs beside the operator's text: the device, the port of the
// connection, and what went wrong there.
QString ORVCRoVivazavaPrivate::logContext(const QString& detail) const {
  const QString port = connectionPort ? QStringLiteral("TCP port %1").arg(connectionPort) : QString();
  return bracketed({QStringLiteral("device ") + ipAddress, port, detail});
}

QString ORVCRoVivazavaPrivate::transferDetail() const {
  return upload.active() ? upload.detail() : i2cTransfer.detail();
}

void ORVCRoVivazavaPrivate::progressOf(const StageStatus& status) {
  if (status.percent && state != State::Terminal) progress(*status.percent);
}

ORVCRoVivazavaPrivate::Outcome ORVCRoVivazavaPrivate::startOf(const StageStatus& status, State during) {
  if (status.kind == StageStatus::Refused) {
    complain(status.message, status.detail);
    return outcomeAfter(during, false);
  }
  progressOf(status);
  return outcomeAfter(during, true);
}

void ORVCRoVivazavaPrivate::follow(const StageStatus& status) {
  if (status.kind == StageStatus::Failed) {
    reportFailure(status.message, status.close, status.detail);
    return;
  }
  progressOf(status);
}

void ORVCRoVivazavaPrivate::enter(State s) {
  state = s;
  if (const auto& next = stageOf(s)) tellStage(*next);
}

void ORVCRoVivazavaPrivate::tellStage(UpgradeStage s) {
  if (s == stage) return;
  stage = s;
  if (stageObserver) stageObserver(s);
}

void ORVCRoVivazavaPrivate::endRun(UpgradeResult result) {
  if (end.result != UpgradeResult::Running) return;
  end.result = result;
  end.stage = stage;
  const bool success =
      result == UpgradeResult::Upgraded || result == UpgradeResult::Current || result == UpgradeResult::Checked;
  end.reason = success ? QString() : firstFailure;
}

void ORVCRoVivazavaPrivate::markWritten() { end.written = true; }

void ORVCRoVivazavaPrivate::markActivation(orvane::engine::ActivationTarget target) {
  if (activationObserver) activationObserver(target);
  end.written = true;
  end.activated = true;
}

void ORVCRoVivazavaPrivate::armStepTimer() { stepTimer.start(settings.stepMs); }

void ORVCRoVivazavaPrivate::armConnectWait() {
  connecting = true;
  armDeadline();
}

// The deadline moves with every request; the timer is only started when it is not running.
// Restarting it per request would take a timer out of the event loop and register a new
// one thousands of times a second during a transfer. A timer that fires before the
// current deadline starts again for what is left (onWaitExpired).
void ORVCRoVivazavaPrivate::armDeadline() {
  answerDeadline = QDeadlineTimer(settings.answerTimeoutMs, Qt::PreciseTimer);
  if (!answerTimer.isActive()) answerTimer.start(settings.answerTimeoutMs);
}

void ORVCRoVivazavaPrivate::stopWait() {
  endWait();
  answerTimer.stop();
}

void ORVCRoVivazavaPrivate::endWait() {
  connecting = false;
  awaitedAnswer = Awaited::None;
}

bool ORVCRoVivazavaPrivate::takeAnswer(Awaited shape) {
  // A version read that is not examined takes whatever the dispatcher lets pass, except
  // the acknowledgements of a block transfer.
  const bool anyWillDo = awaitedAnswer == Awaited::AnyAnswer &&
                         (shape == Awaited::AnyAnswer || shape == Awaited::DeviceVersion || shape == Awaited::I2cVersion);
  if (awaitedAnswer == Awaited::None || (shape != awaitedAnswer && !anyWillDo)) return false;
  // The timer keeps running: the next request, sent at once, moves the deadline on; when
  // none follows it fires once with nothing awaited and does nothing.
  endWait();
  return true;
}

void ORVCRoVivazavaPrivate::endTransfer() {
  upload.end();
  i2cTransfer.end();
}

void ORVCRoVivazavaPrivate::send(const QByteArray& packet, Awaited answer) {
  if (!connected()) return;
  // Armed first: a reset noticed while the bytes go out must find the answer awaited.
  // The deadline stays until that answer arrives; nothing else stops it but the end.
  if (answer != Awaited::None) {
    awaitedAnswer = answer;
    armDeadline();
  }
  // One system call: a close right after it finds nothing kept and raises the disconnect
  // event before it returns.
  connection.send(packet);
}

void ORVCRoVivazavaPrivate::openConnection(const QString& ip, quint16 port) {
  const std::optional<quint32> address = parseIpv4Text(ip);
  if (!address) {
    complain(QStringLiteral("Invalid IP Address : ") + ip);
    return;
  }
  if (connection.state() != Connection::State::Unconnected) return;
  splitter.clear();
  connectionPort = port;
  armConnectWait();
  connection.connectTo(*address, port);
}

void ORVCRoVivazavaPrivate::closeConnection() {
  if (connection.state() != Connection::State::Unconnected) connection.close();
}

// A close whose disconnect event runs the next step. Should the connection already be
// gone (the device closed it while a question was open), the step runs directly.
void ORVCRoVivazavaPrivate::closeAndContinue() {
  if (connection.state() == Connection::State::Unconnected)
    sequencerStep();
  else
    connection.close();
}

bool ORVCRoVivazavaPrivate::loadIphlpapiDll() {
  icmpLibrary = icmp::echoSocketAvailable();
  if (!icmpLibrary)
    logEngineError(QStringLiteral(
        "Function for Icmp echo cannot be found in iphlpapi.dll or Icmp.dll.\r\nORVCRoVivazava::loadIphlpapiDll"));
  return icmpLibrary;
}

bool ORVCRoVivazavaPrivate::freeIphlpapiDll() {
  // Nothing stays open between echoes: each one opens and closes its own socket.
  icmpLibrary = false;
  return true;
}

void ORVCRoVivazavaPrivate::forgetLastRun() {
  end = {};
  networkComparison = {};
  i2cComparison = {};
  firstFailure.clear();
  failureResult = UpgradeResult::Failed;
  flash.forget();
}

// startUpgrade's refusal of `message`, before anything reaches the device.
bool ORVCRoVivazavaPrivate::refuseStart(const QString& ip, const QString& message) {
  fail(message, bracketed({QStringLiteral("device ") + ip}), false);
  return false;
}

bool ORVCRoVivazavaPrivate::startUpgrade(const QString& ip, int i2cAddr, const QByteArray* bin,
                                         const QByteArray* bi2, const QByteArray* web, bool batch,
                                         const orvane::engine::UpgradeOptions& runOptions) {
  forgetLastRun();
  tellStage(UpgradeStage::Starting);
  if (!isValidIpText(ip)) return refuseStart(ip, QStringLiteral("IP address ") + ip + QStringLiteral(" not valid."));
  if (reachability && !reachability(ip)) {
    failureResult = UpgradeResult::Unreachable;
    return refuseStart(ip, QStringLiteral("No device connected at IP address: ") + ip);
  }
  if (bi2 && (i2cAddr < kI2cAddressMin || i2cAddr > kI2cAddressMax))
    return refuseStart(ip, QStringLiteral("I2C address %1 not valid.").arg(i2cAddr));
  if (!bin && !bi2 && !web) return refuseStart(ip, QStringLiteral("No bin, nor bi2, nor web file has been selected."));

  // Nothing of an earlier upgrade may reach this one.
  halt();
  connectionPort = 0;
  select({ip, i2cAddr, bin, bi2, web, batch});
  options = runOptions;
  enter(State::OpenCommon);
  sequencerStep();
  return true;
}

void ORVCRoVivazavaPrivate::halt() {
  state = State::Terminal;
  stepTimer.stop();
  stopWait();
  connection.abort();
  endTransfer();
}

void ORVCRoVivazavaPrivate::select(const RunSelection& selection) {
  ipAddress = selection.ipAddress;
  i2cAddress = selection.i2cAddress;
  binFile = selection.binFile;
  bi2File = selection.bi2File;
  webFile = selection.webFile;
  batchMode = selection.batchMode;
}

bool ORVCRoVivazavaPrivate::adoptAndStep(qintptr connectedSocket, quint16 port, State from) {
  splitter.clear();
  connectionPort = port;
  if (!connection.adopt(int(connectedSocket))) return false;
  state = from;
  sequencerStep();
  return true;
}

// ====================================================================================
// Events
// ====================================================================================

void ORVCRoVivazavaPrivate::onConnected() {
  stopWait();
  sequencerStep();
}

void ORVCRoVivazavaPrivate::onDisconnected() {
  const bool answerPending = awaitedAnswer != Awaited::None || waitsForAnswer(state);
  stopWait();
  if (questionOpen || state == State::Terminal) return;
  if (answerPending) {
    // The device went away in the middle of an exchange: going on would decide on values
    // that it never sent. A reset and a close look alike here; both are connection errors.
    connectionLost(QStringLiteral("closed while an answer was awaited"));
    return;
  }
  sequencerStep();
}

void ORVCRoVivazavaPrivate::onSocketError(Connection::Error error) {
  if (state == State::Terminal) return;
  // The device closing its end (or resetting it: the socket layer reports both alike) is
  // an error only while the engine connects or waits for its answer; otherwise the
  // disconnect event runs the next step. A connect that ends in a reset (the device
  // accepted and reset before the engine saw the connection) brings no disconnect event.
  if (error == Connection::Error::RemoteHostClosed && !connecting && awaitedAnswer == Awaited::None &&
      !waitsForAnswer(state))
    return;
  connectionLost(QStringLiteral("socket: ") + connection.errorString());
}

void ORVCRoVivazavaPrivate::connectionLost(const QString& reason) {
  if (retriedNoAnswer()) return;
  const QString where = transferDetail();
  const QString detail = reason + (where.isEmpty() ? QString() : QStringLiteral(", ") + where);
  endTransfer();
  reportFailure(QStringLiteral("Error of connection on TCP port %1").arg(connectionPort),
                connection.state() != Connection::State::Unconnected, detail);
}

void ORVCRoVivazavaPrivate::onSocketRead(const QByteArray& bytes) {
  takeBytes(bytes);
  keepExchanging();
}

bool ORVCRoVivazavaPrivate::inLockStep() const {
  const bool transferring =
      state == State::BinUploading || state == State::WebUploading || state == State::I2cTransferring;
  return transferring && awaitedAnswer != Awaited::None && !questionOpen && connected() && !connection.holdsBytes();
}

// A transfer is thousands of lock-step exchanges, and one through the event loop costs
// more than the engine's own work on it: a poll of every source, then the read. So once
// the event loop has delivered an answer of a transfer, the next ones are awaited here,
// each with one receive of at most lockStepWaitMs on the connection itself, for up to
// kExchangeSliceMs; then the event loop has its turn again (repaints, timers, a stop
// request). An answer slower than that, a close or an error ends the slice: the
// connection's own events take them from there. No receive here reaches past the
// answer's deadline; the answer timer reports it. The slice ends early enough for that:
// each request moves the deadline on, never back.
void ORVCRoVivazavaPrivate::keepExchanging() {
  const int waitMs = settings.lockStepWaitMs;
  if (exchanging || waitMs <= 0) return;
  const qint64 beforeDeadlineMs = answerDeadline.remainingTime() - waitMs;
  if (beforeDeadlineMs <= 0) return;
  const QScopedValueRollback guard(exchanging, true);
  const QDeadlineTimer slice(std::min<qint64>(kExchangeSliceMs, beforeDeadlineMs), Qt::PreciseTimer);
  while (inLockStep() && !slice.hasExpired()) {
    const QByteArray& bytes = connection.receiveWithin(waitMs);
    if (bytes.isEmpty()) break;
    takeBytes(bytes);
  }
}

void ORVCRoVivazavaPrivate::takeBytes(const QByteArray& bytes) {
  splitter.push(bytes);
  if (questionOpen) return;   // handled after the question, or dropped with the connection
  // Each whole answer is handled on its own, however TCP cut or joined the bytes. The
  // handlers end the wait only for the answer awaited (and may send the next request);
  // the state's step runs once no request is in flight any more.
  QByteArray answer;
  while (state != State::Terminal && connected() && splitter.next(answer)) {
    if (connectionPort == settings.filePort)
      follow(upload.takeAnswer(answer));
    else if (connectionPort == settings.commonPort)
      dispatchCommonAnswer(answer);
    if (state != State::Terminal && awaitedAnswer == Awaited::None && waitsForAnswer(state)) sequencerStep();
  }
}

void ORVCRoVivazavaPrivate::onStepTimer() {
  stepTimer.stop();
  sequencerStep();
}

void ORVCRoVivazavaPrivate::onWaitExpired() {
  // A connect outcome or an answer that came before the deadline, while the event loop was
  // held up, is taken first: the wait is over only when nothing came.
  if (connecting || awaitedAnswer != Awaited::None) connection.handlePending();
  if ((connecting || awaitedAnswer != Awaited::None) && !answerDeadline.hasExpired()) {
    // Started for an earlier request: the wait of the current one goes on.
    const qint64 leftMs = (answerDeadline.remainingTimeNSecs() + 999'999) / 1'000'000;
    answerTimer.start(int(std::max<qint64>(leftMs, 1)));
    return;
  }
  const bool wasConnecting = connecting;
  const bool wasAwaiting = awaitedAnswer != Awaited::None;
  stopWait();
  if (state == State::Terminal || (!wasConnecting && !wasAwaiting)) return;
  if (retriedNoAnswer()) return;
  const QString detail = transferDetail();
  endTransfer();
  const QString text = wasConnecting ? QStringLiteral("Connection to TCP port %1 timed out after %2 s.")
                                             : QStringLiteral("No answer from device on TCP port %1 within %2 s.");
  reportFailure(text.arg(connectionPort).arg(secondsText(settings.answerTimeoutMs)), true, detail);
}

// ====================================================================================
// Public face
// ====================================================================================

ORVCRoVivazava::ORVCRoVivazava(bool& success, UpgradeStatusCallback callback, void* owner,
                               ReachabilityTest reachability, EngineSettings settings)
    : d(std::make_unique<ORVCRoVivazavaPrivate>(*this, callback, owner, std::move(reachability), settings)) {
  success = true;
  if (!d->loadIphlpapiDll()) {
    success = false;
    logEngineError(QStringLiteral("loadIphlpapiDll failed\tORVCRoVivazava::ORVCRoVivazava"));
  }
}

ORVCRoVivazava::~ORVCRoVivazava() { d->freeIphlpapiDll(); }

bool ORVCRoVivazava::startUpgrade(const QString& ipAddress, int i2cAddress, const QByteArray* binFile,
                                  const QByteArray* bi2File, const QByteArray* webFile, bool batchMode,
                                  const orvane::engine::UpgradeOptions& options) {
  return d->startUpgrade(ipAddress, i2cAddress, binFile, bi2File, webFile, batchMode, options);
}

const orvane::engine::UpgradeEnd& ORVCRoVivazava::lastEnd() const { return d->end; }

const orvane::engine::SetComparison& ORVCRoVivazava::networkComparison() const { return d->networkComparison; }

const orvane::engine::SetComparison& ORVCRoVivazava::i2cComparison() const { return d->i2cComparison; }

void ORVCRoVivazava::setStageObserver(std::function<void(orvane::engine::UpgradeStage)> observer) {
  d->stageObserver = std::move(observer);
}

void ORVCRoVivazava::setActivationObserver(std::function<void(orvane::engine::ActivationTarget)> observer) {
  d->activationObserver = std::move(observer);
}

void ORVCRoVivazava::setDowngradeQuestion(std::function<bool(const QString&)> question) {
  d->downgradeQuestion = std::move(question);
}

int ORVCRoVivazava::currentState() const { return int(d->state); }

void ORVCRoVivazava::storeFileIdentification(VersionSet& set, const orvane::FileIdentification& identification) {
  set.fileFirmwareType = identification.fileFirmwareType;
  set.fileFirmwareVersion = identification.fileFirmwareVersion;
  set.fileMaxHardware = identification.fileMaxHardware;
  set.fileMinDeviceFirmware = identification.fileMinDeviceFirmware;
  set.fileMinHardware = identification.fileMinHardware;
}
