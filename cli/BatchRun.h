#pragma once

#include "cli/BatchOutput.h"
#include "cli/ScriptOptions.h"
#include "runs/GlobalSelection.h"
#include "runs/UpgradeSession.h"

#include <QObject>
#include <memory>

class MqttPublisher;
class StopSignals;

// The upgrade of one device from the command line (-IP with -B, -W, -B2): the selected
// files loaded, one session, and what the run prints for the script or the person
// watching. A window, where there is a display, shows the same session beside it.
class BatchRun : public QObject {
  Q_OBJECT

 public:
  BatchRun(GlobalSelection selection, ScriptOptions options, RunSettings settings, QObject* parent = nullptr);
  ~BatchRun() override;

  // Loads the files and starts the session; `ended` follows, also when a file is refused.
  void start();
  int exitCode() const { return exitCode_; }
  bool hasEnded() const { return ended_; }
  // Ctrl-C, SIGTERM or SIGHUP (cli/StopSignals.h): the device stops at its next safe point;
  // once activated it finishes its restart and verification. The run ends as usual.
  void requestStop();
  // Ends a run still going at once (the window it was shown in was closed): its result is
  // printed and recorded as any other, and `ended` follows before this returns.
  void interrupt();

 signals:
  // The session is about to start: connect to it now to see all of it.
  void sessionStarting(UpgradeSession* session);
  // The run is over (the history holds it); `exitCode` is the process's.
  void ended(int exitCode);

 private:
  void fileRefused(const QList<RunFile>& loaded, const QString& refusal);
  void sessionEnded(const RunSummary& summary);
  // The device's end and the run's published (mqtt-broker), flushed within its bound; the
  // result object's "runId" and "published".
  void publishEnd(const RunSummary& summary);

  const GlobalSelection selection_;
  const ScriptOptions options_;
  const RunSettings settings_;
  FirmwareStore store_;
  BatchOutput output_;
  UpgradeJob job_;
  std::unique_ptr<UpgradeSession> session_;
  std::unique_ptr<StopSignals> stopSignals_;
  const QString runId_;
  std::unique_ptr<MqttPublisher> publisher_;
  QDateTime started_;
  int exitCode_ = 0;
  bool ended_ = false;
  bool stopping_ = false;
};
