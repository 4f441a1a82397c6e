#pragma once

#include "engine/IpPacket.h"
#include "engine/UpgradeReport.h"
#include "runs/RunTypes.h"
#include "runs/SignatureVerifier.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <optional>

// What a run from the command line reports to scripts: the JSON events on standard output
// (stage, progress, message, result) and the record it leaves in the upgrade history.
// Everything here but printJsonLine is a pure function of its arguments.

// One file of the run.
struct RunFile {
  orvane::FirmwareKind kind = orvane::FirmwareKind::Bin;
  QString name;  // the file name alone
  QString path;  // as it was opened
  qint64 size = 0;
  QString sha256;  // lower-case hex; empty until hashRunFile()
  QByteArray content;  // the bytes still to be hashed (shared, not copied); empty once hashed
  // What the release checks found, when the run checked it (signatureJson).
  std::optional<FileSignature> signature;
};
// A file's record with its digest.
RunFile runFile(orvane::FirmwareKind kind, const QString& path, const QByteArray& content);
// The same without the digest yet: hashing a large file costs more than the rest of the
// program's start, so a run that starts at once hashes its files at its end.
RunFile unhashedRunFile(orvane::FirmwareKind kind, const QString& path, const QByteArray& content);
void hashRunFile(RunFile& file);

// A file's release checks as the file events, the result and the history show them:
// {"state": "signed", "keyId", "comment", "product", "channel", "sequence"} for a signed
// file; {"state": "unsigned" or "invalid", "check", "keyId" (null when unread), "reason"}
// otherwise.
QJsonObject signatureJson(const FileSignature& signature);

// One device of the run: the network device, or the I2C device behind it.
struct DeviceFacts {
  bool read = false;  // its type and version were read
  qint32 type = 0;
  orvane::proto::PackedVersion from = 0, to = 0, hardware = orvane::proto::kNoVersion;
  bool toKnown = false;  // `to` was read after flashing (or equals from when nothing was flashed)
  // The identification of its file; both 0 when the run had no file for it.
  qint32 fileType = 0;
  orvane::proto::PackedVersion fileVersion = 0;
  DeviceRelation relation = DeviceRelation::NotChecked;
  QString reason;    // "incompatible": why the checks refuse the file
};

struct RunSummary {
  RunMode mode = RunMode::Upgrade;
  // The configuration files the run read, in the JSON end of a run of one device ("configFiles");
  // unset for a fleet's devices, whose summary says it once.
  std::optional<QStringList> configFiles;
  QString ip, mac, name;  // mac and name empty when unknown
  int i2cAddress = -1;    // -1: no I2C device in the run
  RunResult result = RunResult::Failed;
  int exitCode = 0;       // exitCodeFor(result), unless a run decides otherwise
  QString reason;  // empty on success
  orvane::engine::UpgradeStage stage = orvane::engine::UpgradeStage::Starting;  // where it ended (Done on success)
  bool written = false, activated = false;
  bool i2cNoAnswer = false;  // ended because nothing answered at the I2C address
  // Ended because the device's lock could not be used at all: the reason says the repair,
  // and a retry fails the same way until it is made.
  bool lockUnusable = false;
  DeviceFacts network, i2c;
  // The network device's firmware type as read at the start, also in a run without a
  // file for it (0: not read): whether it is a gateway at all.
  qint32 networkType = 0;
  QList<RunFile> files;
  double seconds = 0;
  QDateTime started;  // UTC
  // A fleet device that never started because the run stopped starting devices: why
  // (None for every device that ran).
  FleetStopReason stopReason = FleetStopReason::None;
  int attempt = 1;  // a fleet device's attempt (UpgradeJob::attempt)
};

// The summary's result, with its exit code and reason.
void setResult(RunSummary& summary, RunResult result, const QString& reason = QString());

// {"number": v, "text": "3.11"}; null for kNoVersion.
QJsonValue versionJson(orvane::proto::PackedVersion version);
// {"number": t, "text": "18.3"}: a firmware type reads like a version.
QJsonValue typeJson(qint32 type);

// The device that "from" and "to" of a run speak of: the network device when it was read,
// else the I2C device of the run.
const DeviceFacts& reportedDevice(const RunSummary& summary);
// A device's type, its version before and after the run as JSON: null when not read (the
// type and "from") or not read after flashing ("to").
QJsonValue deviceTypeJson(const DeviceFacts& device);
QJsonValue deviceFromJson(const DeviceFacts& device);
QJsonValue deviceToJson(const DeviceFacts& device);
// The files of a run as the result event and the history list them: each "kind",
// "name", "path", "size", "sha256".
QJsonArray runFilesJson(const QList<RunFile>& files);
// A time as the events and the history write it: ISO 8601 in UTC, whole seconds.
QString utcTimeText(const QDateTime& time);

