/*
 * Lists the upgrade history for the history command. runHistoryCommand parses the --since text,
 * checks that the history file exists and can be opened, and reads the records since that moment.
 * It can narrow them by device and result, then prints them as an aligned table, as one JSON
 * object per line, or as CSV. The table and the CSV both drop an activating line that a later line
 * of the same device answers. They show an activating line that remains with the
 * interrupted-after-activation text in place of its result. Messages meant for a person go to
 * standard error whenever standard output must carry records only.
 */
#include "cli/HistoryCommand.h"

#include "runs/ExitCodes.h"
#include "runs/RunReport.h"
#include "runs/FleetReportFile.h"
#include "common/History.h"
#include "common/Utilsfunctions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>

#include <cstdio>

namespace {

// Writes the text as UTF-8 exactly as given, adding no newline, and flushes at once so output on
// standard output and standard error appears in the order it was written.
void print(FILE* stream, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
  std::fflush(stream);
}

// The text half of a {"number", "text"} value. A null or missing value gives an empty text, which
// the callers show as "-" or "?".
QString valueText(const QJsonValue& value) {
  return value.isObject() ? value.toObject().value(QStringLiteral("text")).toString() : QString();
}

QString orDash(const QString& text) { return text.isEmpty() ? QStringLiteral("-") : text; }

// The IP, followed by the bus address when the record's i2cAddress is a number: an IP text A with
// i2cAddress 8 becomes "A I2C 8". A record with neither shows "-".
QString addressCell(const QJsonObject& r) {
  QString address = r.value(QStringLiteral("ip")).toString();
  const QJsonValue i2c = r.value(QStringLiteral("i2cAddress"));
  if (i2c.isDouble()) address += QStringLiteral(" I2C %1").arg(i2c.toInt());
  return orDash(address);
}

// Both versions missing gives "-". One missing is shown as "?", so a record with only a target
// version reads "? → 18.3".
QString versionsCell(const QJsonObject& r) {
  const QString from = valueText(r.value(QStringLiteral("from")));
  const QString to = valueText(r.value(QStringLiteral("to")));
  if (from.isEmpty() && to.isEmpty()) return QStringLiteral("-");
  return (from.isEmpty() ? QStringLiteral("?") : from) + QStringLiteral(" → ") +
         (to.isEmpty() ? QStringLiteral("?") : to);
}

// The names of the record's files joined with ", ". A record with no files array, or an empty one,
// shows "-".
QString filesCell(const QJsonObject& r) {
  QStringList names;
  for (const QJsonValue& file : r.value(QStringLiteral("files")).toArray()) {
    names.append(file.toObject().value(QStringLiteral("name")).toString());
  }
  return orDash(names.join(QStringLiteral(", ")));
}

// A record's cells; the file may have been written by anyone, so every cell is shown as a
// device's text is: on one line, control characters as '?', bounded.
QStringList rowOf(const QJsonObject& r) {
  // The cells follow the heading's order. Seconds keep one decimal, so 12.34 shows as "12.3", and
  // a record without seconds reads as "0.0".
  QStringList cells{historyRecordTime(r).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")),
          addressCell(r),
          orDash(r.value(QStringLiteral("name")).toString()),
          orDash(r.value(QStringLiteral("mac")).toString()),
          orDash(valueText(r.value(QStringLiteral("type")))),
          versionsCell(r),
          isActivatingRecord(r) ? QString::fromLatin1(kInterruptedAfterActivation)
                                : orDash(r.value(QStringLiteral("result")).toString()),
          orDash(r.value(QStringLiteral("stage")).toString()),
          QString::number(r.value(QStringLiteral("seconds")).toDouble(), 'f', 1),
          filesCell(r)};
  for (QString& cell : cells) cell = deviceText(cell);
  return cells;
}

// Pads each cell to the widest cell of its column plus two blanks, then trims the line's trailing
// blanks. For example, a column holding "ab" and "abcd" is four wide, so "ab" gets two blanks of
// padding before the separator. The widths come from the first row, so every row needs as many
// cells as the heading; rowOf gives ten, like the heading historyTable always puts first.
QString formatRows(const QList<QStringList>& rows) {
  QList<int> widths(rows.first().size(), 0);
  for (const QStringList& row : rows) {
    for (int c = 0; c < row.size(); ++c) widths[c] = qMax(widths[c], int(row[c].size()));
  }
  QString table;
  for (const QStringList& row : rows) {
    QString line;
    for (int c = 0; c < row.size(); ++c) line += row[c].leftJustified(widths[c]) + QStringLiteral("  ");
    while (line.endsWith(u' ')) line.chop(1);
    table += line + u'\n';
  }
  return table;
}

// An invalid `since` (no limit) gives "No upgrade recorded yet". Otherwise the start time is shown
// in local time, in the same format as the table's time column.
QString nothingRecorded(const QDateTime& since, const QString& path) {
  const QString when = since.isValid()
                           ? QStringLiteral("since ") + since.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                           : QStringLiteral("yet");
  return QStringLiteral("No upgrade recorded %1 (history file %2).\n").arg(when, path);
}

// With json and no records nothing is printed at all, so standard output stays empty. The table
// form says instead that nothing was recorded.
void printRecords(const QList<QJsonObject>& records, bool json, const QDateTime& since, const QString& path) {
  if (json) {
    for (const QJsonObject& r : records) printJsonLine(r);
  } else if (records.isEmpty()) {
    print(stdout, nothingRecorded(since, path));
  } else {
    print(stdout, historyTable(records));
  }
}

// Why the history file at `path` cannot be read, or an empty text.
QString unreadableReason(const QString& path) {
  // A directory or a missing path fails the isFile test before any open. Opening the file is the
  // permission test, and the file closes again when `file` leaves scope.
  if (!QFileInfo(path).isFile()) return QStringLiteral("it is not a regular file");
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString() : file.errorString();
}

}  // namespace

