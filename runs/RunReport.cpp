/*
 * Builds what a command-line run reports. This covers the JSON events (stage, progress, message,
 * result), the history record and the activating record, along with the file, device and version
 * fragments they share. Each text is made valid Unicode before compactJson serialises it. The
 * writers to standard output report a failed write once on standard error instead of stopping the
 * run. withoutSupersededActivations filters history records for a reader, and ProgressThrottle
 * thins progress events.
 */
#include "runs/RunReport.h"

#include "runs/ExitCodes.h"
#include "common/FileNames.h"
#include "common/Utilsfunctions.h"
#include "common/Version.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

using orvane::proto::kNoVersion;
using orvane::proto::PackedVersion;

namespace {

// An empty text becomes JSON null rather than "".
QJsonValue textOrNull(const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

QJsonValue numberText(qint32 number) {
  return QJsonObject{{QStringLiteral("number"), number}, {QStringLiteral("text"), orvane::proto::versionText(number)}};
}

// Whether the run had anything to say about the device: it was read, or had a file.
bool isKnown(const DeviceFacts& d) { return d.read || d.fileType != 0 || d.fileVersion != 0 || d.relation != DeviceRelation::NotChecked; }

QJsonObject deviceJson(const DeviceFacts& d) {
  // A device has a file when either its file type or its file version is nonzero.
  const bool hasFile = d.fileType != 0 || d.fileVersion != 0;
  // The hardware version is only reported for a device that was read.
  return QJsonObject{
      {QStringLiteral("type"), deviceTypeJson(d)},
      {QStringLiteral("from"), deviceFromJson(d)},
      {QStringLiteral("to"), deviceToJson(d)},
      {QStringLiteral("hardware"), d.read ? versionJson(d.hardware) : QJsonValue()},
      {QStringLiteral("fileType"), hasFile ? typeJson(d.fileType) : QJsonValue()},
      {QStringLiteral("fileVersion"), hasFile ? versionJson(d.fileVersion) : QJsonValue()},
      {QStringLiteral("relation"), textOrNull(toString(d.relation))},
  };
}

QJsonValue networkJson(const RunSummary& s) {
  // The network device is null when the run neither read it nor had a file or relation for it.
  return isKnown(s.network) ? QJsonValue(deviceJson(s.network)) : QJsonValue();
}

QJsonValue i2cJson(const RunSummary& s) {
  // The I2C object appears whenever the run names an address, even if the device was never read,
  // and the address is added to it.
  if (s.i2cAddress < 0) return QJsonValue();
  QJsonObject o = deviceJson(s.i2c);
  o.insert(QStringLiteral("address"), s.i2cAddress);
  return o;
}

}  // namespace

QJsonArray runFilesJson(const QList<RunFile>& files) {
  QJsonArray array;
  for (const RunFile& f : files) {
    QJsonObject file{{QStringLiteral("kind"), toString(f.kind)},
                     {QStringLiteral("name"), f.name},
                     {QStringLiteral("path"), f.path},
                     {QStringLiteral("size"), f.size},
                     {QStringLiteral("sha256"), f.sha256}};
    // The "signature" key is present only for a file whose release checks ran.
    if (f.signature) file.insert(QStringLiteral("signature"), signatureJson(*f.signature));
    array.append(file);
  }
  return array;
}

QJsonObject signatureJson(const FileSignature& s) {
  QJsonObject o{{QStringLiteral("state"), toString(s.state)}};
  // A signed file returns its key and release fields. Any other state gives the failed check, the
  // key id (null when empty) and the reason.
  if (s.isSigned()) {
    o.insert(QStringLiteral("keyId"), s.keyId);
    o.insert(QStringLiteral("comment"), s.comment);
    o.insert(QStringLiteral("product"), s.product);
    o.insert(QStringLiteral("channel"), s.channel);
    o.insert(QStringLiteral("sequence"), s.sequence);
    return o;
  }
  o.insert(QStringLiteral("check"), toString(s.failed));
  o.insert(QStringLiteral("keyId"), textOrNull(s.keyId));
  o.insert(QStringLiteral("reason"), s.reason);
  return o;
}

const DeviceFacts& reportedDevice(const RunSummary& s) {
  // The I2C device is chosen only when the network device was not read and the run has an I2C
  // address. Otherwise it is the network device, read or not.
  return (!s.network.read && s.i2cAddress >= 0) ? s.i2c : s.network;
}

QJsonValue deviceTypeJson(const DeviceFacts& d) { return d.read ? typeJson(d.type) : QJsonValue(); }
QJsonValue deviceFromJson(const DeviceFacts& d) { return d.read ? versionJson(d.from) : QJsonValue(); }
QJsonValue deviceToJson(const DeviceFacts& d) { return d.toKnown ? versionJson(d.to) : QJsonValue(); }

QString utcTimeText(const QDateTime& time) { return time.toUTC().toString(Qt::ISODate); }

QString relationText(const DeviceFacts& d) {
  using orvane::proto::versionText;
  // Upgrade, Same and Downgrade each have their own text. Any other relation falls through to the
  // incompatible texts, where a type mismatch is named before the reason.
  if (d.relation == DeviceRelation::Upgrade) return versionText(d.from) + QStringLiteral(" → ") + versionText(d.fileVersion);
  if (d.relation == DeviceRelation::Same) return QStringLiteral("already at ") + versionText(d.from);
  if (d.relation == DeviceRelation::Downgrade)
    return QStringLiteral("downgrade ") + versionText(d.from) + QStringLiteral(" → ") + versionText(d.fileVersion);
  if (d.type != d.fileType)
    return QStringLiteral("incompatible: file is for type ") + versionText(d.fileType) + QStringLiteral(", device is ") +
           versionText(d.type);
  return QStringLiteral("incompatible: ") + d.reason;
}

QString upgradedVersionText(PackedVersion firmware, PackedVersion hardware) {
  const quint32 fw = quint32(firmware);
  // Without a hardware version, the firmware's upper and lower 16 bits give the numbers. Otherwise
  // each number is the low 8 bits of its half: firmware 0x0003000B and hardware 0x00020001 give
  // "3.11 / 2.1".
  if (hardware <= 0) return QStringLiteral("%1.%2 / NA").arg(fw >> 16).arg(fw & 0xFFFF);
  const quint32 hw = quint32(hardware);
  return QStringLiteral("%1.%2 / %3.%4")
      .arg((fw >> 16) & 0xFF)
      .arg(fw & 0xFF)
      .arg((hw >> 16) & 0xFF)
      .arg(hw & 0xFF);
}

RunFile unhashedRunFile(orvane::FirmwareKind kind, const QString& path, const QByteArray& content) {
  // The size comes from the content and the digest is left empty. The content is held until
  // hashRunFile runs.
  return RunFile{kind, QFileInfo(path).fileName(), path, content.size(), QString(), content, std::nullopt};
}

void hashRunFile(RunFile& file) {
  // A file already hashed is left alone, so hashRunFile can be called more than once.
  if (!file.sha256.isEmpty()) return;
  file.sha256 = QString::fromLatin1(QCryptographicHash::hash(file.content, QCryptographicHash::Sha256).toHex());
  // The bytes are released once their digest is known.
  file.content = QByteArray();
}

RunFile runFile(orvane::FirmwareKind kind, const QString& path, const QByteArray& content) {
  RunFile file = unhashedRunFile(kind, path, content);
  hashRunFile(file);
  return file;
}

void setResult(RunSummary& summary, RunResult result, const QString& reason) {
  summary.result = result;
  summary.exitCode = exitCodeFor(result);
  summary.reason = reason;
}

// kNoVersion becomes null, while any other value, 0 included, is written as number and text.
QJsonValue versionJson(PackedVersion version) { return version == kNoVersion ? QJsonValue() : numberText(version); }

QJsonValue typeJson(qint32 type) { return numberText(type); }

// Every event carries an "event" key naming its kind.
QJsonObject stageEvent(orvane::engine::UpgradeStage stage, double seconds) {
  return QJsonObject{{QStringLiteral("event"), QStringLiteral("stage")},
                     {QStringLiteral("stage"), toString(stage)},
                     {QStringLiteral("seconds"), seconds}};
}

QJsonObject progressEvent(orvane::engine::UpgradeStage stage, int percent, qint64 bytes, qint64 total) {
  return QJsonObject{{QStringLiteral("event"), QStringLiteral("progress")},
                     {QStringLiteral("stage"), toString(stage)},
                     {QStringLiteral("percent"), percent},
                     {QStringLiteral("bytes"), bytes},
                     {QStringLiteral("total"), total}};
}

QJsonObject messageEvent(const QString& text) {
  return QJsonObject{{QStringLiteral("event"), QStringLiteral("message")}, {QStringLiteral("text"), text}};
}

QJsonObject resultEvent(const RunSummary& s) {
  QJsonObject event{
      {QStringLiteral("event"), QStringLiteral("result")},
      {QStringLiteral("mode"), toString(s.mode)},
      {QStringLiteral("ip"), s.ip},
      {QStringLiteral("mac"), textOrNull(s.mac)},
      {QStringLiteral("name"), textOrNull(s.name)},
      {QStringLiteral("result"), toString(s.result)},
      {QStringLiteral("exitCode"), s.exitCode},
      {QStringLiteral("reason"), s.reason},
      {QStringLiteral("stage"), toString(s.stage)},
      {QStringLiteral("written"), s.written},
      {QStringLiteral("activated"), s.activated},
      {QStringLiteral("from"), deviceFromJson(reportedDevice(s))},
      {QStringLiteral("to"), deviceToJson(reportedDevice(s))},
      {QStringLiteral("network"), networkJson(s)},
      {QStringLiteral("i2c"), i2cJson(s)},
      {QStringLiteral("files"), runFilesJson(s.files)},
      {QStringLiteral("seconds"), s.seconds},
      {QStringLiteral("started"), utcTimeText(s.started)},
      {QStringLiteral("program"), QString::fromLatin1(orvane::kProgramVersion)},
  };
  // "configFiles" is written only when it is set, and "lockUnusable" only when it is true.
  if (s.configFiles) event.insert(QStringLiteral("configFiles"), QJsonArray::fromStringList(*s.configFiles));
  // The device's lock file cannot be used: a retry fails the same way until it is repaired.
  if (s.lockUnusable) event.insert(QStringLiteral("lockUnusable"), true);
  return event;
}

QJsonObject historyRecord(const RunSummary& s) {
  // The top-level device fields follow reportedDevice, so they describe the same device as the
  // result event's "from" and "to".
  const DeviceFacts& d = reportedDevice(s);
  QJsonObject record{
      {QStringLiteral("time"), utcTimeText(s.started)},
      {QStringLiteral("mode"), toString(s.mode)},
      {QStringLiteral("ip"), s.ip},
      {QStringLiteral("mac"), textOrNull(s.mac)},
      {QStringLiteral("name"), textOrNull(s.name)},
      {QStringLiteral("type"), deviceTypeJson(d)},
      {QStringLiteral("from"), deviceFromJson(d)},
      {QStringLiteral("to"), deviceToJson(d)},
      {QStringLiteral("hardware"), d.read ? versionJson(d.hardware) : QJsonValue()},
      {QStringLiteral("i2cAddress"), s.i2cAddress < 0 ? QJsonValue() : QJsonValue(s.i2cAddress)},
      {QStringLiteral("i2c"), i2cJson(s)},
      {QStringLiteral("files"), runFilesJson(s.files)},
      {QStringLiteral("result"), toString(s.result)},
      {QStringLiteral("exitCode"), s.exitCode},
      {QStringLiteral("reason"), s.reason},
      {QStringLiteral("stage"), toString(s.stage)},
      {QStringLiteral("written"), s.written},
      {QStringLiteral("activated"), s.activated},
      {QStringLiteral("seconds"), s.seconds},
      {QStringLiteral("program"), QString::fromLatin1(orvane::kProgramVersion)},
  };
  // "stopReason" is written only for a fleet device that never started.
  if (s.stopReason != FleetStopReason::None) record.insert(QStringLiteral("stopReason"), toString(s.stopReason));
  return record;
}

namespace {
const QString kRecordField = QStringLiteral("record");
const QString kActivating = QStringLiteral("activating");

// The key joins the "ip" and "i2cAddress" fields. A null or missing address counts as -1, matching
// a run without an I2C device.
QString deviceKey(const QJsonObject& record) {
  return record.value(QStringLiteral("ip")).toString() + u'|' +
         QString::number(record.value(QStringLiteral("i2cAddress")).toInt(-1));
}
}  // namespace

QJsonObject activatingRecord(const RunSummary& soFar, orvane::engine::ActivationTarget target) {
  const bool i2c = target == orvane::engine::ActivationTarget::I2c;
  QJsonObject record = historyRecord(soFar);
  // An activating line has no exit code or reason, and its "result" is replaced by "activating".
  record.remove(QStringLiteral("exitCode"));
  record.remove(QStringLiteral("reason"));
  record.insert(kRecordField, kActivating);
  record.insert(QStringLiteral("result"), kActivating);
  record.insert(QStringLiteral("target"), toString(i2c ? orvane::FirmwareKind::Bi2 : orvane::FirmwareKind::Bin));
  // The version is the file version of the device being activated, not that device's current
  // version.
  record.insert(QStringLiteral("version"), versionJson((i2c ? soFar.i2c : soFar.network).fileVersion));
  return record;
}

bool isActivatingRecord(const QJsonObject& record) { return record.value(kRecordField).toString() == kActivating; }

QList<QJsonObject> withoutSupersededActivations(const QList<QJsonObject>& records) {
  QList<QJsonObject> kept;
  QSet<QString> laterDevices;  // devices with a line after the one looked at
  // Records are walked from the end, so laterDevices holds every device seen after the current
  // record. An activating line is dropped when any later line has its key, another activating line
  // included. The reverse then restores the original order. For example, [A activating, B end, A
  // end] becomes [B end, A end].
  for (qsizetype i = records.size() - 1; i >= 0; --i) {
    const QJsonObject& r = records[i];
    const QString key = deviceKey(r);
    if (!isActivatingRecord(r) || !laterDevices.contains(key)) kept.append(r);
    laterDevices.insert(key);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

namespace {

// Every text of `value` as valid Unicode (fileNameText): a name that is not valid UTF-8
// would otherwise be written as a lone surrogate, which strict JSON readers refuse.
QJsonValue withValidTexts(const QJsonValue& value) {
  if (value.isString()) {
    const QString text = value.toString();
    const QString valid = orvane::fileNameText(text);
    // When fileNameText hands back the same shared string, the original value is kept without a
    // copy.
    return valid.isSharedWith(text) ? value : QJsonValue(valid);
  }
  if (value.isArray()) {
    QJsonArray array = value.toArray();
    // Arrays and objects are rebuilt with each element or member converted, at any depth.
    for (qsizetype i = 0; i < array.size(); ++i) array[i] = withValidTexts(array.at(i));
    return array;
  }
  if (value.isObject()) {
    QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) it.value() = withValidTexts(it.value());
    return object;
  }
  return value;
}

// Says once on standard error that standard output lost lines: its reader went away (a
// pipe into `head`: EPIPE, SIGPIPE being ignored), or the file it is can take no more (a
// full disk, the file size limit). The run goes on and its result still goes to the history.
void reportOutputFailure(int error) {
  // The atomic exchange lets only the first caller report, even across threads and across both
  // reporting paths.
  static std::atomic<bool> reported = false;
  if (reported.exchange(true)) return;
  if (error == EPIPE) {
    printProgramError(QStringLiteral("standard output was closed, the output is cut from here on; the run goes on "
                                     "and its result is written to the history (--history)"));
  } else {
    printProgramError(QStringLiteral("standard output could not be written (%1): lines of the output are missing")
                          .arg(qt_error_string(error)));
  }
}

void writeStandardOutput(const QByteArray& bytes) {
  const bool written =
      std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size()) && std::fflush(stdout) == 0;
  if (written) return;
  // errno is read before any other call can change it.
  const int error = errno;
  // Clearing the error lets later lines still be attempted.
  std::clearerr(stdout);
  reportOutputFailure(error);
}

}  // namespace

QByteArray compactJson(const QJsonObject& object) {
  return QJsonDocument(withValidTexts(object).toObject()).toJson(QJsonDocument::Compact);
}

// The newline is added after the compact JSON, so each object takes exactly one line.
void printJsonLine(const QJsonObject& object) { writeStandardOutput(compactJson(object) + '\n'); }

void noteIfOutputCut() {
  // Nothing is said unless standard output's error indicator is set.
  if (!std::ferror(stdout)) return;
  const int error = errno;
  std::clearerr(stdout);
  reportOutputFailure(error);
}

// The interval is 1000 ms divided by the rate: 4 per second gives 250 ms. A rate of 0 or less
// counts as 1 per second.
ProgressThrottle::ProgressThrottle(int maxPerSecond) : intervalMs_(1000 / qMax(1, maxPerSecond)) {}

bool ProgressThrottle::shouldEmit(qint64 nowMs, int percent, bool stageChanged) {
  const bool first = stageChanged || !emitted_;
  // A report passes when it starts a stage, is the first ever, reaches 100%, or changes the
  // percentage after a full interval. With 250 ms, after 40% at 1000 ms, 45% at 1200 ms is held
  // back and 45% at 1260 ms passes.
  const bool pass = first || percent == 100 || (percent != lastPercent_ && nowMs - lastMs_ >= intervalMs_);
  if (!pass) return false;
  emitted_ = true;
  // Only reports that pass move the time and percentage that later reports are measured against.
  lastMs_ = nowMs;
  lastPercent_ = percent;
  return true;
}

void printProgramError(const QString& text) {
  // A reason may quote a device's text: the line stays one line, whatever it holds.
  const QByteArray bytes = QStringLiteral("orvane-upgrader: ").toLocal8Bit() + printableText(text).toLocal8Bit() + '\n';
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
  std::fflush(stderr);
}

// The line goes through writeStandardOutput, so a failed write is reported the same single time.
void printOutputLine(const QString& line) {
  // Texts from a device (an upload's status text, a name) may hold control characters: a
  // line break would forge a line of its own, an escape sequence would drive the terminal.
  writeStandardOutput(printableText(line).toLocal8Bit() + '\n');
}