// How a device compares with its file, as a person reads it: "3.10 → 3.11",
// "already at 3.11", "downgrade 3.13 → 3.12", "incompatible: file is for type 18.4,
// device is 18.3", "incompatible: <reason>". For a device whose relation was checked.
QString relationText(const DeviceFacts& device);

// A device's version after an upgrade as the window's version label and the batch run's
// "Device version:" line show it: "3.11 / 2.1" (firmware / hardware), "3.11 / NA" without a
// hardware version.
QString upgradedVersionText(orvane::proto::PackedVersion firmware, orvane::proto::PackedVersion hardware);

// The events of a run, one JSON object per line.
QJsonObject stageEvent(orvane::engine::UpgradeStage stage, double seconds);
// bytes and total are 0 when the progress is not that of a transfer.
QJsonObject progressEvent(orvane::engine::UpgradeStage stage, int percent, qint64 bytes, qint64 total);
QJsonObject messageEvent(const QString& text);
// The last event: the outcome, both devices ("network"/"i2c", null when not in the
// run), "from"/"to" of the network device when it was read (else of the I2C device), the
// files, the duration, the start (ISO 8601, UTC) and the program's version.
QJsonObject resultEvent(const RunSummary& summary);
// The run's line in the upgrade history: the device's type and versions at the top level
// (as "from"/"to" of the result event), the I2C device's in "i2c"; "stopReason" for a
// fleet device that never started because the run stopped.
QJsonObject historyRecord(const RunSummary& summary);

// The line a run puts in the history just before it sends an activation: the run's record
// as far as it goes (the device, the versions read, the files with their digests), with
// "record": "activating", "result": "activating", "target" ("bin" for the network device,
// "bi2" for the I2C device) and "version", the file's version about to be activated; no
// "exitCode" and no "reason". The run's own line follows when it ends. A device whose last
// line is still an activating one was left between activation and its end (the process
// was killed, or aborted at once): it must be checked.
QJsonObject activatingRecord(const RunSummary& soFar, orvane::engine::ActivationTarget target);
// True for a line of activatingRecord; every other line is the end of a run.
bool isActivatingRecord(const QJsonObject& record);
// The records as a reader shows them: an activating line is left out when a later line of
// the same device (its "ip" and "i2cAddress") follows it, since that line tells how the run
// (or a later one) went; the others are kept, in their order.
QList<QJsonObject> withoutSupersededActivations(const QList<QJsonObject>& records);
// How a reader names an activating line that nothing superseded.
inline constexpr char kInterruptedAfterActivation[] = "interrupted after activation: check with --verify";

// `object` as compact JSON, every text in it valid Unicode: a file name that is not valid
// UTF-8 has its bytes written as \xHH (orvane::fileNameText).
QByteArray compactJson(const QJsonObject& object);

// Writes compactJson(object) and '\n' to standard output and flushes it. When standard
// output cannot be written (a full disk, the file size limit, a reader that went away),
// standard error says so once; the run goes on.
void printJsonLine(const QJsonObject& object);

// After another writer's write to standard output: when it failed, says so once on standard
// error, as printJsonLine does. With SIGPIPE ignored (cli/StopSignals.h) a write to a pipe
// whose reader went away fails with EPIPE instead of ending the process.
void noteIfOutputCut();

// Writes one line on standard error, prefixed with the program's name, control characters
// shown as '?' (printableText).
void printProgramError(const QString& text);

// Writes one line on standard output, control characters shown as '?' (printableText),
// and flushes it; a failure is said as printJsonLine's is.
void printOutputLine(const QString& line);

// Keeps progress events few enough for a script to read: the first report of a stage and
// the end of a transfer (100%) always pass; otherwise at most maxPerSecond, and only when
// the percentage changed.
class ProgressThrottle {
 public:
  explicit ProgressThrottle(int maxPerSecond = 4);
  bool shouldEmit(qint64 nowMs, int percent, bool stageChanged);

 private:
  qint64 intervalMs_;
  bool emitted_ = false;
  qint64 lastMs_ = 0;
  int lastPercent_ = -1;
};
