/*
 * Records one engine run in a RunSummary. begin resets the state and starts the clock,
 * stageChanged keeps the first versions read and notes which verifying stages were reached, and
 * soFar reports the run while it is still going. end or fileRefused closes the run through close,
 * which hashes the files, sets the result and the time, and clears running_. Once closed,
 * stageChanged, end and soFar no longer change the summary.
 */
#include "runs/RunRecorder.h"

using orvane::engine::SetComparison;
using orvane::engine::UpgradeStage;

namespace {

// The device's values as they were read before anything was written to it.
void takeBefore(DeviceFacts& facts, const VersionSet& set, const SetComparison& comparison) {
  // Only the first reading is kept. Until the engine has compared the device, a NotChecked
  // comparison means nothing was read, so the call waits.
  if (facts.read || comparison.relation == SetComparison::NotChecked) return;
  facts.read = true;
  facts.type = set.deviceFirmwareType;
  facts.from = set.deviceFirmwareVersion;
  facts.hardware = set.deviceHardwareVersion;
  facts.fileType = set.fileFirmwareType;
  facts.fileVersion = set.fileFirmwareVersion;
  facts.relation = relationOf(comparison.relation);
  facts.reason = comparison.reason;
}

}  // namespace

// Every field is reset, including the verified flags, so nothing from an earlier run is carried
// over.
void RunRecorder::begin(RunMode mode, const QString& ip, int i2cAddress, QList<RunFile> files) {
  summary_ = RunSummary{};
  summary_.mode = mode;
  summary_.ip = ip;
  summary_.i2cAddress = i2cAddress;
  summary_.files = std::move(files);
  summary_.started = QDateTime::currentDateTimeUtc();
  summary_.stage = UpgradeStage::Starting;
  stage_ = UpgradeStage::Starting;
  networkVerified_ = false;
  i2cVerified_ = false;
  running_ = true;
  clock_.start();
}

void RunRecorder::capture(const ORVCRoVivazava& engine) {
  // The first nonzero firmware type read is kept, whether or not the run has a file for that
  // device.
  if (summary_.networkType == 0) summary_.networkType = engine.network.deviceFirmwareType;
  takeBefore(summary_.network, engine.network, engine.networkComparison());
  takeBefore(summary_.i2c, engine.i2c, engine.i2cComparison());
}

void RunRecorder::stageChanged(UpgradeStage stage, const ORVCRoVivazava& engine) {
  // After end or fileRefused, later stage reports leave the closed summary as it is.
  if (!running_) return;
  capture(engine);
  // Reaching a verifying stage is what lets end treat the version read last as the one after
  // flashing.
  if (stage == UpgradeStage::VerifyingBin) networkVerified_ = true;
  if (stage == UpgradeStage::VerifyingI2c) i2cVerified_ = true;
  stage_ = stage;
}

// After the run: the version the device runs now, when it is known.
void RunRecorder::finishDevice(DeviceFacts& facts, const VersionSet& set, bool flashedAndConfirmed) const {
  // There are three cases. A confirmed flash takes the version read now. A run that never
  // activated, or a file that was incompatible, leaves the device as it was, so "to" is "from". An
  // activation that was not confirmed leaves toKnown false.
  if (!facts.read) return;
  if (flashedAndConfirmed) {
    facts.to = set.deviceFirmwareVersion;
    facts.toKnown = true;
  } else if (!summary_.activated || facts.relation == DeviceRelation::Incompatible) {
    facts.to = facts.from;
    facts.toKnown = true;
  }
}

const RunSummary& RunRecorder::end(const ORVCRoVivazava& engine) {
  if (!running_) return summary_;
  capture(engine);
  const orvane::engine::UpgradeEnd& end = engine.lastEnd();
  summary_.written = end.written;
  summary_.activated = end.activated;
  summary_.i2cNoAnswer = end.i2cNoAnswer;
  const RunResult result = runResultOf(end.result);
  // The summary's activated flag is set before finishDevice, which reads it.
  const bool success = succeeded(result);
  // A run that succeeded went all the way; a failed one names the stage it ended in.
  summary_.stage = success ? UpgradeStage::Done : end.stage;
  // The device's version after flashing is only trusted when the run succeeded and also passed
  // that device's verifying stage.
  finishDevice(summary_.network, engine.network, success && networkVerified_);
  finishDevice(summary_.i2c, engine.i2c, success && i2cVerified_);
  // A successful run drops the engine's reason, so the summary's reason stays empty.
  close(result, success ? QString() : end.reason);
  return summary_;
}

const RunSummary& RunRecorder::soFar(const ORVCRoVivazava& engine) {
  if (!running_) return summary_;
  capture(engine);
  // The stage comes from the last stageChanged call, and the run stays open.
  summary_.stage = stage_;
  summary_.written = engine.lastEnd().written;
  summary_.seconds = double(clock_.elapsed()) / 1000.0;
  // Hashing here lets a line written mid-run carry the digests. Because hashRunFile skips a file
  // already hashed, close does not hash it again.
  for (RunFile& file : summary_.files) hashRunFile(file);
  return summary_;
}

const RunSummary& RunRecorder::fileRefused(const QString& reason) {
  // The run is closed whether or not begin was called. In that case the clock is invalid and close
  // records 0 seconds.
  summary_.stage = UpgradeStage::Starting;
  close(RunResult::FileRefused, reason);
  return summary_;
}

void RunRecorder::close(RunResult result, const QString& reason) {
  for (RunFile& file : summary_.files) hashRunFile(file);
  setResult(summary_, result, reason);
  // The clock is only valid after begin has started it.
  summary_.seconds = clock_.isValid() ? double(clock_.elapsed()) / 1000.0 : 0.0;
  running_ = false;
}
