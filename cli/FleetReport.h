#pragma once

#include "runs/FleetJobs.h"
#include "runs/FleetReportFile.h"
#include "runs/RunReport.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

// What a fleet run prints about its devices and at its end. Pure functions of the
// devices' run summaries (runs/RunReport.h), so the window, the terminal and scripts
// read the same facts.

// How a device is named on every line: "10.77.1.3 Gateway roof", or the address alone
// when the device's name is not known (empty or blank). The name comes from the network:
// its control characters show as '?' and the spaces around it are dropped.
QString fleetDeviceLabel(const RunSummary& device);

// One line of a device's progress or outcome: "10.77.1.3 Gateway roof: <text>"; control
// characters of the text show as '?' as well.
QString fleetDeviceLine(const RunSummary& device, const QString& text);

// How a finished device reads on its line: "upgraded 3.10 → 3.11 (18.4 s)", "already at
// 3.11: skipped (0.3 s)", "failed: <reason> (2.0 s)".
QString deviceOutcomeText(const RunSummary& device);

// What the run did to a device's version: "3.10 → 3.11"; "3.11" alone when it did not
// change it; "3.10 → ?" when activated but not read again; "-" when never read.
QString deviceVersionsText(const RunSummary& device);
// The one line that ends a single device's run: "10.77.1.1 Gateway hall: 3.10 → 3.11
// (upgraded)", "10.77.1.1: version not read (unreachable)".
QString deviceEndLine(const RunSummary& device);

// The end line: "7 upgraded, 2 already current, 1 unreachable, 0 failed (of 10) in 41 s".
// The four counts always appear; other outcomes follow "failed" when there are any, in this
// order: incompatible, unconfirmed, file refused, refused, cancelled, checked (then upgraded
// and already current of a plan, match, mismatch). A plan (every device's mode "check")
// starts with "3 checked" in place of "upgraded" and "already current":
// "3 checked, 1 unreachable, 0 failed (of 4) in 2.5 s". The time: one decimal below 10 s ("in 2.5 s"), else whole seconds
// rounded ("in 41 s"). A run that was stopped (Ctrl-C) ends with "; the run was stopped",
// whatever its exit code says first.
// A run that a rollout limit stopped ends with "; " and `stopText` (fleetStopText).
QString fleetSummaryLine(const QList<RunSummary>& devices, double seconds, bool stopped = false,
                         const QString& stopText = QString());

// Which limit stopped a fleet run, for its summary line: "stopped by --canary: the canary
// 10.77.1.1 ended failed", "stopped by --max-failures: 2 failed devices reached the failure
// limit of 2"; "the run was stopped" for a stop request; empty for None.
QString fleetStopText(FleetStopReason reason, const QString& detail);

// The end table, one line per device in the order given, with a header line: address,
// name, type, from → to, result, seconds, reason; columns aligned for a terminal by their
// width on it, the reason last so that a long one is never cut. "-" where a value is not
// known; the versions "3.10 → 3.11", or "3.11" alone when the run did not change it
// ("3.10 → ?" when activated but not read again). Names and reasons show control
// characters as '?' (a reason's line breaks and tabs as spaces). No line ends in spaces.
QStringList fleetSummaryTable(const QList<RunSummary>& devices);

// What a fleet run with --check would do to one device, after the device was read:
// "would upgrade 3.10 → 3.11", "already at 3.11: skip", "downgrade 3.13 → 3.12: refused
// (--allow-downgrade to flash it)", "incompatible: ...", "unreachable: ...".
QString fleetPlanText(const RunSummary& checked, bool force, bool allowDowngrade);

// The live table a fleet run keeps at the bottom of a terminal: one line per running
// device (label, stage, percentage) and "n of m done". Lines printed through it appear
// above the table; the table is redrawn at most every 100 ms or when a device starts or ends.
// It is never taller than the terminal less one row (the devices that do not fit are
// counted in "+N more running") and its lines are cut to the terminal's width less one
// column. Each redraw is one write. When standard output is not a terminal, the table is
// never drawn and printLine prints plain lines.
class FleetLiveTable {
 public:
  static constexpr qint64 kRedrawIntervalMs = 100;

  // On standard output, when it is a terminal.
  explicit FleetLiveTable(int total);
  // On `out`, always as a terminal: `clockMs` gives a monotonic time in milliseconds,
  // `size` the terminal's columns and rows (asked at every redraw).
  FleetLiveTable(int total, FILE* out, std::function<qint64()> clockMs, std::function<QSize()> size);
  ~FleetLiveTable();  // leaves the terminal with the table erased
  FleetLiveTable(const FleetLiveTable&) = delete;
  FleetLiveTable& operator=(const FleetLiveTable&) = delete;

  void deviceStarted(const QString& ip, const QString& label);
  void deviceStage(const QString& ip, const QString& stage);
  void deviceProgress(const QString& ip, int percent);
  void deviceEnded(const QString& ip);
  // A line above the table (a device's message, a warning).
  void printLine(const QString& line);
  // Draws a change left waiting by a report that came too soon after the last redraw;
  // for a caller that ticks while no report comes.
  void refresh();
  // Erases the table before the summary is printed; it comes back with the next device
  // report, and printLine prints plain lines until then.
  void clear();

 private:
  struct Private;
  Private* d;
};
