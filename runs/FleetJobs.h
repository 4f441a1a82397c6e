#pragma once

#include "engine/FirmwareFile.h"
#include "runs/FirmwareStore.h"
#include "runs/GlobalSelection.h"
#include "runs/RunSettings.h"
#include "runs/UpgradeJob.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// The devices of a fleet run, worked out before anything is written to any of them: the
// targets file read and every file it (or the command line) names loaded, the addresses
// asked directly for their identity (ranges and blocks keep only those that answer); or,
// for "discover", the devices one discovery lists whose type the files are for.
class ORVCScanOrvaneDevice;
struct DiscoveryProgress;

// The TARGETS of "--fleet discover": the devices one discovery lists.
inline constexpr char kFleetDiscover[] = "discover";

// What the probe that found a fleet's devices has to say besides the devices. The probe
// keeps one job per address that answered (its first record), never merging addresses by
// MAC; several addresses claiming one MAC are all kept and named here. A limit that cut
// the probe short means devices may be missing: the run then never ends with exit code 0.
struct FleetProbeNotes {
  struct MacConflict {
    QString mac;
    QStringList ips;  // in the order of their addresses
  };
  QList<MacConflict> conflicts;
  quint64 extraRecords = 0;    // records after an address's first one, ignored
  quint64 strayReplies = 0;    // replies from addresses that were not asked, ignored
  QStringList limits;          // one sentence per limit that was hit
  bool limitHit() const { return !limits.isEmpty(); }
  // The lines for standard error and the end of the summary, without the program's prefix:
  // "warning: MAC 00-1A-2B-3C-4D-01 is claimed by 10.77.1.1 and 10.77.1.2 (each is a
  // device of its own here)", "limit: ...", "ignored: ...".
  QStringList lines() const;
};

// Shows one line of a probe's progress; an empty text clears it.
using ProbeStatus = std::function<void(const QString& text)>;

// How the devices of a fleet are found, and how the front end shows it.
struct FleetJobOptions {
  // The targets file (absolute path) or kFleetDiscover.
  QString fleet;
  // An earlier run's --json output or JSON report: its devices to try again (then `fleet`
  // is not read).
  QString retry;
  // The run's settings: the discovery's waits, the I2C buses scanned at a time for
  // "discover" with a .bi2 file (probeJobs), and the release policy the files are checked by.
  RunSettings settings = RunSettings::builtIn();
  // Loads the files; required.
  FirmwareStore* store = nullptr;
  // A refused file of the selection as the front end says it; empty: the refusal's text
  // with the path.
  std::function<QString(const orvane::FirmwareRefusal&, orvane::FirmwareKind, const QString& path)> refusalLine;
  // May be empty.
  ProbeStatus status;
  // Says a file's release state that does not refuse it (an unsigned file without the
  // signature policy: "unsigned file: ..."), once per file. May be empty.
  std::function<void(const QString& line)> notice;
};

struct FleetJobList {
  QList<UpgradeJob> jobs;  // without the run's mode and rules: the fleet sets them
  // The devices a range, block or discovery found whose type no file of the run fits:
  // "skipped", never run. skippedAt[i]: the jobs before skipped[i] in the targets' order.
  QList<RunSummary> skipped;
  QList<int> skippedAt;
  void skip(const RunSummary& device) {
    skipped.append(device);
    skippedAt.append(int(jobs.size()));
  }
  // The jobs' results (in the order of the jobs) with the skipped devices, in the order
  // of the targets.
  QList<RunSummary> withSkipped(const QList<RunSummary>& results) const;
  FleetProbeNotes notes;   // MAC conflicts, ignored replies and limits of the probe
  // Empty when the run can go on; otherwise the line for standard error (without the
  // program's prefix) and the exit code that ends the run.
  QString error;
  int exitCode = 0;
  bool ok() const { return error.isEmpty(); }
};

FleetJobList buildFleetJobs(const GlobalSelection& selection, const FleetJobOptions& options);

// The notes of a discovery keyed by address: MACs claimed by several of the addresses
// listed, the records and replies it ignored, the limits it hit.
FleetProbeNotes fleetProbeNotes(const ORVCScanOrvaneDevice& scan);

// A discovery by address's progress as a status line: "Asking addresses: 10 of 254 asked,
// 3 answered".
QString probeProgressText(const DiscoveryProgress& progress);

// Shows the progress of the scan's discoveries by address through `status`.
void showProbeProgress(ORVCScanOrvaneDevice& scan, const ProbeStatus& status);
