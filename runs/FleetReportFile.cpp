/*
 * Writes a fleet run's results as a CSV or JSON report, reads an earlier run's report or --json
 * output back as the devices to retry, and derives the run's exit code. csvRow with csvField, and
 * fleetDeviceJson, turn each RunSummary into a row or an object. fleetSummaryEvent wraps those
 * objects with counts, notes and fleetExitCode into the summary that writeFleetReport stores.
 * Reading runs summaryOf, then readRetryDevices, then retryDevicesFrom, which keeps the devices
 * whose result retriedResult accepts and drops them all once any entry is garbled.
 */
#include "runs/FleetReportFile.h"

#include "common/AtomicFile.h"
#include "common/FileNames.h"
#include "common/Utilsfunctions.h"
#include "common/Version.h"
#include "engine/IpPacket.h"
#include "runs/ExitCodes.h"

#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>
#include <array>

using orvane::proto::kNoVersion;
using orvane::proto::versionText;

namespace {

// The most an earlier run's file may hold: the --json output of several thousand devices
// with all their events.
constexpr qint64 kMaxRetryFileBytes = qint64(64) << 20;

// The "after" column: empty when unread; with no known target version, "?" if the device was
// activated, otherwise the unchanged "from" version (from 3.10, not activated: "3.10"); an empty
// cell when the target is kNoVersion.
QString afterText(const DeviceFacts& d, bool activated) {
  if (!d.read) return {};
  if (!d.toKnown) return activated ? QStringLiteral("?") : versionText(d.from);
  return d.to == kNoVersion ? QString() : versionText(d.to);
}

// Ten cells in the order of fleetReportCsv's header; seconds carry one decimal (12.345 gives
// "12.3"), and an unread device leaves its type and before cells empty.
QStringList csvRow(const RunSummary& s) {
  const DeviceFacts& d = reportedDevice(s);
  return {csvField(s.ip),
          csvField(printableText(s.name).trimmed()),
          csvField(s.mac),
          d.read ? versionText(d.type) : QString(),
          d.read && d.from != kNoVersion ? versionText(d.from) : QString(),
          afterText(d, s.activated),
          toString(s.result),
          csvField(printableText(s.reason)),
          QString::number(s.seconds, 'f', 1),
          QString::number(s.attempt)};
}

// Every --retry refusal starts "--retry <path>: ".
QString fail(const QString& path, const QString& why) { return QStringLiteral("--retry ") + path + QStringLiteral(": ") + why; }

// The files of a device's entry: {"kind", "path"} objects; false for a garbled list.
bool readFiles(const QJsonValue& value, RetryDevice& device) {
  // An absent or null list is no files, not an error: retryJobs then needs files from the command
  // line.
  if (value.isUndefined() || value.isNull()) return true;
  if (!value.isArray()) return false;
  for (const QJsonValue& v : value.toArray()) {
    const QJsonObject f = v.toObject();
    const QString kind = f.value(QStringLiteral("kind")).toString();
    const QString path = f.value(QStringLiteral("path")).toString();
    // A non-object entry reads as an empty object, so it fails here on its empty path.
    if (path.isEmpty() || path.contains(QChar(0))) return false;
    QString* slot = kind == QLatin1String("bin")   ? &device.bin
                    : kind == QLatin1String("web") ? &device.web
                    : kind == QLatin1String("bi2") ? &device.bi2
                                                   : nullptr;
    // An unknown kind, or a second file of a kind already filled, makes the whole list garbled.
    if (!slot || !slot->isEmpty()) return false;
    *slot = path;
  }
  return true;
}

// The summary object of the bytes: a whole JSON object (a report), or the last line of a
// --json output whose "event" is "summary"; the files of each address's result line.
std::optional<QJsonObject> summaryOf(const QByteArray& bytes, QHash<QString, QJsonValue>& filesByIp) {
  // A report is one indented JSON object, so the whole bytes are tried first; only when they are
  // not one object are they read as --json lines.
  QJsonParseError error{};
  const QJsonDocument whole = QJsonDocument::fromJson(bytes, &error);
  if (error.error == QJsonParseError::NoError && whole.isObject()) return whole.object();
  std::optional<QJsonObject> summary;
  for (const QByteArray& line : bytes.split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    // Any non-empty line that is not a JSON object refuses the whole input.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    const QString event = o.value(QStringLiteral("event")).toString();
    // A later result line for the same address replaces the earlier one's files, and a later
    // summary line replaces an earlier one.
    if (event == QLatin1String("result") && o.value(QStringLiteral("ip")).isString())
      filesByIp.insert(o.value(QStringLiteral("ip")).toString(), o.value(QStringLiteral("files")));
    else if (event == QLatin1String("summary"))
      summary = o;
  }
  // nullopt when no line was a summary.
  return summary;
}

}  // namespace