std::optional<QDateTime> parseSince(const QString& text) {
  // An empty text yields an engaged optional holding an invalid QDateTime, meaning no limit; only
  // std::nullopt means the text is refused.
  if (text.isEmpty()) return QDateTime();
  // The patterns admit only the listed forms. Qt then checks the calendar and clock values, so a
  // text that fits a pattern but has month 13 or hour 25 still ends invalid and is refused.
  static const QRegularExpression date(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}$)"));
  static const QRegularExpression dateTime(
      QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?(Z|[+-]\d{2}:\d{2})?$)"));
  QDateTime since;
  if (date.match(text).hasMatch()) {
    const QDate day = QDate::fromString(text, Qt::ISODate);
    if (day.isValid()) since = day.startOfDay();
  } else if (dateTime.match(text).hasMatch()) {
    // ISODateWithMs takes the optional seconds, milliseconds and zone the pattern allows; without
    // a zone the result is in local time.
    since = QDateTime::fromString(text, Qt::ISODateWithMs);
  }
  if (!since.isValid()) return std::nullopt;
  return since;
}

// The heading row comes first, so formatRows also sizes each column to its heading.
QString historyTable(const QList<QJsonObject>& records) {
  QList<QStringList> rows{{QStringLiteral("Time"), QStringLiteral("Address"), QStringLiteral("Name"),
                           QStringLiteral("MAC"), QStringLiteral("Type"), QStringLiteral("From → to"), QStringLiteral("Result"),
                           QStringLiteral("Stage"), QStringLiteral("Seconds"), QStringLiteral("Files")}};
  // An activating line followed by a later line of its device is told by that line.
  for (const QJsonObject& r : withoutSupersededActivations(records)) rows.append(rowOf(r));
  return formatRows(rows);
}

namespace {

// A MAC as compared: upper case, without separators.
QString macKey(const QString& mac) {
  // "aa-bb-cc", "AA:BB:CC" and "aabb.cc" all become "AABBCC", so a --device text may use any
  // separator and any case.
  QString key = mac.toUpper();
  key.remove(u'-');
  key.remove(u':');
  key.remove(u'.');
  return key;
}

}  // namespace

// The result filter is applied first, and an activating record compares as "activating" whatever
// its result field says. The trimmed device text then matches the record's IP exactly, its MAC
// after macKey, or its trimmed name ignoring case.
bool historyRecordMatches(const QJsonObject& r, const QString& device, const QString& result) {
  if (!result.isEmpty()) {
    const QString recorded = isActivatingRecord(r) ? QStringLiteral("activating") : r.value(QStringLiteral("result")).toString();
    if (recorded != result) return false;
  }
  if (device.isEmpty()) return true;
  const QString wanted = device.trimmed();
  if (r.value(QStringLiteral("ip")).toString() == wanted) return true;
  const QString mac = r.value(QStringLiteral("mac")).toString();
  // The non-empty test keeps a record without a MAC from matching a wanted text that reduces to
  // nothing, such as "::".
  if (!mac.isEmpty() && macKey(mac) == macKey(wanted)) return true;
  const QString name = r.value(QStringLiteral("name")).toString().trimmed();
  return !name.isEmpty() && name.compare(wanted, Qt::CaseInsensitive) == 0;
}

