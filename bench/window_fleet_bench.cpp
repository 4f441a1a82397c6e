// Benchmark of a fleet started from the window (prints figures; not a test). Runs inside a
// network lab made by scripts/bench-window-fleet (tests/lab/netlab, 50 device addresses),
// with the shipped engine waits and a 256 KiB .bin, against a fresh simulator per run
// (every device flashes in 3 s): WINDOW_BENCH_ROUNDS (default 1) interleaved rounds of
//   the command line: orvane-upgrader --fleet <50 devices> -B fw.bin --json --jobs 50
//   the window: the fleet view (offscreen) with the same 50 devices, jobs 50, Start
// While the window's fleet runs, a 10 ms timer on the window's thread notes how late each
// of its ticks comes: the p99 of that lateness says whether the window stays responsive.
#include "BenchFirmware.h"
#include "BenchProcess.h"
#include "support/Lab.h"
#include "support/TempHome.h"
#include "common/Globalfunctions.h"
#include "common/UiHooks.h"
#include "window/FleetView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kDevices = 50;
constexpr int kFlashTimeMs = 3000;
constexpr int kRunTimeoutMs = 600000;
constexpr int kBinSize = 256 << 10;
constexpr int kTickMs = 10;
// Targets printed beside the figures.
constexpr double kTargetP99Ms = 50;
constexpr double kTargetRatio = 1.05;

QJsonObject simulatorConfig() {
  QJsonArray list;
  for (int i = 0; i < kDevices; ++i)
    list.append(QJsonObject{{"address", orvane::test::labDeviceAddress(i)}, {"flashTimeMs", kFlashTimeMs}});
  return QJsonObject{{"devices", list}};
}

std::string writeFile(const QString& dir, const QString& name, const QByteArray& bytes) {
  const QString path = dir + u'/' + name;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return {};
  return path.toStdString();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size())));
  return v[i];
}

struct WindowOutcome {
  double wallMs = -1;
  int upgraded = 0;
  std::vector<double> lateMs;
};

// The fleet view with the 50 devices; Start; until the fleet ended.
WindowOutcome windowRun(const QString& bin) {
  orvane::test::Simulator sim(simulatorConfig(), {.record = false});
  if (!sim.started()) return {};
  TFleetForm fleet(EngineSettings{}, withLabWaits(DiscoverySettings{}));
  if (!fleet.loadBinFile(bin)) return {};
  QList<FleetRow> rows;
  for (int i = 0; i < kDevices; ++i) {
    FleetRow row;
    row.job.ip = orvane::test::labDeviceAddress(i);
    rows << row;
  }
  fleet.addRows(rows);
  fleet.SJobs->setValue(kDevices);
  fleet.show();
  QApplication::processEvents();

  WindowOutcome o;
  QElapsedTimer sinceTick;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(kTickMs);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    o.lateMs.push_back(std::max(0.0, sinceTick.nsecsElapsed() / 1e6 - kTickMs));
    sinceTick.start();
  });
  QSignalSpy finished(&fleet, &TFleetForm::fleetFinished);
  QElapsedTimer wall;
  wall.start();
  sinceTick.start();
  tick.start();
  fleet.BStart->click();
  if (!finished.wait(kRunTimeoutMs)) return o;
  o.wallMs = double(wall.elapsed());
  tick.stop();
  for (const FleetRow& row : fleet.model()->rows())
    if (row.result && row.result->result == RunResult::Upgraded) ++o.upgraded;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (!orvane::test::inLab()) {
    std::fprintf(stderr, "window_fleet_bench: run it through scripts/bench-window-fleet (a network lab)\n");
    return 77;
  }
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int rounds = qMax(1, qEnvironmentVariableIntValue("WINDOW_BENCH_ROUNDS"));
  orvane::test::TempHome home;
  if (!home.isValid()) return 1;
  const QString dir = home.tempPath();
  // The window's history and log go to the temporary home, as the command line's do.
  configureErrorLog(LogToFile, home.homePath(), QStringLiteral("Orvane - Firmware upgrader"));
  configureGeneralLog(0, 255, false, true, QStringLiteral("Orvane - Firmware upgrader"));
  orvane::ui::setQuestionHandler([](const QString&, const QString&) { return true; });
  // The simulator's default device: type 1.1, firmware 1.0; the file carries 1.2.
  const std::string bin = writeFile(dir, QStringLiteral("fw.bin"), benchFirmware(kBinSize, 0x00010001, 0x00010002));
  QByteArray targets;
  for (int i = 0; i < kDevices; ++i) targets += orvane::test::labDeviceAddress(i).toLatin1() + '\n';
  const std::string targetsPath = writeFile(dir, QStringLiteral("targets.txt"), targets);
  const std::string program = orvane::test::builtProgram().toStdString();
  const std::string err = dir.toStdString() + "/stderr.txt";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOME=" + home.homePath().toStdString(),
                                        "TMPDIR=" + dir.toStdString(),
                                        "XDG_RUNTIME_DIR=" + home.runtimePath().toStdString()};
  std::printf("Window fleet benchmark: %d devices, --jobs %d, shipped engine waits (15 s flashing wait), .bin of %d "
              "KiB, devices flash in %d ms, %d round(s)\n  command line: wall time from posix_spawn to its end; "
              "window: from Start to the fleet's end; lateness: how much later than %d ms each tick of a timer on the "
              "window's thread came\n\n",
              kDevices, kDevices, kBinSize >> 10, kFlashTimeMs, rounds, kTickMs);
  std::vector<double> cli, window, late;
  for (int round = 1; round <= rounds; ++round) {
    {
      orvane::test::Simulator sim(simulatorConfig(), {.record = false});
      if (!sim.started()) return 1;
      bench::Child child = bench::spawn({program, "--fleet", targetsPath, "-B", bin, "--json", "--jobs",
                                         std::to_string(kDevices)},
                                        env, err);
      const bench::Followed f = bench::follow(child, "", {}, kRunTimeoutMs);
      std::printf("round %d  command line: %8.2f s  exit %d  peak RSS %ld KiB\n", round, f.durationMs / 1000,
                  f.exited ? f.exitCode : -1, f.maxRssKiB);
      if (f.exited && f.exitCode == 0) cli.push_back(f.durationMs);
    }
    const WindowOutcome o = windowRun(QString::fromStdString(bin));
    std::printf("round %d  window:       %8.2f s  upgraded %d of %d  timer ticks %zu, lateness p50 %.1f ms, p99 %.1f "
                "ms, max %.1f ms\n",
                round, o.wallMs / 1000, o.upgraded, kDevices, o.lateMs.size(), percentile(o.lateMs, 50),
                percentile(o.lateMs, 99), percentile(o.lateMs, 100));
    std::fflush(stdout);
    if (o.wallMs > 0 && o.upgraded == kDevices) {
      window.push_back(o.wallMs);
      late.insert(late.end(), o.lateMs.begin(), o.lateMs.end());
    }
  }
  const double cliBest = cli.empty() ? -1 : *std::min_element(cli.begin(), cli.end());
  const double windowBest = window.empty() ? -1 : *std::min_element(window.begin(), window.end());
  std::printf("\nwindow timer lateness p99: %.1f ms (target <= %.0f ms)\n", percentile(late, 99), kTargetP99Ms);
  std::printf("fleet time, best of the rounds: command line %.2f s, window %.2f s, window / command line %.3f "
              "(target <= %.2f)\n",
              cliBest / 1000, windowBest / 1000, cliBest > 0 && windowBest > 0 ? windowBest / cliBest : -1.0,
              kTargetRatio);
  return 0;
}
