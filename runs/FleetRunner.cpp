#include "runs/FleetRunner.h"

#include "runs/RunHistory.h"

using orvane::engine::UpgradeStage;

FleetRunner::FleetRunner(QList<UpgradeJob> jobs, const RunSettings& settings, QObject* parent)
    : QObject(parent), jobs_(std::move(jobs)), settings_(settings), results_(jobs_.size()) {}

// A session still running ends at once with its destructor (as the program's end would).
FleetRunner::~FleetRunner() = default;

void FleetRunner::start() {
  if (started_) return;
  started_ = true;
  batchEnds_ = settings_.rollout.batchEnds(int(jobs_.size()));
  failureLimit_ = settings_.rollout.failureLimit(int(jobs_.size()));
  if (!batchEnds_.isEmpty()) emit batchStarted(0, 0, batchEnds_.first());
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
  while (!stopping_ && batch_ < batchEnds_.size()) {
    if (next_ < batchEnds_[batch_]) {
      if (int(running_.size()) >= qMax(1, settings_.jobs)) return;
      startDevice(next_++);
      continue;
    }
    // The batch has started every device; the next one waits until all of them ended.
    if (!running_.empty() || batch_ + 1 >= batchEnds_.size()) return;
    ++batch_;
    emit batchStarted(batch_, batchEnds_[batch_ - 1], batchEnds_[batch_]);
  }
}

void FleetRunner::startDevice(int index) {
  auto session = std::make_unique<UpgradeSession>(jobs_[index], settings_);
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
  results_[index]->attempt = jobs_[index].attempt;
  emit deviceFinished(index, *results_[index]);
  if (countsAsRolloutFailure(summary.result)) ++failures_;
  if (index < settings_.rollout.canary && !succeeded(summary.result))
    stopStarting(FleetStopReason::Canary,
                 QStringLiteral("the canary %1 ended %2").arg(summary.ip, toString(summary.result)),
                 RunResult::NotStarted);
  else if (failureLimit_ > 0 && failures_ >= failureLimit_)
    stopStarting(FleetStopReason::MaxFailures,
                 (failures_ == 1 ? QStringLiteral("1 failed device reached the failure limit of %2")
                                 : QStringLiteral("%1 failed devices reached the failure limit of %2").arg(failures_))
                     .arg(failureLimit_),
                 RunResult::NotStarted);
  startMore();
  endIfDone();
}

void FleetRunner::requestStop(const QString& by) {
  if (stopping_) return;
  for (auto& [index, session] : running_) session->requestStop();
  stopStarting(FleetStopReason::StopRequested, QStringLiteral("stopped by ") + by, RunResult::Cancelled);
  stopping_ = true;
  endIfDone();
}

// No device starts any more; each one left out is on record too, so that the history
// shows what the stopped fleet did not do, and why.
void FleetRunner::stopStarting(FleetStopReason reason, const QString& detail, RunResult result) {
  if (stopReason_ != FleetStopReason::None) {
    if (reason == FleetStopReason::StopRequested) stopping_ = true;
    return;
  }
  stopReason_ = reason;
  for (int i = next_; i < jobs_.size(); ++i) {
    results_[i] = notStartedSummary(jobs_[i], result,
                                    reason == FleetStopReason::StopRequested
                                        ? QStringLiteral("not started (%1)").arg(detail)
                                        : QStringLiteral("not started: ") + detail);
    results_[i]->stopReason = reason;
    if (jobs_[i].mode == RunMode::Upgrade) appendRunToHistory(*results_[i]);
  }
  next_ = int(jobs_.size());
  batch_ = int(batchEnds_.size());
  emit stopped(reason, detail);
}

void FleetRunner::endIfDone() {
  if (done_ || !running_.empty() || next_ < jobs_.size()) return;
  done_ = true;
  emit finished();
}
