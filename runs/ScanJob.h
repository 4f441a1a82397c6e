#pragma once

#include "discovery/DiscoveryMachine.h"
#include "discovery/ScanOrvaneModule.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <vector>

class QSocketNotifier;

// One discovery run by the event loop of the thread that owns the job: the engine's
// discovery machine is stepped when its socket is readable (a socket notifier) and when
// its deadline comes (a timer), so the thread stays free meanwhile. The front ends start
// every discovery through it; runToEnd is its blocking form for callers without an event
// loop. The records stay with the engine given to start (which must outlive the scan).
class ScanJob : public QObject {
  Q_OBJECT

 public:
  explicit ScanJob(QObject* parent = nullptr);
  // A discovery still going is cancelled (without the finished signal).
  ~ScanJob() override;

  // Each start cancels a discovery still going, then starts the engine's discovery of that
  // kind (ORVCScanOrvaneDevice::startNetworkScan, startAddressScan, startI2cBusScan); its
  // end is told by `finished`, never before start returns.
  void startNetworkScan(ORVCScanOrvaneDevice& engine, DeviceKey key = DeviceKey::Mac);
  void startAddressScan(ORVCScanOrvaneDevice& engine, const std::vector<quint32>& addresses);
  void startI2cBusScan(ORVCScanOrvaneDevice& engine, const QString& ipAddress);

  // Ends the discovery at once: its socket is closed and `finished` (cancelled) is emitted
  // before this returns. The records listed so far stay with the engine.
  void cancel();
  bool running() const { return machine_ && !machine_->finished(); }
  // Drives the started discovery to its end on this thread, waiting with ppoll instead of
  // the event loop; `finished` is emitted as usual. The result as finished tells it.
  bool runToEnd();

 signals:
  // A network record was listed, or an I2C record identified; it belongs to the engine.
  void deviceFound(const ORVCOrvaneDevice& record);
  // How far a discovery by address has got (now and then, and once at its end).
  void progress(const DiscoveryProgress& progress);
  // The discovery ended: `succeeded` is what its blocking call returns (false when
  // cancelled).
  void finished(bool succeeded, bool cancelled);

 private:
  void start(ORVCScanOrvaneDevice& engine);
  void begin(std::unique_ptr<orvane::discovery::DiscoveryMachine> machine);
  // Steps the machine, then waits for what it waits for next, or tells its end.
  void step(bool readable);
  void watch();
  void end();

  ORVCScanOrvaneDevice* engine_ = nullptr;
  std::unique_ptr<orvane::discovery::DiscoveryMachine> machine_;
  QSocketNotifier* notifier_ = nullptr;
  unsigned watchedSerial_ = 0;  // the machine's socket the notifier watches
  QTimer timer_;
};
