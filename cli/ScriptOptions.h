#pragma once

#include "engine/FirmwareFile.h"
#include "runs/FleetJobs.h"
#include "runs/Configuration.h"
#include "runs/RolloutPolicy.h"

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// The command line's options for scripts, beside the global selection: what a batch run,
// a check or a verification does and how it reports.
struct ScriptOptions {
  bool json = false;         // --json: one JSON object per line on standard output
  bool showConfig = false;   // --show-config: print the run's settings and their origins, run nothing
  bool check = false;        // --check: read and compare, write nothing
  bool verify = false;       // --verify: does the device run the file's type and version?
  // The safety of an upgrade, batch or fleet: --skip-current / --force and --no-downgrade /
  // --allow-downgrade, over the configuration files, over the defaults of the run (a batch
  // run flashes a device already current and accepts a downgrade; a fleet run does neither).
  bool skipCurrent = false;  // leave a device that already runs the file's version
  bool noDowngrade = false;  // refuse a file older than what the device runs
  int restartTimeoutS = 60;  // --restart-timeout: seconds a flashed device has to answer again
  bool history = false;      // --history: list the past runs
  QString since;             // --since: the date text given, unchecked; empty: no limit
  // --fleet TARGETS: the targets file (absolute path) or kFleetDiscover; empty: no fleet run.
  QString fleet;
  int jobs = kFleetJobsDefault; // --jobs: devices of a fleet run at a time (1..64)
  int probeJobs = kFleetJobsDefault;  // --probe-jobs: I2C buses a fleet's discovery scans at a time
  // The configuration keys the command line set, each with the option that set it
  // ("jobs" -> "--jobs"): where those values of the run's settings came from.
  QMap<QString, QString> keysGiven;
  RolloutPolicy rollout;     // --canary, --waves, --max-failures
  // --retry FILE (absolute path): a fleet over the devices an earlier run's JSON (its
  // --json output or a JSON --report) lists as failed, unconfirmed, cancelled or not started.
  QString retry;
  // --mqtt-broker HOST[:PORT] as given (checked), empty when not given; --no-publish.
  QString mqttBroker;
  bool noPublish = false;
  QString report;            // --report FILE (absolute path, .csv or .json): the summary written to a file
  QString metricsFile;       // --metrics-file FILE (absolute path): the Prometheus metrics file
  QString site;              // --site NAME (checked): the site's name in the metrics and reports
  bool verbose = false;      // --verbose: a fleet in a pipe prints every device's lines, not one at its end
  // --history filters and form: --device (address, MAC or name), --result (a result word), --csv.
  QString historyDevice, historyResult;
  bool csv = false;
  // A fleet run: --fleet or --retry.
  bool fleetRun() const { return !fleet.isEmpty() || !retry.isEmpty(); }
  // The release policy (runs/ReleaseVerification.h): --require-signature over the
  // configuration's "require-signature"; --manifest FILE; --trusted-keys DIR over the
  // configuration's "trusted-keys" (empty: the trust store's own folders).
  bool requireSignature = false;
  QString manifest, trustedKeys;
  QString makeManifest;  // --make-manifest DIR: write DIR/release.json; empty: not asked
  // With --make-manifest: --product, --channel (both required), --notes (nullopt: the
  // earlier manifest's) and --expires (invalid: the default lifetime).
  QString manifestProduct, manifestChannel;
  std::optional<QString> manifestNotes;
  QDateTime manifestExpires;
  // The paths tried for each relative file value, in the order they were tried; empty for
  // an absolute value or no file. The refusal of a missing file names them.
  QStringList binTried, bi2Tried, webTried;

  // The paths tried for a file of this kind, or `path` itself when it was not looked for.
  QStringList pathsTried(orvane::FirmwareKind kind, const QString& path) const {
    const QStringList& tried = kind == orvane::FirmwareKind::Bin   ? binTried
                               : kind == orvane::FirmwareKind::Bi2 ? bi2Tried
                                                                   : webTried;
    return tried.isEmpty() ? QStringList{path} : tried;
  }
  // A file's refusal as the terminal shows it: the reason, which check failed, the option
  // a file of another kind goes with, and every path tried.
  QString refusalLine(const orvane::FirmwareRefusal& refusal, orvane::FirmwareKind kind, const QString& path) const;
};
