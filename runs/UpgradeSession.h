#pragma once

#include "discovery/ScanOrvaneModule.h"
#include "engine/ORVCRoVivazava.h"
#include "runs/RunSettings.h"
#include "runs/UpgradeJob.h"

#include <QMutex>
#include <QObject>
#include <QThread>
#include <atomic>
#include <memory>

class SessionWorker;

// One run of one device: its own engine on a thread of its own, and the recorder that
// makes the run's summary. The caller's thread never waits on the device. Signals are
// emitted on the session's thread; connect them as usual (receivers on other threads get
// them queued).
//
// Before an upgrade the session asks the device for its name and MAC unless the job
// carries them. An Upgrade run's summary is appended to the history when it ends.
class UpgradeSession : public QObject {
  Q_OBJECT

 public:
  // `questions` may be null: a downgrade question is then answered No.
  // The engine's and the discovery's ports and waits come from `settings`.
  UpgradeSession(UpgradeJob job, const RunSettings& settings, std::shared_ptr<OperatorQuestions> questions = {},
                 QObject* parent = nullptr);
  // Ends a run still going at once (as closing the program would) and waits for its thread.
  ~UpgradeSession() override;

  const UpgradeJob& job() const { return job_; }
  // Starts the run; once only.
  void start();
  bool running() const { return started_ && !ended_.load(); }

  // From any thread: stop at the next safe point (Ctrl-C, SIGTERM, SIGHUP, the window's stop). Before anything was activated the run
  // ends as "cancelled" (an uploaded image that was not activated leaves the device's
  // firmware as it was); once an activation was sent the run goes on to its end, so that
  // a device is never left between activation and reset.
  void requestStop();

  // Whether the engine of this program can be created at all (the ICMP echo is available).
  static bool engineAvailable();

 signals:
  void stageChanged(orvane::engine::UpgradeStage stage);
  // 0..100 in the current stage, never lower than the stage's last one; only when the
  // percentage changed.
  void progress(int percent);
  // One line for the operator, as the engine said it.
  void message(const QString& text);
  // The run is over; the last signal.
  void finished(const RunSummary& summary);

 private:
  friend class SessionWorker;
  void workerGone();

  const UpgradeJob job_;
  const EngineSettings engineSettings_;
  const DiscoverySettings discoverySettings_;
  const int discoveryReplyWaitMs_;
  std::shared_ptr<OperatorQuestions> questions_;
  QThread* thread_ = nullptr;
  bool started_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> abortRequested_{false};
  // The worker while its thread runs; requests reach it through its event loop.
  QMutex workerMutex_;
  SessionWorker* worker_ = nullptr;
};
