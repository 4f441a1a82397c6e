/*
 * Turns a run summary into its history record and appends it as one compact JSON line. When the
 * append fails, the reason goes both to the log and to standard error, and the run is not stopped.
 */
#include "runs/RunHistory.h"

#include "common/Globalfunctions.h"
#include "common/History.h"

namespace {

void appendRecord(const QJsonObject& record) {
  QString error;
  const QByteArray line = compactJson(record);
  // On success nothing is said.
  if (appendHistoryLine(line, &error)) return;
  const QString text = QStringLiteral("The upgrade could not be written to the history file ") + historyFilePath() +
                       QStringLiteral(": ") + error;
  writeLogEntry(QStringLiteral("RunTracker"), __LINE__, QStringLiteral("appendRunToHistory"), UseConfiguredOutputs,
                LogLevelError, text);
  printProgramError(text);
}

}  // namespace

void appendRunToHistory(const RunSummary& summary) { appendRecord(historyRecord(summary)); }

// The summary is taken as it stands while the run is still going, so its result and exit code are
// not yet final.
void appendActivatingToHistory(const RunSummary& soFar, orvane::engine::ActivationTarget target) {
  appendRecord(activatingRecord(soFar, target));
}
