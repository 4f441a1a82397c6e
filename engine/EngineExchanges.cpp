// The engine's exchanges with the device on the common port: the version requests, the
// answers and their dispatch to the stage that waits for them, and the version checks.
#include "common/Globalfunctions.h"
#include "engine/ORVCRoVivazavaPrivate.h"

using namespace orvane::proto;
using orvane::engine::answerDetail;
using orvane::engine::CheckTarget;
using orvane::engine::CompatibilityVerdict;
using orvane::engine::SetComparison;
using orvane::engine::UpgradeResult;
using P = ORVCRoVivazavaPrivate;
using Outcome = P::Outcome;
using Awaited = P::Awaited;
using State = P::State;

namespace {
QString versionsDetail(const VersionSet& s) {
  return QStringLiteral("device type %1 firmware %2, file type %3 firmware %4")
      .arg(s.deviceFirmwareType)
      .arg(versionText(s.deviceFirmwareVersion))
      .arg(s.fileFirmwareType)
      .arg(versionText(s.fileFirmwareVersion));
}
}  // namespace

// ====================================================================================
// Common port
// ====================================================================================

// The device's values are cleared before each version read: a comparison never falls back
// on what an earlier read stored.
void P::requestDeviceVersion() {
  q.network.clearDeviceValues();
  // Without a .bin the first read is not examined, and any answer will do.
  send(deviceVersionRequest(), binFile ? Awaited::DeviceVersion : Awaited::AnyAnswer);
}
void P::requestI2cVersion() {
  q.i2c.clearDeviceValues();
  send(i2cVersionRequest(quint8(i2cAddress)), Awaited::I2cVersion);
}

// Ends the transfer in progress (if any) and the upgrade; the log says where it stood.
void P::failTransfer(const QString& message, bool close, const QString& detail) {
  const QString where = transferDetail();
  endTransfer();
  reportFailure(message, close, where.isEmpty() ? detail : where + QStringLiteral(", ") + detail);
}

void P::dispatchCommonAnswer(const QByteArray& answer) {
  if (!connected()) {
    failTransfer(QStringLiteral("Socket error on common port !"), false, answerDetail(answer));
    return;
  }
  switch (commonAnswerKind(answer)) {
    case CommonAnswerKind::Variables:
      storeVariables(answer);
      return;
    case CommonAnswerKind::I2cTransfer:
      handleI2cTransferAnswer(answer);
      return;
    case CommonAnswerKind::I2cError: {
      // The I2C device does not answer on its bus while it restarts after flashing.
      if (state == State::VerifyNewI2cVersion && retriedNoAnswer()) return;
      const int code = i2cErrorCode(answer);
      end.i2cNoAnswer = code == kI2cErrorBusTimeout;
      failTransfer(i2cErrorText(code) + QStringLiteral(" (error = %1).").arg(code), true, answerDetail(answer));
      return;
    }
    case CommonAnswerKind::Unknown:
      failTransfer(QStringLiteral("Error. Invalid answer from device !"), true, answerDetail(answer));
      return;
  }
}

void P::storeVariables(const QByteArray& answer) {
  const bool examined = awaitedAnswer == Awaited::DeviceVersion;
  if (!takeAnswer(Awaited::DeviceVersion)) {
    failTransfer(QStringLiteral("Error. Invalid answer from device !"), true, answerDetail(answer));
    return;
  }
  const DecodedVariables values = decodeVariablesAnswer(answer);
  // The entries before a bad one are kept.
  if (values.firmwareType) q.network.deviceFirmwareType = *values.firmwareType;
  if (values.versionWord) {
    q.network.deviceFirmwareVersion = values.versionWord->firmware;
    q.network.deviceHardwareVersion = values.versionWord->hardware;
  }
  switch (values.status) {
    case DecodedVariables::Complete:
      // A version that is compared needs both of its values from this answer.
      if (examined && !(values.firmwareType && values.versionWord))
        failTransfer(QStringLiteral("Error. Invalid answer from device !"), true,
                     answerDetail(answer) + QStringLiteral(", firmware type or version word missing"));
      return;
    case DecodedVariables::UnknownVariable:
      // The transfer (if any) and the connection are left as they are.
      reportFailure(QStringLiteral("IP Packet error : Unknown variable"), false, answerDetail(answer));
      return;
    case DecodedVariables::EntryCutShort:
      failTransfer(QStringLiteral("Error. Invalid answer from device !"), true, answerDetail(answer));
      return;
  }
}

