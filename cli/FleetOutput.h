#pragma once

#include "cli/BatchOutput.h"
#include "cli/FleetReport.h"
#include "runs/RunReport.h"
#include "runs/UpgradeJob.h"
#include "engine/UpgradeReport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <memory>
#include <optional>

// What a fleet run prints while it runs and at its end, in the three forms of a batch run:
// in a pipe or a log, one line per device at its end, time-stamped ("2026-12-11T09:30:12Z
// 10.77.1.3 Gateway roof: upgraded 3.10 → 3.11 (19.5 s)"), and with `verbose` every line
// of every device before it; on a terminal every line above a live table of the running
// devices; or JSON lines (the events of a single run, each with its device's "ip", then
// the summary object).
class FleetOutput {
 public:
  FleetOutput(BatchOutput::Format format, bool plan, int devices, bool verbose = false);
  ~FleetOutput();
  FleetOutput(const FleetOutput&) = delete;
  FleetOutput& operator=(const FleetOutput&) = delete;

  void started(const UpgradeJob& job);
  void stage(const UpgradeJob& job, orvane::engine::UpgradeStage stage);
  void progress(const UpgradeJob& job, int percent);
  void message(const UpgradeJob& job, const QString& text);
  void finished(const UpgradeJob& job, const RunSummary& summary);
  // The configuration files the run read, for the JSON summary ("configFiles").
  void setConfigFiles(const QStringList& files) { configFiles_ = files; }
  // Fields the JSON summary also has ("runId", "published").
  void setSummaryFields(const QJsonObject& fields) { summaryFields_ = fields; }
  // A line of the run itself (Ctrl-C): on standard error, above the table.
  void note(const QString& text);
  // The end: the table, the summary line and the probe's notes, or the summary object;
  // `stopped`: the run was stopped before its end.
  // `stopReason`, `stopDetail`: which rollout limit stopped starting devices, and why.
  // `exitCode`: the code the process ends with, when it is not the devices' own (a report
  // that could not be written); the summary object says it.
  void summary(const QList<RunSummary>& devices, double seconds, const QDateTime& started, bool stopped,
               const FleetProbeNotes& notes = {}, FleetStopReason stopReason = FleetStopReason::None,
               const QString& stopDetail = QString(), std::optional<int> exitCode = std::nullopt);
  // A device that was never run (skipped for its type): its line, at once.
  void skipped(const RunSummary& device);

 private:
  struct Device {
    QString label;
    orvane::engine::UpgradeStage stage = orvane::engine::UpgradeStage::Starting;
    qint64 total = 0;  // bytes of the stage's transfer
    ProgressThrottle throttle;
    bool stageFresh = true;
  };
  Device& device(const UpgradeJob& job);
  void printDeviceLine(const UpgradeJob& job, const QString& text);

  BatchOutput::Format format_;
  QJsonObject summaryFields_;
  bool plan_;
  bool verbose_;
  std::unique_ptr<FleetLiveTable> table_;
  QHash<QString, Device> devices_;
  QElapsedTimer clock_;
  QStringList configFiles_;
};
