#pragma once

#include "runs/GlobalSelection.h"
#include "cli/FleetReport.h"
#include "cli/ScriptOptions.h"
#include "runs/UpgradeJob.h"

#include <QList>
#include <QString>

// The devices of a fleet run, worked out before anything is written to any of them: the
// targets file read and every file it (or the command line) names loaded, the addresses
// asked directly for their identity (ranges and blocks keep only those that answer); or,
// for "discover", the devices one discovery lists whose type the files are for.
class ORVCScanOrvaneDevice;
class StatusLine;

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

FleetJobList buildFleetJobs(const GlobalSelection& selection, const ScriptOptions& options);

// The notes of a discovery keyed by address: MACs claimed by several of the addresses
// listed, the records and replies it ignored, the limits it hit.
FleetProbeNotes fleetProbeNotes(const ORVCScanOrvaneDevice& scan);

// Shows the progress of the scan's discoveries by address on `line`.
void showProbeProgress(ORVCScanOrvaneDevice& scan, StatusLine& line);
