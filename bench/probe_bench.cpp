// Probe benchmark: the real program lists a /16 block by address (--scan --targets) on its
// own link and the same size of block behind a router, with the shipped waits, inside a
// network lab with routed devices (scripts/bench-probe makes one). Prints how long each
// listing took and how many devices it listed. Figures only: nothing is asserted.
#include "support/Lab.h"
#include "support/TempHome.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>

using namespace orvane::test;

namespace {

// Times one listing of `block`; prints and returns its milliseconds (-1 when it failed).
qint64 timeListing(TempHome& home, const char* where, const char* block) {
  const QString path = home.tempPath() + QStringLiteral("/targets.txt");
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(block) + '\n') < 0) return -1;
  file.close();
  QElapsedTimer timer;
  timer.start();
  const ProgramRun run = home.run({"--scan", "--targets", path}, {}, 1800000);
  const qint64 ms = timer.elapsed();
  std::printf("%-26s %-14s %8.1f s  listed %lld  exit %d%s\n", where, block, double(ms) / 1000.0,
              static_cast<long long>(outputLines(run.standardOutput).size()), run.exitCode,
              run.finished ? "" : "  (did not finish)");
  std::fflush(stdout);
  return run.finished ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!inLab() || labRoutedDeviceCount() < 1) {
    std::fprintf(stderr, "probe_bench: run it inside a network lab with routed devices: "
                         "tests/lab/netlab run --devices 20 --routed 20 -- %s\n", argv[0]);
    return 77;
  }
  const int local = qEnvironmentVariableIntValue("ORV_LAB_DEVICES");
  const int routed = labRoutedDeviceCount();
  QJsonArray localDevices, routedDevices;
  for (int i = 0; i < local; ++i)
    localDevices.append(QJsonObject{{"address", labDeviceAddress(i)}, {"type", "00120003"}});
  for (int i = 0; i < routed; ++i)
    routedDevices.append(QJsonObject{{"address", labRoutedDeviceAddress(i)}, {"type", "00120003"}});
  Simulator onLink(QJsonObject{{"devices", localDevices}}, {.record = false, .readyTimeoutMs = 20000});
  SimulatorOptions behind{.record = false, .readyTimeoutMs = 20000};
  behind.netns = labRoutedNamespace();
  Simulator viaRouter(QJsonObject{{"devices", routedDevices}}, behind);
  if (!onLink.started() || !viaRouter.started()) {
    std::fprintf(stderr, "probe_bench: a simulator did not become ready\n");
    return 1;
  }
  TempHome home;
  const int rounds = std::max(1, qEnvironmentVariableIntValue("PROBE_BENCH_ROUNDS"));
  std::printf("--scan --targets with a /16 block, shipped waits; %d devices on the link, %d behind the router\n",
              local, routed);
  for (int round = 1; round <= rounds; ++round) {
    timeListing(home, "on the upgrader's link", "10.77.0.0/16");
    timeListing(home, "behind a router", "10.80.0.0/16");
  }
  return 0;
}