// Unlike the table, the time is the record's stored text rather than local time, and the I2C
// address and seconds are bare numbers. Every other field goes through csvField, and texts that
// come from a device pass through deviceText first.
QByteArray historyCsv(const QList<QJsonObject>& records) {
  QByteArray out = "time,address,i2cAddress,name,MAC,type,before,after,result,reason,stage,seconds,files\r\n";
  for (const QJsonObject& r : withoutSupersededActivations(records)) {
    const QJsonValue i2c = r.value(QStringLiteral("i2cAddress"));
    QStringList files;
    for (const QJsonValue& file : r.value(QStringLiteral("files")).toArray())
      files.append(file.toObject().value(QStringLiteral("name")).toString());
    const QStringList row{
        csvField(r.value(QStringLiteral("time")).toString()),
        csvField(r.value(QStringLiteral("ip")).toString()),
        i2c.isDouble() ? QString::number(i2c.toInt()) : QString(),
        csvField(deviceText(r.value(QStringLiteral("name")).toString())),
        csvField(deviceText(r.value(QStringLiteral("mac")).toString())),
        csvField(valueText(r.value(QStringLiteral("type")))),
        csvField(valueText(r.value(QStringLiteral("from")))),
        csvField(valueText(r.value(QStringLiteral("to")))),
        csvField(isActivatingRecord(r) ? QString::fromLatin1(kInterruptedAfterActivation)
                                       : r.value(QStringLiteral("result")).toString()),
        csvField(deviceText(r.value(QStringLiteral("reason")).toString())),
        csvField(r.value(QStringLiteral("stage")).toString()),
        QString::number(r.value(QStringLiteral("seconds")).toDouble(), 'f', 1),
        csvField(deviceText(files.join(u' ')))};
    out += row.join(u',').toUtf8() + "\r\n";
  }
  return out;
}

// The short form: no device or result filter, and no CSV.
int runHistoryCommand(const QString& sinceText, bool json) { return runHistoryCommand(HistoryQuery{sinceText, {}, {}, json, false}); }

int runHistoryCommand(const HistoryQuery& query) {
  const QString& sinceText = query.since;
  const bool json = query.json;
  const std::optional<QDateTime> since = parseSince(sinceText);
  if (!since) {
    const QString refusal =
        QStringLiteral("orvane-upgrader: --since %1: expected a date YYYY-MM-DD or YYYY-MM-DDTHH:MM\n");
    print(stderr, refusal.arg(sinceText));
    return kExitRefused;
  }
  const QString path = historyFilePath();
  const QString shown = QDir::toNativeSeparators(path);
  // A missing file is not an error, since nothing has been recorded yet, so the run ends with 0.
  // The message says "yet" whatever --since asked for.
  if (!QFileInfo::exists(path)) {
    // With --json standard output carries records only.
    print(json ? stderr : stdout, nothingRecorded(QDateTime(), shown));
    return kExitDone;
  }
  // An existing file that cannot be opened gives exit 1 rather than an empty listing.
  const QString unreadable = unreadableReason(path);
  if (!unreadable.isEmpty()) {
    print(stderr, QStringLiteral("orvane-upgrader: the history file %1 cannot be read: %2\n").arg(shown, unreadable));
    return kExitFailed;
  }
  int skipped = 0;
  QList<QJsonObject> records = readHistory(path, *since, &skipped);
  // Superseded activating lines are dropped before filtering. Without this, --result activating
  // would also keep an activating line whose device later finished.
  if (!query.device.isEmpty() || !query.result.isEmpty()) {
    // An activating line that a later line of its device answers is that line's business.
    records = withoutSupersededActivations(records);
    records.removeIf([&query](const QJsonObject& r) { return !historyRecordMatches(r, query.device, query.result); });
  }
  // Reports the count that readHistory gave, taken before the device and result filters.
  if (skipped > 0) {
    print(stderr, QStringLiteral("orvane-upgrader: %1 line(s) of %2 could not be read and were left out.\n")
                      .arg(skipped)
                      .arg(shown));
  }
  // CSV goes out as raw bytes that are already UTF-8 with CR LF line ends; the json flag is not
  // consulted on this path.
  if (query.csv) {
    const QByteArray csv = historyCsv(records);
    std::fwrite(csv.constData(), 1, size_t(csv.size()), stdout);
    std::fflush(stdout);
    noteIfOutputCut();
    return kExitDone;
  }
  // `since` is passed on so that an empty listing can name its start time.
  printRecords(records, json, *since, shown);
  return kExitDone;
}
