/*
 * Turns each device's events in a fleet run into output in one of three forms: JSON lines tagged
 * with the device's address, lines above a live table on a terminal, or time-stamped lines in a
 * pipe or log. Per-device state (label, stage, transfer size, progress throttle) sits in a hash
 * keyed by address and is created on that address's first event. The summary call ends the output:
 * one JSON object, or the table, the summary line and the probe's notes.
 */
#include "cli/FleetOutput.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cstdio>

using orvane::engine::UpgradeStage;

namespace {

// Takes the event by value and returns it with "ip" added, so each JSON line names its device.
QJsonObject withIp(QJsonObject event, const QString& ip) {
  event.insert(QStringLiteral("ip"), ip);
  return event;
}

// The facts that name a device on its lines: its address and its name.
RunSummary namedDevice(const UpgradeJob& job) {
  RunSummary named;
  named.ip = job.ip;
  named.name = job.name;
  return named;
}


// The bytes a stage's percentage counts, when the stage is a transfer.
qint64 transferTotal(const UpgradeJob& job, UpgradeStage stage) {
  switch (stage) {
    case UpgradeStage::UploadingBin:
    case UpgradeStage::ReadingBack: return contentSize(job.bin);
    case UpgradeStage::UploadingWeb: return contentSize(job.web);
    case UpgradeStage::TransferringI2c: return contentSize(job.bi2);
    default: return 0;
  }
}

}  // namespace

FleetOutput::FleetOutput(BatchOutput::Format format, bool plan, int devices, bool verbose)
    : format_(format), plan_(plan), verbose_(verbose) {
  // Only the terminal form gets a live table; every later `if (table_)` chooses between table
  // output and plain lines.
  if (format_ == BatchOutput::Format::Terminal) table_ = std::make_unique<FleetLiveTable>(devices);
  clock_.start();
}

FleetOutput::~FleetOutput() = default;

FleetOutput::Device& FleetOutput::device(const UpgradeJob& job) {
  auto it = devices_.find(job.ip);
  // A new address starts at stage Starting with a fresh throttle; entries are never removed, so
  // two jobs with one address share an entry.
  if (it == devices_.end())
    it = devices_.insert(job.ip, Device{fleetDeviceLabel(namedDevice(job)), UpgradeStage::Starting, 0, ProgressThrottle(), true});
  return *it;
}

void FleetOutput::printDeviceLine(const UpgradeJob& job, const QString& text) {
  const QString line = fleetDeviceLine(namedDevice(job), text);
  // Through the table, so the line is printed above its live rows.
  if (table_) table_->printLine(line);
  // A log tells when each line came.
  else printOutputLine(utcTimeText(QDateTime::currentDateTimeUtc()) + u' ' + line);
}

void FleetOutput::started(const UpgradeJob& job) {
  Device& d = device(job);
  if (table_) table_->deviceStarted(job.ip, d.label);
}

void FleetOutput::stage(const UpgradeJob& job, UpgradeStage stage) {
  Device& d = device(job);
  d.stage = stage;
  d.total = transferTotal(job, stage);
  d.stageFresh = true;
  // Done gets no stage event; in JSON the result event from finished closes the device.
  if (format_ == BatchOutput::Format::Json && stage != UpgradeStage::Done)
    printJsonLine(withIp(stageEvent(d.stage, clock_.elapsed() / 1000.0), job.ip));
  if (table_) table_->deviceStage(job.ip, toString(stage));
}

void FleetOutput::progress(const UpgradeJob& job, int percent) {
  Device& d = device(job);
  if (table_) table_->deviceProgress(job.ip, percent);
  if (format_ != BatchOutput::Format::Json) return;
  // Only the first progress after a stage change counts as fresh for the throttle. Example: total
  // 2,000,000 bytes at 25 percent reports 500,000 bytes.
  const bool fresh = d.stageFresh;
  d.stageFresh = false;
  if (!d.throttle.shouldEmit(clock_.elapsed(), percent, fresh)) return;
  printJsonLine(withIp(progressEvent(d.stage, percent, d.total * percent / 100, d.total), job.ip));
}

void FleetOutput::message(const UpgradeJob& job, const QString& text) {
  if (format_ == BatchOutput::Format::Json) printJsonLine(withIp(messageEvent(text), job.ip));
  // In a pipe or a log a device says only how it ended, unless --verbose.
  else if (!plan_ && (table_ || verbose_)) printDeviceLine(job, text);
}

void FleetOutput::finished(const UpgradeJob& job, const RunSummary& summary) {
  if (table_) table_->deviceEnded(job.ip);
  if (format_ == BatchOutput::Format::Json) {
    printJsonLine(resultEvent(summary));
    return;
  }
  // The plan text is told whether the current version would be written again and whether a
  // downgrade is allowed, the negations of the job's options.
  printDeviceLine(job, plan_ ? fleetPlanText(summary, !job.options.skipCurrent, !job.options.refuseDowngrade) : deviceOutcomeText(summary));
}

void FleetOutput::note(const QString& text) {
  // The table is cleared first so the error line is not mixed into its rows.
  if (table_) table_->clear();
  printProgramError(text);
}

void FleetOutput::skipped(const RunSummary& device) {
  if (format_ == BatchOutput::Format::Json) return;  // in the summary's results
  // A job with only address and name, enough for printDeviceLine to label the line.
  UpgradeJob job;
  job.ip = device.ip;
  job.name = device.name;
  printDeviceLine(job, deviceOutcomeText(device));
}

void FleetOutput::summary(const QList<RunSummary>& devices, double seconds, const QDateTime& started,
                          bool stopped, const FleetProbeNotes& notes, FleetStopReason stopReason,
                          const QString& stopDetail, std::optional<int> exitCode) {
  if (format_ == BatchOutput::Format::Json) {
    // A plan is reported with mode Check.
    QJsonObject event = fleetSummaryEvent(devices, plan_ ? RunMode::Check : RunMode::Upgrade, seconds, started,
                                          stopped, notes, stopReason);
    event.insert(QStringLiteral("configFiles"), QJsonArray::fromStringList(configFiles_));
    // Inserted after configFiles, so a summary field of the same name replaces it.
    for (auto it = summaryFields_.begin(); it != summaryFields_.end(); ++it) event.insert(it.key(), it.value());
    if (exitCode) event.insert(QStringLiteral("exitCode"), *exitCode);
    printJsonLine(event);
    return;
  }
  if (table_) table_->clear();
  // An empty line separates the device lines from the final table.
  printOutputLine(QString());
  for (const QString& line : fleetSummaryTable(devices)) printOutputLine(line);
  printOutputLine(fleetSummaryLine(devices, seconds, stopped, fleetStopText(stopReason, stopDetail)));
  for (const QString& line : notes.lines()) printOutputLine(line);
}