QString csvField(const QString& text) {
  QString field = text;
  // A leading =, +, -, @, tab or carriage return gets an apostrophe so a spreadsheet shows it as
  // text, not as a formula: "-5" becomes "'-5".
  if (!field.isEmpty() && QStringLiteral("=+-@\t\r").contains(field.front())) field.prepend(u'\'');
  // Fields with a comma, quote, line break, or a leading or trailing space are quoted with inner
  // quotes doubled: a"b,c becomes "a""b,c".
  const bool quote = field.contains(u',') || field.contains(u'"') || field.contains(u'\n') || field.contains(u'\r') ||
                     field.startsWith(u' ') || field.endsWith(u' ');
  if (!quote) return field;
  field.replace(QStringLiteral("\""), QStringLiteral("\"\""));
  return u'"' + field + u'"';
}

QByteArray fleetReportCsv(const QList<RunSummary>& devices) {
  // Rows end in CRLF; the columns follow csvRow's order.
  QByteArray out = "address,name,MAC,type,before,after,result,reason,seconds,attempt\r\n";
  for (const RunSummary& s : devices) out += csvRow(s).join(u',').toUtf8() + "\r\n";
  return out;
}

QString reportPathProblem(const QString& path) {
  // Empty when the path can be written atomically, so the report's path can be checked before the
  // run.
  const QString problem = orvane::atomicWriteProblem(path);
  return problem.isEmpty() ? QString() : QStringLiteral("--report ") + path + QStringLiteral(": ") + problem;
}

QString writeFleetReport(const QString& path, const QList<RunSummary>& devices, const QJsonObject& summary) {
  // Only a ".csv" suffix, in any case, gives CSV; any other path gets the JSON summary, which
  // readRetryFile can read back.
  const bool csv = path.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive);
  const QByteArray bytes = csv ? fleetReportCsv(devices) : QJsonDocument(summary).toJson(QJsonDocument::Indented);
  const QString problem = orvane::writeFileAtomically(path, bytes);
  return problem.isEmpty() ? QString() : QStringLiteral("the report ") + path + QStringLiteral(" could not be written: ") + problem;
}

// The outcomes tried again; every other result only counts in the list's total.
bool retriedResult(RunResult result) {
  return result == RunResult::Failed || result == RunResult::Unconfirmed || result == RunResult::Cancelled ||
         result == RunResult::NotStarted;
}

