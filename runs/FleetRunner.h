#pragma once

#include "runs/RolloutPolicy.h"
#include "runs/UpgradeSession.h"

#include <QList>
#include <QObject>
#include <map>
#include <memory>
#include <optional>

// Runs the devices of a fleet, at most settings.jobs at a time, each in a session of its
// own (its engine on its own thread), in the order of the jobs. Lives on the caller's
// thread and is driven by its event loop: it prints nothing and handles no signal of the
// process; a front end shows its signals and asks it to stop.
//
// The settings' rollout policy stages the run: the devices go in batches (the
// canary, then the waves), each batch starting when the one before has ended. A canary
// that does not end upgraded or current (checked, in a plan), or the failure limit
// reached, stops the run: no further device starts, running ones end normally, and the
// rest end "not-started" (each with its history line in an upgrade).
class FleetRunner : public QObject {
  Q_OBJECT

 public:
  // The devices at a time, the rollout, and the engine's and discovery's waits come from
  // `settings`.
  FleetRunner(QList<UpgradeJob> jobs, const RunSettings& settings, QObject* parent = nullptr);
  ~FleetRunner() override;

  const QList<UpgradeJob>& jobs() const { return jobs_; }
  const RunSettings& settings() const { return settings_; }
  const RolloutPolicy& rolloutPolicy() const { return settings_.rollout; }
  // Starts the first devices; `finished` comes once every device ended (at once for none).
  void start();
  // No device starts any more (the rest end "cancelled", not started, each with its history
  // line in an upgrade); running ones stop at their next safe point
  // (UpgradeSession::requestStop). Once only; later calls do nothing. `by` says who
  // stopped it, in the reason of the devices left out ("not started (stopped by …)").
  void requestStop(const QString& by = QStringLiteral("Ctrl-C or a stop signal"));
  bool stopping() const { return stopping_; }
  // Why devices were left out: None while (and when) every device had its turn.
  FleetStopReason stopReason() const { return stopReason_; }
  // The failures (countsAsRolloutFailure) so far, and the limit of the policy (0: none).
  int failures() const { return failures_; }
  int failureLimit() const { return failureLimit_; }
  // The summaries in the order of the jobs, once `finished` came.
  QList<RunSummary> results() const;

 signals:
  void deviceStarted(int index);
  void deviceStage(int index, orvane::engine::UpgradeStage stage);
  // The session's progress: within a stage the percentage never goes down.
  void deviceProgress(int index, int percent);
  void deviceMessage(int index, const QString& text);
  void deviceFinished(int index, const RunSummary& summary);
  // A batch of the rollout starts: the devices from `first` up to (not including) `end`.
  void batchStarted(int batch, int first, int end);
  // The run stopped starting devices (a stop request or a rollout limit), once; `detail`
  // says why in words ("the canary 10.77.1.1 ended failed").
  void stopped(FleetStopReason reason, const QString& detail);
  // Every device ended, or was never started after a stop.
  void finished();

 private:
  void startMore();
  void startDevice(int index);
  void sessionEnded(int index, const RunSummary& summary);
  void stopStarting(FleetStopReason reason, const QString& detail, RunResult result);
  void endIfDone();

  const QList<UpgradeJob> jobs_;
  const RunSettings settings_;
  QList<int> batchEnds_;
  int batch_ = 0;
  int failures_ = 0;
  int failureLimit_ = 0;
  QList<std::optional<RunSummary>> results_;
  std::map<int, std::unique_ptr<UpgradeSession>> running_;
  int next_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  FleetStopReason stopReason_ = FleetStopReason::None;
  bool done_ = false;
};
