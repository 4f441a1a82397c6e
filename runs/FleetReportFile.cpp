#include "runs/FleetReportFile.h"

#include "common/Version.h"

#include <QJsonArray>
#include <QSaveFile>

using orvane::proto::versionText;

namespace {

QJsonValue textOrNull(const QString& text) { return text.isEmpty() ? QJsonValue() : QJsonValue(text); }

}  // namespace

QString csvField(QString text) {
  if (!text.isEmpty() && (text.front() == u'=' || text.front() == u'+' || text.front() == u'-' ||
                          text.front() == u'@' || text.front() == u'\t'))
    text.prepend(u'\'');
  if (text.contains(u',') || text.contains(u'"') || text.contains(u'\n') || text.contains(u'\r'))
    return u'"' + text.replace(QStringLiteral("\""), QStringLiteral("\"\"")) + u'"';
  return text;
}

QByteArray fleetReportCsv(const QList<ReportRow>& rows) {
  QByteArray out = "address,name,MAC,type,before,after,result,reason,seconds,attempt\r\n";
  for (const ReportRow& row : rows) {
    const RunSummary& s = row.summary;
    const DeviceFacts& d = reportedDevice(s);
    const QStringList cells{
        csvField(s.ip),
        csvField(s.name),
        csvField(s.mac),
        d.read ? versionText(d.type) : QString(),
        d.read ? versionText(d.from) : QString(),
        d.toKnown ? versionText(d.to) : QString(),
        toString(s.result),
        csvField(s.reason),
        QString::number(s.seconds, 'f', 1),
        QString::number(row.attempt),
    };
    out += cells.join(u',').toUtf8() + "\r\n";
  }
  return out;
}

QJsonObject fleetReportJson(const QList<ReportRow>& rows, const QDateTime& started, bool stopped) {
  QJsonObject counts;
  QJsonArray results;
  for (const ReportRow& row : rows) {
    const RunSummary& s = row.summary;
    const QString word = toString(s.result);
    counts[word] = counts.value(word).toInt() + 1;
    const DeviceFacts& d = reportedDevice(s);
    results.append(QJsonObject{{QStringLiteral("ip"), s.ip},
                               {QStringLiteral("name"), textOrNull(s.name)},
                               {QStringLiteral("mac"), textOrNull(s.mac)},
                               {QStringLiteral("type"), deviceTypeJson(d)},
                               {QStringLiteral("from"), deviceFromJson(d)},
                               {QStringLiteral("to"), deviceToJson(d)},
                               {QStringLiteral("result"), word},
                               {QStringLiteral("reason"), s.reason},
                               {QStringLiteral("seconds"), s.seconds},
                               {QStringLiteral("attempt"), row.attempt}});
  }
  return QJsonObject{{QStringLiteral("report"), QStringLiteral("fleet")},
                     {QStringLiteral("devices"), int(rows.size())},
                     {QStringLiteral("counts"), counts},
                     {QStringLiteral("stopped"), stopped},
                     {QStringLiteral("started"), utcTimeText(started)},
                     {QStringLiteral("results"), results},
                     {QStringLiteral("program"), QString::fromLatin1(orvane::kProgramVersion)}};
}

bool writeFleetReport(const QString& path, const QList<ReportRow>& rows, const QDateTime& started, bool stopped,
                      QString* error) {
  const bool json = path.endsWith(QStringLiteral(".json"), Qt::CaseInsensitive);
  const QByteArray bytes = json ? compactJson(fleetReportJson(rows, started, stopped)) + '\n' : fleetReportCsv(rows);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    if (error) *error = file.errorString();
    return false;
  }
  return true;
}
