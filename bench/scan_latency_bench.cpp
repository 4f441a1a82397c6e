// Window responsiveness during discovery: the network scan dialog scans as many simulated
// devices as the lab carries (10,000 by scripts/bench-scan-latency) while a 10 ms timer
// on the window's thread notes how late each of its ticks comes; then a discovery by
// address of every device address through the same event-driven ScanJob; then a scan
// cancelled by its Cancel button, timed from the click to the scan's end. Prints the
// listed counts, the scan times, the p50/p99/max lateness and the cancel time. Runs only
// inside a network lab (offscreen, no display needed).
#include "common/Globalfunctions.h"
#include "discovery/ScanOrvaneModule.h"
#include "runs/ScanJob.h"
#include "support/Lab.h"
#include "window/Scanudp.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QPushButton>
#include <QSignalSpy>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

constexpr int kTickMs = 10;
constexpr double kTargetP99Ms = 50;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
  return v[i];
}

struct Outcome {
  double wallMs = -1;
  size_t listed = 0;
  std::vector<double> lateMs;
};

// Runs `start` on this (the window's) thread, then the event loop until `done` is emitted,
// with the 10 ms timer ticking meanwhile.
template <typename Sender, typename Signal>
Outcome timed(Sender* sender, Signal done, const std::function<void()>& start) {
  Outcome o;
  QElapsedTimer sinceTick, wall;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(kTickMs);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    o.lateMs.push_back(std::max(0.0, sinceTick.nsecsElapsed() / 1e6 - kTickMs));
    sinceTick.start();
  });
  QSignalSpy ended(sender, done);
  wall.start();
  sinceTick.start();
  tick.start();
  start();
  if (ended.count() == 0 && !ended.wait(120000)) return o;
  o.wallMs = double(wall.elapsed());
  return o;
}

void print(const char* what, const Outcome& o, int devices) {
  std::printf("%-28s listed %5zu of %d in %7.0f ms; timer ticks %5zu, lateness p50 %5.1f ms, p99 %5.1f ms, "
              "max %5.1f ms\n",
              what, o.listed, devices, o.wallMs, o.lateMs.size(), percentile(o.lateMs, 50), percentile(o.lateMs, 99),
              percentile(o.lateMs, 100));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (!orvane::test::inLab()) {
    std::fprintf(stderr, "scan_latency_bench: run it inside a network lab: tests/lab/netlab run --devices 10000 -- %s\n",
                 argv[0]);
    return 77;
  }
  const int devices = qEnvironmentVariableIntValue("ORV_LAB_DEVICES");
  const int rounds = std::max(1, qEnvironmentVariableIntValue("SCAN_LATENCY_ROUNDS"));
  orvane::test::Simulator sim(orvane::test::labDevicesConfig(devices), {.record = false, .readyTimeoutMs = 60000});
  if (!sim.started()) {
    std::fprintf(stderr, "scan_latency_bench: the simulator did not become ready\n");
    return 1;
  }
  configureErrorLog(LogToConsole, QString(), QStringLiteral("scan_latency_bench"));
  configureGeneralLog(0, 255, false, false, QStringLiteral("scan_latency_bench"));

  ORVCScanOrvaneDevice engine(kDiscoveryReplyWaitMs);
  TScanUDPForm dialog(nullptr, [&engine] { return &engine; });
  std::vector<quint32> addresses;
  for (int i = 0; i < devices; ++i)
    addresses.push_back(QHostAddress(orvane::test::labDeviceAddress(i)).toIPv4Address());
  std::printf("devices in the lab: %d, reply wait %d ms, a %d ms timer on the window's thread (target p99 <= %.0f ms)\n",
              devices, kDiscoveryReplyWaitMs, kTickMs, kTargetP99Ms);
  std::vector<double> allLate;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d\n", round);
    // The dialog scans as soon as it is shown.
    Outcome scan = timed(&dialog, &DeviceListDialog::scanFinished, [&] { dialog.show(); });
    scan.listed = engine.networkDevices().size();
    print("  scan dialog (broadcast)", scan, devices);
    dialog.hide();
    allLate.insert(allLate.end(), scan.lateMs.begin(), scan.lateMs.end());

    ScanJob job;
    Outcome probe = timed(&job, &ScanJob::finished, [&] { job.startAddressScan(engine, addresses); });
    probe.listed = engine.networkDevices().size();
    print("  discovery by address", probe, devices);
    allLate.insert(allLate.end(), probe.lateMs.begin(), probe.lateMs.end());
  }

  // Cancel: the dialog's button while a scan runs, timed from the click to the scan's end.
  dialog.show();
  QEventLoop settle;
  QTimer::singleShot(200, &settle, &QEventLoop::quit);
  settle.exec();
  QSignalSpy ended(&dialog, &DeviceListDialog::scanFinished);
  QElapsedTimer cancel;
  cancel.start();
  dialog.BScan->click();
  const bool cancelled = ended.count() > 0 || ended.wait(5000);
  std::printf("cancel: the scan ended %.2f ms after the click (%s), %d entries listed\n", cancel.nsecsElapsed() / 1e6,
              cancelled ? "ended" : "NOT ended", dialog.LVDevices->topLevelItemCount());
  std::printf("\nwindow timer lateness p99 over every scan: %.1f ms (target <= %.0f ms)\n", percentile(allLate, 99),
              kTargetP99Ms);
  return 0;
}
