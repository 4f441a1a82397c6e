/*
 * Routes a batch run's engine events (stage changes, progress percentages, messages and the final
 * summary) to one of three outputs chosen once at construction: plain lines, a live
 * TerminalProgress line, or one JSON object per line. progress() gets its byte counts from the
 * current stage_ and the sizes given to setFileSizes(), so stage() has to come before the progress
 * of that stage. The clock_ started in the constructor drives both the restart wait shown on the
 * terminal and the JSON throttle. finish() and failureLine() turn the RunSummary into the result
 * object and the single closing line on standard error.
 */
#include "cli/BatchOutput.h"

#include "cli/TerminalProgress.h"

#include <QElapsedTimer>
#include <cstdio>

#include <unistd.h>

using orvane::engine::UpgradeStage;

namespace {

// What a person reads on the live line of each stage.
QString stageLabel(UpgradeStage stage) {
  // The switch has no default, so every stage is named explicitly; a value outside the enum falls
  // through to the empty string below.
  switch (stage) {
    case UpgradeStage::Starting: return QStringLiteral("Reaching the device");
    case UpgradeStage::Checking: return QStringLiteral("Checking the device");
    case UpgradeStage::UploadingBin: return QStringLiteral("Uploading .bin");
    case UpgradeStage::ReadingBack: return QStringLiteral("Reading .bin back");
    case UpgradeStage::Activating: return QStringLiteral("Activating");
    case UpgradeStage::Restarting: return QStringLiteral("Device restarting");
    case UpgradeStage::VerifyingBin: return QStringLiteral("Verifying the new version");
    case UpgradeStage::UploadingWeb: return QStringLiteral("Uploading .web");
    case UpgradeStage::CheckingI2c: return QStringLiteral("Checking the I2C device");
    case UpgradeStage::TransferringI2c: return QStringLiteral("Writing .bi2");
    case UpgradeStage::RestartingI2c: return QStringLiteral("I2C device restarting");
    case UpgradeStage::VerifyingI2c: return QStringLiteral("Verifying the I2C device");
    case UpgradeStage::Done: return QStringLiteral("Done");
  }
  return {};
}

// Restarts of the network device and of the I2C device count alike. stage() uses isVerify to tell
// a restart that is re-entered after a verification apart from a fresh one.
bool isRestart(UpgradeStage stage) { return stage == UpgradeStage::Restarting || stage == UpgradeStage::RestartingI2c; }

bool isVerify(UpgradeStage stage) { return stage == UpgradeStage::VerifyingBin || stage == UpgradeStage::VerifyingI2c; }

}  // namespace

BatchOutput::Format BatchOutput::chosenFormat(bool json) {
  if (json) return Format::Json;
  // Without --json, the live line is used only when standard output is a terminal. Piped or
  // redirected output gets Plain, one line per event.
  return ::isatty(STDOUT_FILENO) ? Format::Terminal : Format::Plain;
}

BatchOutput::BatchOutput(Format format, int restartTimeoutS)
    : format_(format), restartTimeoutS_(restartTimeoutS), lastPercent_(format == Format::Plain ? 0 : -1) {
  // Only Terminal creates terminal_. message() and stage() dereference it only in that format;
  // note() and finish() test it first.
  if (format_ == Format::Terminal) terminal_ = std::make_unique<TerminalProgress>(stdout);
  clock_.start();
}

BatchOutput::~BatchOutput() = default;

void BatchOutput::setFileSizes(qint64 bin, qint64 web, qint64 bi2) {
  binSize_ = bin;
  webSize_ = web;
  bi2Size_ = bi2;
}

// Only transfer stages have a total. During ReadingBack the .bin is read back, so its total is
// binSize_. Every other stage gives 0, which makes the bytes 0.
qint64 BatchOutput::stageTotal() const {
  switch (stage_) {
    case UpgradeStage::UploadingBin:
    case UpgradeStage::ReadingBack: return binSize_;
    case UpgradeStage::UploadingWeb: return webSize_;
    case UpgradeStage::TransferringI2c: return bi2Size_;
    default: return 0;
  }
}

void BatchOutput::message(const QString& text) {
  switch (format_) {
    case Format::Plain: printOutputLine(text); return;
    case Format::Terminal: terminal_->message(text); return;
    case Format::Json: printJsonLine(messageEvent(text)); return;
  }
}

void BatchOutput::endLine(const QString& text) {
  if (format_ != Format::Json) printOutputLine(text);
}

void BatchOutput::stage(UpgradeStage stage, double seconds) {
  const UpgradeStage previous = stage_;
  stage_ = stage;
  // Marks the stage as new, so its first progress report is passed to the JSON throttle as fresh.
  stageFresh_ = true;
  // JSON gets every stage, Done included. Plain prints nothing for a stage change.
  if (format_ == Format::Json) printJsonLine(stageEvent(stage, seconds));
  if (format_ != Format::Terminal) return;
  // Done closes the live line instead of opening one labelled "Done".
  if (stage == UpgradeStage::Done) {
    terminal_->finish();
    return;
  }
  terminal_->stage(stageLabel(stage));
  if (!isRestart(stage)) return;
  // A restart that failed to answer and goes on waiting keeps counting from its start.
  if (!isVerify(previous)) restartSinceMs_ = clock_.elapsed();
  terminal_->restarting(restartTimeoutS_, restartSeconds());
}

// Whole seconds, truncated: 2999 ms waited shows as 2.
int BatchOutput::restartSeconds() const { return int((clock_.elapsed() - restartSinceMs_) / 1000); }

