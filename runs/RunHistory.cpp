#include "runs/RunHistory.h"

#include "common/Globalfunctions.h"
#include "common/History.h"

void appendRunToHistory(const RunSummary& summary) {
  QString error;
  const QByteArray line = compactJson(historyRecord(summary));
  if (appendHistoryLine(line, &error)) return;
  const QString text = QStringLiteral("The upgrade could not be written to the history file ") + historyFilePath() +
                       QStringLiteral(": ") + error;
  writeLogEntry(QStringLiteral("RunTracker"), __LINE__, QStringLiteral("appendRunToHistory"), UseConfiguredOutputs,
                LogLevelError, text);
  printProgramError(text);
}
