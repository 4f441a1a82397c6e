/*
 * Drives a discovery machine from the Qt event loop. start attaches handlers that forward the
 * engine's records and progress as signals, and begin takes the machine and arms a zero-length
 * timer. Each timeout or readable socket then calls step, which advances the machine; watch
 * re-arms the timer and notifier until the machine finishes. end then detaches everything and
 * emits finished. runToEnd drops the timer and notifier and runs the machine in one blocking call
 * before ending the same way.
 */
#include "runs/ScanJob.h"

#include <QSocketNotifier>

#include <algorithm>

using orvane::discovery::Clock;

ScanJob::ScanJob(QObject* parent) : QObject(parent) {
  // Single-shot because watch re-arms the timer after every step with the machine's new deadline;
  // PreciseTimer keeps the timeout close to that deadline.
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, [this] { step(false); });
}

ScanJob::~ScanJob() {
  // Cancels the machine directly rather than through cancel(), so no finished is emitted from the
  // destructor.
  if (running()) machine_->cancel();
  // Handlers are cleared so the engine cannot call back into a destroyed job.
  if (engine_) {
    engine_->setRecordHandler({});
    engine_->setProgressHandler({});
  }
}

void ScanJob::start(ORVCScanOrvaneDevice& engine) {
  // An earlier discovery is ended first; its finished (cancelled) is emitted before the new
  // handlers are set.
  cancel();
  engine_ = &engine;
  engine.setRecordHandler([this](const ORVCOrvaneDevice& record) { emit deviceFound(record); });
  engine.setProgressHandler([this](const DiscoveryProgress& p) { emit progress(p); });
}

void ScanJob::startNetworkScan(ORVCScanOrvaneDevice& engine, DeviceKey key) {
  start(engine);
  begin(engine.startNetworkScan(key));
}

void ScanJob::startAddressScan(ORVCScanOrvaneDevice& engine, const std::vector<quint32>& addresses) {
  start(engine);
  begin(engine.startAddressScan(addresses));
}

void ScanJob::startI2cBusScan(ORVCScanOrvaneDevice& engine, const QString& ipAddress) {
  start(engine);
  begin(engine.startI2cBusScan(ipAddress));
}

void ScanJob::begin(std::unique_ptr<orvane::discovery::DiscoveryMachine> machine) {
  machine_ = std::move(machine);
  // Even a discovery that ended while starting tells its end from the event loop, so that
  // the caller has set itself up for it.
  timer_.start(0);
}

void ScanJob::step(bool readable) {
  if (!machine_) return;
  machine_->step(readable);
  watch();
}

// Watches the machine's present socket and arms the timer for its deadline; or ends.
void ScanJob::watch() {
  if (machine_->finished()) return end();
  const int fd = machine_->socket();
  // The notifier is rebuilt whenever the machine's socket serial changes; with a negative
  // descriptor no notifier exists and only the timer steps the machine.
  if (!notifier_ || watchedSerial_ != machine_->socketSerial()) {
    delete notifier_;
    notifier_ = nullptr;
    watchedSerial_ = machine_->socketSerial();
    if (fd >= 0) {
      notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
      connect(notifier_, &QSocketNotifier::activated, this, [this] { step(true); });
    }
  }
  // Rounded up, so that the machine finds its deadline passed when the timer fires.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(machine_->deadline() - Clock::now());
  // Clamped to between 0 and 24 hours: a deadline already passed steps at once, and 1.2 ms left
  // arms a 2 ms timer.
  timer_.start(int(std::clamp<qint64>(left.count(), 0, 24 * 3600 * 1000)));
}

void ScanJob::end() {
  timer_.stop();
  delete notifier_;
  notifier_ = nullptr;
  if (engine_) {
    engine_->setRecordHandler({});
    engine_->setProgressHandler({});
  }
  // Read before the reset below destroys the machine.
  const bool succeeded = machine_->succeeded();
  const bool cancelled = machine_->cancelled();
  // Released before emitting, so running() is false inside a finished slot and that slot can start
  // another scan.
  machine_.reset();
  engine_ = nullptr;
  emit finished(succeeded, cancelled);
}

void ScanJob::cancel() {
  // Without a machine nothing is emitted.
  if (!machine_) return;
  machine_->cancel();
  end();
}

bool ScanJob::runToEnd() {
  if (!machine_) return false;
  // Stopped first, so no pending timeout or notifier steps the machine alongside the blocking run.
  timer_.stop();
  delete notifier_;
  notifier_ = nullptr;
  orvane::discovery::runToEnd(*machine_);
  // Taken before end(), which resets the machine.
  const bool succeeded = machine_->succeeded();
  end();
  return succeeded;
}