void P::handleI2cTransferAnswer(const QByteArray& answer) {
  const DecodedI2cTransfer decoded = classifyI2cTransferAnswer(answer);
  switch (decoded.kind) {
    case DecodedI2cTransfer::I2cVersion:
      if (!takeAnswer(Awaited::I2cVersion)) break;
      q.i2c.deviceFirmwareType = decoded.firmwareType;
      q.i2c.deviceFirmwareVersion = decoded.versionWord.firmware;
      q.i2c.deviceHardwareVersion = decoded.versionWord.hardware;
      return;
    case DecodedI2cTransfer::BlockWritten:
      if (takeAnswer(Awaited::BlockWritten)) return follow(i2cTransfer.blockWritten());
      break;
    case DecodedI2cTransfer::BlockReadBack:
      if (takeAnswer(Awaited::BlockReadBack)) return follow(i2cTransfer.blockReadBack(decoded.block));
      break;
    case DecodedI2cTransfer::FlashStarted:
      // The start-flashing request waits for nothing: only a read that takes any answer
      // takes this one.
      if (takeAnswer(Awaited::AnyAnswer)) return;
      break;
    case DecodedI2cTransfer::Invalid:
      break;
  }
  failTransfer(QStringLiteral("Error. Invalid answer from I2C device !"), true, answerDetail(answer));
}

// ====================================================================================
// Version checks
// ====================================================================================

// Compares the device with its file and applies the checks. A check only compares; a
// downgrade may be refused without a question.
Outcome P::checkCompatibility(CheckTarget target, State during) {
  const VersionSet& set = target == CheckTarget::Network ? q.network : q.i2c;
  SetComparison& comparison = target == CheckTarget::Network ? networkComparison : i2cComparison;
  comparison = orvane::engine::compareSet(set, target);
  if (options.checkOnly) return outcomeAfter(during, true);
  announceComparison(target);
  if (options.refuseDowngrade && comparison.relation == SetComparison::Downgrade)
    return refuseDowngradeOf(target, during);
  const CompatibilityVerdict verdict = orvane::engine::evaluateCompatibility(set, target, batchMode);
  switch (verdict.kind) {
    case CompatibilityVerdict::Accept:
      return outcomeAfter(during, true);
    case CompatibilityVerdict::Refuse:
      failureResult = UpgradeResult::Incompatible;
      complain(verdict.text, versionsDetail(set));
      return outcomeAfter(during, false);
    case CompatibilityVerdict::AskDowngrade: {
      questionOpen = true;
      const bool yes = downgradeQuestion && downgradeQuestion(verdict.text);
      questionOpen = false;
      if (!yes) failureResult = UpgradeResult::Incompatible;
      return outcomeAfter(during, yes);
    }
  }
  return outcomeAfter(during, false);
}

// In batch mode: a device that already runs its file's version, or a downgrade, is said.
void P::announceComparison(CheckTarget target) {
  if (!batchMode) return;
  const bool i2c = target == CheckTarget::I2c;
  const VersionSet& set = i2c ? q.i2c : q.network;
  const QString device = i2c ? QStringLiteral("I2C device ") : QString();
  switch ((i2c ? i2cComparison : networkComparison).relation) {
    case SetComparison::Same:
      announce(device + QStringLiteral("already at %1: %2")
                            .arg(versionText(set.deviceFirmwareVersion),
                                 options.skipCurrent ? QStringLiteral("skipped") : QStringLiteral("flashing it again")));
      return;
    case SetComparison::Downgrade:
      announce(device + QStringLiteral("downgrade %1 \u2192 %2")
                            .arg(versionText(set.deviceFirmwareVersion), versionText(set.fileFirmwareVersion)));
      return;
    default:
      return;
  }
}

Outcome P::refuseDowngradeOf(CheckTarget target, State during) {
  const bool i2c = target == CheckTarget::I2c;
  const VersionSet& set = i2c ? q.i2c : q.network;
  failureResult = UpgradeResult::Incompatible;
  complain((i2c ? QStringLiteral("I2C device: ") : QString()) +
               QStringLiteral("Downgrade from %1 to %2 refused.")
                   .arg(versionText(set.deviceFirmwareVersion), versionText(set.fileFirmwareVersion)),
           versionsDetail(set));
  return outcomeAfter(during, false);
}

// After flashing. A mismatch is reported here first; the sequencer then adds its own.
Outcome P::verifyVersion(const VersionSet& set) {
  if (orvane::engine::deviceRunsFileVersion(set)) return Outcome::Done;
  reportFailure(orvane::engine::kVersionAfterFlashMismatch, false, versionsDetail(set));
  return Outcome::Refused;
}
