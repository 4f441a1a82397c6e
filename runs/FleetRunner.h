#pragma once

#include "runs/UpgradeSession.h"

#include <QList>
#include <QObject>
#include <map>
#include <memory>
#include <optional>

// Runs the devices of a fleet, at most `maxRunning` at a time, each in a session of its
// own (its engine on its own thread), in the order of the jobs. Lives on the caller's
// thread and is driven by its event loop: it prints nothing and handles no signal of the
// process; a front end shows its signals and asks it to stop.
class FleetRunner : public QObject {
  Q_OBJECT

 public:
  FleetRunner(QList<UpgradeJob> jobs, int maxRunning, EngineSettings engine,
              DiscoverySettings discovery = withLabWaits(DiscoverySettings{}),
              QObject* parent = nullptr);
  ~FleetRunner() override;

  const QList<UpgradeJob>& jobs() const { return jobs_; }
  // Starts the first devices; `finished` comes once every device ended (at once for none).
  void start();
  // No device starts any more (the rest end "cancelled", not started, each with its history
  // line in an upgrade); running ones stop at their next safe point
  // (UpgradeSession::requestStop). Once only; later calls do nothing.
  void requestStop();
  bool stopping() const { return stopping_; }
  // The summaries in the order of the jobs, once `finished` came.
  QList<RunSummary> results() const;

 signals:
  void deviceStarted(int index);
  void deviceStage(int index, orvane::engine::UpgradeStage stage);
  void deviceProgress(int index, int percent);
  void deviceMessage(int index, const QString& text);
  void deviceFinished(int index, const RunSummary& summary);
  // Every device ended, or was never started after a stop.
  void finished();

 private:
  void startMore();
  void startDevice(int index);
  void sessionEnded(int index, const RunSummary& summary);
  void endIfDone();

  const QList<UpgradeJob> jobs_;
  const int maxRunning_;
  const EngineSettings engine_;
  const DiscoverySettings discovery_;
  QList<std::optional<RunSummary>> results_;
  std::map<int, std::unique_ptr<UpgradeSession>> running_;
  int next_ = 0;
  bool stopping_ = false;
  bool done_ = false;
};
