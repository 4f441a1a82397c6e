#include "runs/FleetRunner.h"

#include "runs/RunHistory.h"

using orvane::engine::UpgradeStage;

FleetRunner::FleetRunner(QList<UpgradeJob> jobs, int maxRunning, EngineSettings engine, DiscoverySettings discovery,
                         QObject* parent)
    : QObject(parent), jobs_(std::move(jobs)), maxRunning_(qMax(1, maxRunning)), engine_(engine),
      discovery_(discovery), results_(jobs_.size()) {}

// A session still running ends at once with its destructor (as the program's end would).
FleetRunner::~FleetRunner() = default;

void FleetRunner::start() {
  startMore();
  endIfDone();
}

QList<RunSummary> FleetRunner::results() const {
  QList<RunSummary> out;
  for (const std::optional<RunSummary>& s : results_)
    if (s) out.append(*s);
  return out;
}

void FleetRunner::startMore() {
  while (!stopping_ && int(running_.size()) < maxRunning_ && next_ < jobs_.size()) startDevice(next_++);
}

void FleetRunner::startDevice(int index) {
  auto session = std::make_unique<UpgradeSession>(jobs_[index], engine_, discovery_);
  UpgradeSession* s = session.get();
  // Emitted on the session's thread; the runner takes them on its own, in order.
  connect(s, &UpgradeSession::stageChanged, this, [this, index](UpgradeStage st) { emit deviceStage(index, st); });
  connect(s, &UpgradeSession::progress, this, [this, index](int p) { emit deviceProgress(index, p); });
  connect(s, &UpgradeSession::message, this, [this, index](const QString& t) { emit deviceMessage(index, t); });
  connect(s, &UpgradeSession::finished, this, [this, index](const RunSummary& r) { sessionEnded(index, r); });
  running_[index] = std::move(session);
  emit deviceStarted(index);
  s->start();
}

void FleetRunner::sessionEnded(int index, const RunSummary& summary) {
  auto it = running_.find(index);
  if (it == running_.end()) return;
  // Its thread has nothing left to do but end: the destructor's wait is short.
  std::unique_ptr<UpgradeSession> session = std::move(it->second);
  running_.erase(it);
  session.reset();
  results_[index] = summary;
  emit deviceFinished(index, summary);
  startMore();
  endIfDone();
}

void FleetRunner::requestStop() {
  if (stopping_) return;
  stopping_ = true;
  for (auto& [index, session] : running_) session->requestStop();
  // A device left out is on record too: the history shows what the stopped fleet did not do.
  for (int i = next_; i < jobs_.size(); ++i) {
    results_[i] = notStartedSummary(jobs_[i], RunResult::Cancelled,
                                    QStringLiteral("not started (stopped by Ctrl-C or a stop signal)"));
    if (jobs_[i].mode == RunMode::Upgrade) appendRunToHistory(*results_[i]);
  }
  next_ = int(jobs_.size());
  endIfDone();
}

void FleetRunner::endIfDone() {
  if (done_ || !running_.empty() || next_ < jobs_.size()) return;
  done_ = true;
  emit finished();
}