namespace {

RetryList readRetryDevices(const QByteArray& bytes, const QString& path) {
  RetryList list;
  QHash<QString, QJsonValue> filesByIp;
  const std::optional<QJsonObject> summary = summaryOf(bytes, filesByIp);
  if (!summary) {
    list.error = fail(path, QStringLiteral("not the --json output or the JSON report of a fleet run (no summary)"));
    return list;
  }
  const QJsonValue results = summary->value(QStringLiteral("results"));
  // A whole JSON object can be anything, so the event and the results array are checked here too;
  // both refusals read the same.
  if (summary->value(QStringLiteral("event")).toString() != QLatin1String("summary") || !results.isArray()) {
    list.error = fail(path, QStringLiteral("not the --json output or the JSON report of a fleet run (no summary)"));
    return list;
  }
  QSet<QString> seen;
  const QJsonArray entries = results.toArray();
  for (qsizetype i = 0; i < entries.size(); ++i) {
    const QJsonObject e = entries[i].toObject();
    const QString where = QStringLiteral("device %1 of the summary").arg(i + 1);
    RetryDevice d;
    d.ip = e.value(QStringLiteral("ip")).toString();
    // Each entry needs an IPv4 text that isDeviceAddress accepts, and no address may appear twice;
    // entries are numbered from 1 in the messages.
    const std::optional<quint32> address = parseIpv4Text(d.ip);
    if (!address || !isDeviceAddress(*address)) {
      list.error = fail(path, where + QStringLiteral(": no device address"));
      return list;
    }
    if (seen.contains(d.ip)) {
      list.error = fail(path, where + QStringLiteral(": ") + d.ip + QStringLiteral(" is listed twice"));
      return list;
    }
    seen.insert(d.ip);
    const std::optional<RunResult> result = runResultFromString(e.value(QStringLiteral("result")).toString());
    if (!result) {
      // An unknown result is quoted as printable text cut to 40 characters.
      list.error = fail(path, where + QStringLiteral(" (") + d.ip + QStringLiteral("): not a result: ") +
                                  printableText(e.value(QStringLiteral("result")).toString()).left(40));
      return list;
    }
    d.result = *result;
    d.name = e.value(QStringLiteral("name")).toString();
    d.mac = e.value(QStringLiteral("mac")).toString();
    const QJsonValue i2c = e.value(QStringLiteral("i2cAddress"));
    // Only a number is read as an I2C address; a number outside kI2cAddressMin..kI2cAddressMax
    // refuses the file.
    if (i2c.isDouble()) {
      const int a = i2c.toInt(-1);
      if (a < orvane::proto::kI2cAddressMin || a > orvane::proto::kI2cAddressMax) {
        list.error = fail(path, where + QStringLiteral(" (") + d.ip + QStringLiteral("): not an I2C address"));
        return list;
      }
      d.i2cAddress = a;
    }
    const int attempt = e.value(QStringLiteral("attempt")).toInt(1);
    // A missing or non-integer attempt counts as 1; the value is held to 1..1000000, so 0 becomes
    // 1.
    d.attempt = qBound(1, attempt, 1000000);
    // The entry's own "files" key wins, even when null; otherwise the files come from the result
    // line of that address in --json output.
    const QJsonValue files = e.contains(QStringLiteral("files")) ? e.value(QStringLiteral("files")) : filesByIp.value(d.ip);
    if (!readFiles(files, d)) {
      list.error = fail(path, where + QStringLiteral(" (") + d.ip + QStringLiteral("): the files do not read"));
      return list;
    }
    // listed counts every valid entry; devices holds only those to retry.
    ++list.listed;
    if (retriedResult(d.result)) list.devices.append(d);
  }
  return list;
}

}  // namespace

// A refused file lists nothing: no device of a garbled file is tried again.
RetryList retryDevicesFrom(const QByteArray& bytes, const QString& path) {
  RetryList list = readRetryDevices(bytes, path);
  // On any error the list is rebuilt keeping only the error, so no devices read before the bad
  // entry are returned.
  if (!list.ok()) list = RetryList{{}, 0, list.error};
  return list;
}

RetryList readRetryFile(const QString& path) {
  QByteArray bytes;
  // The file is read with a 64 MiB cap; a read problem becomes the error after "--retry: ".
  const QString problem = orvane::readBoundedRegularFile(path, kMaxRetryFileBytes, QStringLiteral("an earlier run's report"), bytes);
  if (!problem.isEmpty()) {
    RetryList list;
    list.error = QStringLiteral("--retry: ") + problem;
    return list;
  }
  return retryDevicesFrom(bytes, path);
}

