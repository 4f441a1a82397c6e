/*
 * Turns the run's enums into the words used in reports and back, and maps the engine's results and
 * comparisons into the run's own vocabulary. One table pairs each RunResult with its word and exit
 * code; toString, runResultFromString and exitCodeFor all read that table, so the three cannot
 * drift apart. The other enums use switches, each with a fallback return after the switch for a
 * value outside its enumerators.
 */
#include "runs/RunTypes.h"

#include "runs/ExitCodes.h"

using orvane::engine::SetComparison;
using orvane::engine::UpgradeResult;

QString toString(RunMode mode) {
  switch (mode) {
    case RunMode::Upgrade: return QStringLiteral("upgrade");
    case RunMode::Check: return QStringLiteral("check");
    case RunMode::Verify: return QStringLiteral("verify");
  }
  // Reached only by a value outside the enumerators.
  return QStringLiteral("upgrade");
}

namespace {

struct ResultWord {
  RunResult result;
  const char* word;
  int exitCode;
};

// Entry order matters: wordOf's fallback takes index 5, which must stay Failed.
constexpr ResultWord kResults[] = {
    {RunResult::Upgraded, "upgraded", kExitDone},
    {RunResult::Current, "current", kExitDone},
    {RunResult::Checked, "checked", kExitDone},
    {RunResult::Match, "match", kExitDone},
    {RunResult::Mismatch, "mismatch", kExitUnconfirmed},
    {RunResult::Failed, "failed", kExitFailed},
    {RunResult::Refused, "refused", kExitRefused},
    {RunResult::Unreachable, "unreachable", kExitUnreachable},
    {RunResult::Incompatible, "incompatible", kExitIncompatible},
    {RunResult::FileRefused, "file-refused", kExitFileRefused},
    {RunResult::Unconfirmed, "unconfirmed", kExitUnconfirmed},
    {RunResult::Cancelled, "cancelled", kExitInterrupted},
    {RunResult::Busy, "busy", kExitFailed},
    // A fleet's exit code is that of the device that stopped the run (fleetExitCode).
    {RunResult::NotStarted, "not-started", kExitFailed},
    {RunResult::Skipped, "skipped", kExitDone},
};

// Linear search over the table; the first entry with a matching result wins.
const ResultWord& wordOf(RunResult result) {
  for (const ResultWord& w : kResults)
    if (w.result == result) return w;
  // A result not in the table reads as "failed" with kExitFailed.
  return kResults[5];  // failed
}

}  // namespace

QString toString(RunResult result) { return QString::fromLatin1(wordOf(result).word); }

// Exact, case-sensitive match: "Failed" gives nullopt.
std::optional<RunResult> runResultFromString(const QString& text) {
  for (const ResultWord& w : kResults)
    if (text == QLatin1String(w.word)) return w.result;
  return std::nullopt;
}

int exitCodeFor(RunResult result) { return wordOf(result).exitCode; }

// Mismatch and Skipped are not successes here, though Skipped exits with kExitDone.
bool succeeded(RunResult result) {
  return result == RunResult::Upgraded || result == RunResult::Current || result == RunResult::Checked ||
         result == RunResult::Match;
}

// Only these two count; every other result, Cancelled and NotStarted included, leaves the failure
// limit alone.
bool countsAsRolloutFailure(RunResult result) {
  return result == RunResult::Failed || result == RunResult::Unconfirmed;
}

QString toString(FleetStopReason reason) {
  switch (reason) {
    case FleetStopReason::StopRequested: return QStringLiteral("stop-requested");
    case FleetStopReason::Canary: return QStringLiteral("canary");
    case FleetStopReason::MaxFailures: return QStringLiteral("max-failures");
    // None breaks out of the switch to the empty text.
    case FleetStopReason::None: break;
  }
  return {};
}

QString toString(DeviceRelation relation) {
  switch (relation) {
    case DeviceRelation::Upgrade: return QStringLiteral("upgrade");
    case DeviceRelation::Same: return QStringLiteral("same");
    case DeviceRelation::Downgrade: return QStringLiteral("downgrade");
    case DeviceRelation::Incompatible: return QStringLiteral("incompatible");
    case DeviceRelation::NotChecked: break;
  }
  return {};
}

// The words come from the engine's own stageName.
QString toString(orvane::engine::UpgradeStage stage) { return QString::fromLatin1(orvane::engine::stageName(stage)); }

QString toString(orvane::FirmwareKind kind) {
  switch (kind) {
    case orvane::FirmwareKind::Bin: return QStringLiteral("bin");
    case orvane::FirmwareKind::Web: return QStringLiteral("web");
    case orvane::FirmwareKind::Bi2: return QStringLiteral("bi2");
  }
  // A value outside the enumerators reads as "bin".
  return QStringLiteral("bin");
}

RunResult runResultOf(UpgradeResult result) {
  switch (result) {
    case UpgradeResult::Upgraded: return RunResult::Upgraded;
    case UpgradeResult::Current: return RunResult::Current;
    case UpgradeResult::Checked: return RunResult::Checked;
    case UpgradeResult::Unreachable: return RunResult::Unreachable;
    case UpgradeResult::Incompatible: return RunResult::Incompatible;
    case UpgradeResult::Unconfirmed: return RunResult::Unconfirmed;
    // Running falls through with Failed to the return after the switch.
    case UpgradeResult::Running:
    case UpgradeResult::Failed: break;
  }
  return RunResult::Failed;
}

DeviceRelation relationOf(SetComparison::Relation relation) {
  switch (relation) {
    case SetComparison::Upgrade: return DeviceRelation::Upgrade;
    case SetComparison::Same: return DeviceRelation::Same;
    case SetComparison::Downgrade: return DeviceRelation::Downgrade;
    case SetComparison::Incompatible: return DeviceRelation::Incompatible;
    case SetComparison::NotChecked: break;
  }
  // NotChecked and any value outside the enumerators map to NotChecked.
  return DeviceRelation::NotChecked;
}