void BatchOutput::progress(int percent) {
  if (format_ == Format::Plain) {
    // Plain prints a percentage only when it differs from the last one printed.
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    printOutputLine(QStringLiteral("progress %1").arg(percent));
    return;
  }
  const qint64 total = stageTotal();
  if (format_ == Format::Terminal) {
    // The multiplication happens before the division, in qint64. With a total of 204800 bytes at
    // 37%, bytes = 7577600 / 100 = 75776.
    const qint64 bytes = total * percent / 100;
    // While the device restarts the live line shows the time waited and the deadline.
    if (isRestart(stage_)) {
      // During a restart each progress report only refreshes the waited seconds against the
      // deadline; the percentage is not shown.
      terminal_->restarting(restartTimeoutS_, restartSeconds());
      return;
    }
    terminal_->progress(percent, bytes, total);
    return;
  }
  const bool fresh = stageFresh_;
  // The fresh flag is used up by the first report of the stage, whether or not the throttle lets
  // it through.
  stageFresh_ = false;
  if (!throttle_.shouldEmit(clock_.elapsed(), percent, fresh)) return;
  printJsonLine(progressEvent(stage_, percent, total * percent / 100, total));
}

void BatchOutput::note(const QString& text) {
  // Closes the live line first, so the error text is not written into it.
  if (terminal_) terminal_->finish();
  printProgramError(text);
}

void BatchOutput::finish(const RunSummary& summary) {
  if (terminal_) terminal_->finish();
  if (format_ == Format::Json) {
    QJsonObject event = resultEvent(summary);
    // The added fields are inserted after resultEvent's own, so a key present in both takes the
    // value from resultFields_.
    for (auto it = resultFields_.begin(); it != resultFields_.end(); ++it) event.insert(it.key(), it.value());
    printJsonLine(event);
  }
  // The failure line goes to standard error in every format, JSON included.
  const QString line = failureLine(summary, restartTimeoutS_);
  if (!line.isEmpty()) printProgramError(line);
}

namespace {
// The device's text as a sentence of the line: it ends with a full stop.
QString asSentence(const QString& text) {
  // A blank or whitespace-only reason becomes "no reason given.". For example, " timeout " becomes
  // "timeout.", while "refused!" is kept as it is.
  const QString t = text.trimmed().isEmpty() ? QStringLiteral("no reason given") : text.trimmed();
  return t.endsWith(u'.') || t.endsWith(u'!') || t.endsWith(u'?') ? t : t + u'.';
}
}  // namespace

// The checks run in order: the I2C no-answer case comes before the unusable lock, and both come
// before the generic Failed line. Results not tested here give an empty string.
QString failureLine(const RunSummary& s, int restartTimeoutS) {
  const QString reason = asSentence(s.reason);
  const RunResult r = s.result;
  if (r == RunResult::Unreachable)
    return s.ip + QStringLiteral(" is unreachable: ") + reason + QStringLiteral(" Nothing was written.");
  if (r == RunResult::Incompatible)
    return s.ip + QStringLiteral(" is not compatible with the file: ") + reason + QStringLiteral(" Nothing was written.");
  if (r == RunResult::Cancelled) return s.ip + QStringLiteral(": ") + reason + QStringLiteral(" A retry is safe.");
  if (r == RunResult::Busy)
    return s.ip + QStringLiteral(": busy: ") + reason +
           QStringLiteral(" Nothing was written; run it again once that upgrade has ended.");
  // Uses the raw trimmed reason rather than asSentence, so no full stop appears inside the
  // parentheses. With a restartTimeoutS of 120: "…did not answer within 120 s (no answer). Check
  // it later with --verify."
  if (r == RunResult::Unconfirmed)
    return s.ip + QStringLiteral(": the new firmware was activated but the device did not answer within %1 s (")
                      .arg(restartTimeoutS) +
           s.reason.trimmed() + QStringLiteral("). Check it later with --verify.");
  if (r == RunResult::Failed && s.stage == UpgradeStage::CheckingI2c && !s.written && s.i2cNoAnswer) {
    // Nothing answered at the I2C address: behind a device that is no gateway nothing
    // ever can; behind a gateway the address is empty.
    if (s.networkType != 0 && !orvane::proto::isGatewayType(quint32(s.networkType)))
      return s.ip + QStringLiteral(" is not an I2C gateway (firmware type %1): no I2C device can be behind it. "
                                   "Nothing was written.")
                        .arg(orvane::proto::versionText(orvane::proto::PackedVersion(s.networkType)));
    return QStringLiteral("%1: no I2C device answers at I2C address %2 (%3). See what is on its bus with "
                          "--scan-i2c %1. Nothing was written.")
        .arg(s.ip, QString::number(s.i2cAddress), reason.chopped(1));
  }
  // The lock's reason says how to repair it; until then a retry fails the same way.
  if (r == RunResult::Failed && s.lockUnusable) return s.ip + QStringLiteral(": ") + reason;
  if (r == RunResult::Failed) {
    // A check or a verification writes nothing: only an upgrade can have activated anything.
    const QString where = s.ip + QStringLiteral(": the ") + toString(s.mode) + QStringLiteral(" failed at ") +
                          toString(s.stage) +
                          QStringLiteral(": ") + reason;
    // The activated flag alone decides between pointing to --verify and saying a retry is safe.
    if (s.activated) return where + QStringLiteral(" The new firmware was activated: check the device with --verify.");
    return where + QStringLiteral(" Nothing was activated; a retry is safe.");
  }
  return {};
}