// Returns the worst code among the devices' results; a probe limit adds kExitUnreachable. Done and
// Failed give kExitFailed. A code missing from kWorstFirst gives kExitDone.
int fleetExitCode(const QList<RunSummary>& devices, bool limitHit) {
  // The codes from the worst outcome down; 0 (done) is none of them.
  static constexpr std::array<int, 7> kWorstFirst{kExitUnconfirmed, kExitFailed,        kExitInterrupted,
                                                  kExitUnreachable, kExitIncompatible, kExitFileRefused,
                                                  kExitRefused};
  QSet<int> codes;
  // Devices a rollout limit left out: the device that stopped the run names the code.
  bool notStarted = false;
  for (const RunSummary& d : devices) {
    // NotStarted devices add no code of their own here.
    if (d.result == RunResult::NotStarted) notStarted = true;
    else codes.insert(exitCodeFor(d.result));
  }
  if (limitHit) codes.insert(kExitUnreachable);
  const bool anyNotDone = std::any_of(codes.cbegin(), codes.cend(), [](int code) { return code != kExitDone; });
  // When only NotStarted devices stand beside completed ones, nothing else names a failure, so the
  // run is marked failed.
  if (notStarted && !anyNotDone) codes.insert(kExitFailed);
  for (int code : kWorstFirst)
    if (codes.contains(code)) return code;
  return kExitDone;
}

// Empty name and MAC and a negative I2C address become null; ip, result, i2cAddress, files and
// attempt are the keys readRetryDevices reads back.
QJsonObject fleetDeviceJson(const RunSummary& s) {
  const DeviceFacts& d = reportedDevice(s);
  return QJsonObject{
      {QStringLiteral("ip"), s.ip},
      {QStringLiteral("name"), s.name.isEmpty() ? QJsonValue() : QJsonValue(s.name)},
      {QStringLiteral("mac"), s.mac.isEmpty() ? QJsonValue() : QJsonValue(s.mac)},
      {QStringLiteral("type"), deviceTypeJson(d)},
      {QStringLiteral("from"), deviceFromJson(d)},
      {QStringLiteral("to"), deviceToJson(d)},
      {QStringLiteral("result"), toString(s.result)},
      {QStringLiteral("reason"), s.reason},
      {QStringLiteral("seconds"), s.seconds},
      {QStringLiteral("i2cAddress"), s.i2cAddress < 0 ? QJsonValue() : QJsonValue(s.i2cAddress)},
      {QStringLiteral("files"), runFilesJson(s.files)},
      {QStringLiteral("attempt"), s.attempt},
  };
}

QJsonObject fleetSummaryEvent(const QList<RunSummary>& devices, RunMode mode, double seconds,
                              const QDateTime& started, bool stopped, const FleetProbeNotes& notes,
                              FleetStopReason stopReason) {
  QJsonArray conflicts;
  for (const FleetProbeNotes::MacConflict& c : notes.conflicts)
    conflicts.append(QJsonObject{{QStringLiteral("mac"), c.mac}, {QStringLiteral("ips"), QJsonArray::fromStringList(c.ips)}});
  QJsonObject counts;
  QJsonArray results;
  for (const RunSummary& s : devices) {
    // A result not yet counted reads as 0, so each result text gets its own count starting at 1.
    counts.insert(toString(s.result), counts.value(toString(s.result)).toInt() + 1);
    results.append(fleetDeviceJson(s));
  }
  // The "summary" event and the "results" array are what readRetryDevices requires; exitCode is
  // computed from the same devices and notes, and stopReason is null for None.
  return QJsonObject{
      {QStringLiteral("event"), QStringLiteral("summary")},
      {QStringLiteral("mode"), toString(mode)},
      {QStringLiteral("devices"), int(devices.size())},
      {QStringLiteral("counts"), counts},
      {QStringLiteral("exitCode"), fleetExitCode(devices, notes.limitHit())},
      {QStringLiteral("stopped"), stopped},
      {QStringLiteral("seconds"), seconds},
      {QStringLiteral("started"), utcTimeText(started)},
      {QStringLiteral("results"), results},
      {QStringLiteral("program"), QString::fromLatin1(orvane::kProgramVersion)},
      {QStringLiteral("limitHit"), notes.limitHit()},
      {QStringLiteral("macConflicts"), conflicts},
      {QStringLiteral("warnings"), QJsonArray::fromStringList(notes.lines())},
      {QStringLiteral("stopReason"),
       stopReason == FleetStopReason::None ? QJsonValue() : QJsonValue(toString(stopReason))},
  };
}
