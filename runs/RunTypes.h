#pragma once

#include "engine/FirmwareFile.h"
#include "engine/UpgradeReport.h"

#include <QString>
#include <optional>

// The names a run is reported with. Each has one toString, used for every text, JSON field
// and history line; scripts read these words, so they only ever grow. Results are compared
// as values, never as text.

// What a run does with the device.
enum class RunMode {
  Upgrade,  // write, activate and confirm
  Check,    // read and compare, write nothing
  Verify,   // does the device run its file's type and version?
};

// How a run ended.
enum class RunResult {
  Upgraded,      // everything selected was written and confirmed
  Current,       // every device already ran its file's version; nothing written
  Checked,       // a check: the comparisons are known; nothing written
  Match,         // a verification: the device runs its files
  Mismatch,      // a verification: it does not
  Failed,        // any failure not named below
  Refused,       // the command line was refused
  Unreachable,   // no echo, or no connection/answer before anything was written
  Incompatible,  // type, minimum firmware, hardware bounds, or a refused downgrade
  FileRefused,   // a named file was refused before anything was sent
  Unconfirmed,   // activated, but the device did not answer before the restart deadline
  Cancelled,     // stopped (Ctrl-C) before anything was activated, or never started
  Busy,          // another process was upgrading the device; nothing written
  NotStarted,    // a fleet's rollout limit stopped the run before this device started
  Skipped,       // found in a range, block or discovery, but no file of the run fits its type
};
inline constexpr int kRunResultCount = int(RunResult::Skipped) + 1;

// Why a fleet run stopped starting devices before every device had its turn.
enum class FleetStopReason {
  None,           // every device had its turn
  StopRequested,  // the operator stopped it (Ctrl-C, a stop signal, the window's Stop)
  Canary,         // a canary device did not end upgraded or current
  MaxFailures,    // the failure limit was reached
};

// How a device compares with its file, once its versions were read.
enum class DeviceRelation {
  NotChecked,    // no file for it, or the run ended before the device answered
  Upgrade,       // the file is newer
  Same,          // the device already runs the file's version
  Downgrade,     // the file is older, within what the checks accept
  Incompatible,  // the checks refuse the file for this device
};

// "upgrade", "check", "verify".
QString toString(RunMode mode);
// "upgraded", "current", "checked", "match", "mismatch", "failed", "refused", "unreachable",
// "incompatible", "file-refused", "unconfirmed", "cancelled", "busy", "not-started",
// "skipped".
QString toString(RunResult result);
// "stop-requested", "canary", "max-failures"; empty for None.
QString toString(FleetStopReason reason);
// "upgrade", "same", "downgrade", "incompatible"; empty for NotChecked.
QString toString(DeviceRelation relation);
// The stage names of orvane::engine::stageName.
QString toString(orvane::engine::UpgradeStage stage);
// "bin", "web", "bi2".
QString toString(orvane::FirmwareKind kind);

// The word back to its value (a history line, a report of an earlier run); nullopt for a
// word this program does not know.
std::optional<RunResult> runResultFromString(const QString& text);

// The engine's end of a run in the run's own vocabulary (Running counts as Failed).
RunResult runResultOf(orvane::engine::UpgradeResult result);
DeviceRelation relationOf(orvane::engine::SetComparison::Relation relation);

// Upgraded, Current, Checked and Match: the run did what was asked.
bool succeeded(RunResult result);

// What a fleet's failure limit counts: a device that ended failed or unconfirmed (the
// image was sent, or the device went wrong on the way). Unreachable, incompatible, busy
// and the like are left alone by the run and do not count.
bool countsAsRolloutFailure(RunResult result);

// The process exit code of a result (runs/ExitCodes.h).
int exitCodeFor(RunResult result);
