#pragma once

#include "runs/RunReport.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

// The report of a fleet run that an operator hands over: one row per device with its
// address, name, MAC, type, version before and after, result, reason, seconds and the
// attempt that gave the result (1 for the first run, 2 for its first retry...). Written as
// CSV or as JSON; both are pure functions of the rows.
struct ReportRow {
  RunSummary summary;
  int attempt = 1;
};

// Header "address,name,MAC,type,before,after,result,reason,seconds,attempt", then one line
// per row, CRLF-terminated (RFC 4180). Unknown values are empty cells. A cell that a
// spreadsheet would take for a formula (it starts with = + - @ or a tab) gets a leading
// apostrophe: names and reasons come from the devices.
QByteArray fleetReportCsv(const QList<ReportRow>& rows);

// One CSV field: quoted when it holds a comma, a quote or a line break; with a leading
// apostrophe when a spreadsheet would take it for a formula.
QString csvField(QString text);

// {"report":"fleet","devices":N,"counts":{"upgraded":7,...},"stopped":B,"started":ISO,
//  "results":[{"ip","name","mac","type","from","to","result","reason","seconds","attempt"}],
//  "program":VERSION}; "type", "from" and "to" as the result event writes them, null when
// not known; "name" and "mac" null when not known.
QJsonObject fleetReportJson(const QList<ReportRow>& rows, const QDateTime& started, bool stopped);

// Writes the report to `path`: JSON when it ends in ".json", CSV otherwise. False with
// `error` set when the file could not be written whole.
bool writeFleetReport(const QString& path, const QList<ReportRow>& rows, const QDateTime& started, bool stopped,
                      QString* error);
