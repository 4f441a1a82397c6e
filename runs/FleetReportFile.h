#pragma once

#include "runs/FleetJobs.h"
#include "runs/RunReport.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// The files a fleet run hands over and takes back, for every front end: the report of a
// run (CSV, or the JSON summary object) and the list of devices to try again, read from an
// earlier run's --json output or JSON report.

// One CSV field (RFC 4180): quoted when it holds a comma, a quote, a line break or
// leading or trailing blanks, with its quotes doubled. A text that a spreadsheet would
// take for a formula (starting with =, +, -, @, a tab or a carriage return) gets a
// leading apostrophe, since names and reasons come from the devices.
QString csvField(const QString& text);

// The CSV report: the heading "address,name,MAC,type,before,after,result,reason,seconds,
// attempt", then one line per device in the order given; lines end with CR LF, values
// not known are empty.
QByteArray fleetReportCsv(const QList<RunSummary>& devices);

// Writes the report to `path`: CSV when the name ends in .csv, else `summary` (the fleet's
// summary object) as indented JSON. The file appears whole or not at all (written
// beside it, then renamed). Returns an empty text, or why it could not be written.
QString writeFleetReport(const QString& path, const QList<RunSummary>& devices, const QJsonObject& summary);

// Whether the report can be written at all (its folder exists and can be written):
// an empty text, or why not. Asked before any device is touched.
QString reportPathProblem(const QString& path);

// A device of an earlier run to try again.
struct RetryDevice {
  QString ip, name, mac;
  int i2cAddress = -1;
  QString bin, web, bi2;  // the files it had (paths), empty when none
  int attempt = 1;        // the earlier run's attempt
  RunResult result = RunResult::Failed;
};

struct RetryList {
  QList<RetryDevice> devices;  // the ones to try again, in the earlier run's order
  int listed = 0;              // devices the earlier run listed
  QString error;               // empty when the file read
  bool ok() const { return error.isEmpty(); }
};

// The results that --retry tries again: failed, unconfirmed, cancelled and not-started.
bool retriedResult(RunResult result);

// The devices to try again in the bytes of an earlier run's --json output (the summary
// line; the files of each device from its result line where the summary has none) or
// JSON report; `path` names the file in an error. Anything else (not JSON, no summary,
// a device without a valid address, an unknown result, an address listed twice) is an
// error that says what and where.
RetryList retryDevicesFrom(const QByteArray& bytes, const QString& path);
// The same from the file at `path`, read with a bound.
RetryList readRetryFile(const QString& path);

// The exit code of the whole run: 0 when every device ended upgraded or already current
// (or checked, for a plan), otherwise the code of the worst outcome: unconfirmed (6) before
// failed (1) before cancelled (130) before unreachable (3) before incompatible (4) before
// file refused (5) before refused (2). A probe that hit a limit (devices may be missing) counts
// as a device that was unreachable (3): such a run is never done. Devices a rollout limit
// left out ("not-started") take the code of the device that stopped the run; alone, 1.
// A device skipped for its type counts as done.
int fleetExitCode(const QList<RunSummary>& devices, bool limitHit = false);

// One device's entry of "results" in the summary below (also what a device's end publishes).
QJsonObject fleetDeviceJson(const RunSummary& device);

// The last JSON line of a fleet run:
// {"event":"summary","mode":"upgrade"|"check","devices":N,"counts":{"upgraded":7,...},
//  "exitCode":E,"stopped":false,"seconds":S,"started":ISO,"results":[{"ip","name","mac","type","from","to",
//  "result","reason","seconds"},...],"program":VERSION}
// "stopped" is true when the run was stopped (Ctrl-C, SIGTERM), also where the exit code
// names a worse outcome than the stop (a failed device: 1).
// "counts" has every result that occurred; "started" is written as the result event
// writes it (utcTimeText); "type", "from" and "to" are those of the result event (null
// when not known); "name" and "mac" are null when not known. With the probe's notes:
// "limitHit" (true when a limit cut the probe short), "macConflicts" ([{"mac","ips"}]) and
// "warnings" (the notes' lines), always present.
// Each result also has "i2cAddress" (null without one), "files" (as in the result event)
// and "attempt"; the summary has "stopReason": null, or the word of the FleetStopReason
// that stopped starting devices ("canary", "max-failures", "stop-requested").
QJsonObject fleetSummaryEvent(const QList<RunSummary>& devices, RunMode mode, double seconds,
                              const QDateTime& started, bool stopped = false, const FleetProbeNotes& notes = {},
                              FleetStopReason stopReason = FleetStopReason::None);
