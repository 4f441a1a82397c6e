// The metrics file of the real program inside the lab: --scan --metrics-file writes the
// inventory alone; a batch run, a check and a fleet run write the inventory with their
// run; Debian's promtool accepts every file written; a symbolic link as the file is
// refused, its target untouched and the exit code the listing's own.
#include "support/Lab.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <gtest/gtest.h>

#include <unistd.h>

namespace metrics_labtest {

using namespace orvane::test;

namespace {

// A .bin file for the lab's gateway (type 1.3): version 3.11.
QString writeGatewayFile(const QString& directory) {
  QByteArray bytes(16, '\x11');
  bytes += QByteArrayLiteral("Orvane");
  bytes += QByteArray::fromHex("00010003");
  bytes += QByteArray::fromHex("0003000B");
  bytes += QByteArray::fromHex("00000000");
  bytes += QByteArray(900, '\x42');
  const QString path = QDir(directory).filePath(QStringLiteral("gateway.bin"));
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return {};
  return path;
}

// promtool's verdict on a metrics file: empty when it accepts it.
QString promtoolProblems(const QString& path) {
  QProcess check;
  check.setStandardInputFile(path);
  check.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
  if (!check.waitForStarted(10000)) return QStringLiteral("promtool did not start");
  if (!check.waitForFinished(30000)) return QStringLiteral("promtool did not end within 30 s");
  if (check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0) return {};
  return QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
}

class MetricsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_LAB();
    ASSERT_TRUE(home.isValid());
    if (QProcess::execute(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("command -v promtool >/dev/null")}) != 0)
      GTEST_SKIP() << "promtool is not installed (Debian's prometheus)";
    home.setLabWaits(QLatin1String(kLabTestWaits));
    metrics = QDir(home.tempPath()).filePath(QStringLiteral("orvane-upgrader.prom"));
    QFile config(home.systemConfigPath());
    ASSERT_TRUE(config.open(QIODevice::WriteOnly) && config.write("site = lab north\n") > 0);
  }

  QString metricsText() const { return QString::fromUtf8(readFileBytes(metrics)); }

  // The file exists, promtool accepts it, and it holds every line of `expected`.
  void expectFile(const QStringList& expected, const QStringList& absent = {}) const {
    ASSERT_TRUE(QFileInfo(metrics).isFile()) << metrics.toStdString();
    EXPECT_EQ(promtoolProblems(metrics), QString()) << metricsText().toStdString();
    const QString text = metricsText();
    for (const QString& line : expected) EXPECT_TRUE(text.contains(line)) << line.toStdString() << "\n" << text.toStdString();
    for (const QString& line : absent) EXPECT_FALSE(text.contains(line)) << line.toStdString() << "\n" << text.toStdString();
  }

  TempHome home;
  QString metrics;
};

// One device's name holds quotes, a backslash and a control character: escaped and
// filtered, and promtool still accepts the file.
TEST_F(MetricsFile, ScanWritesTheInventoryAlone) {
  Simulator sim(QJsonObject{{"devices", QJsonArray{labMeterDevice(0, "00-00-00-00-00-0A", "Pump \"A\" \\ \x07x"),
                                                   labMeterDevice(1, "00-00-00-00-00-0B", "Plain")}}});
  ASSERT_TRUE(sim.started());
  const ProgramRun run = home.run({QStringLiteral("--scan"), QStringLiteral("--metrics-file"), metrics});
  ASSERT_TRUE(run.finished) << run.standardError.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  const QString device = QStringLiteral("orvane_upgrader_device_info{site=\"lab north\",ip=\"%1\",i2c_address=\"\",mac=\"%2\","
                                        "name=\"%3\",type=\"18.3\",firmware=\"3.10\",result=\"\"} 1\n");
  expectFile({QStringLiteral("orvane_upgrader_devices{site=\"lab north\"} 2\n"),
              device.arg(labDeviceAddress(0), QStringLiteral("00-00-00-00-00-0A"), QStringLiteral("Pump \\\"A\\\" \\\\ ?x")),
              device.arg(labDeviceAddress(1), QStringLiteral("00-00-00-00-00-0B"), QStringLiteral("Plain"))},
             {QStringLiteral("orvane_upgrader_last_run"), QStringLiteral("orvane_upgrader_device_in_last_run")});
}

// The configuration's metrics-file serves a listing as the option does; --metrics-file
// without FILE refuses the listing before anything is sent.
TEST_F(MetricsFile, TheConfigurationNamesTheFileAndTheOptionNeedsOne) {
  Simulator sim(labDevicesConfig(1));
  ASSERT_TRUE(sim.started());
  QFile config(home.systemConfigPath());
  ASSERT_TRUE(config.open(QIODevice::Append) && config.write("metrics-file = " + metrics.toUtf8() + "\n") > 0);
  config.close();
  const ProgramRun run = home.run({QStringLiteral("--scan")});
  ASSERT_TRUE(run.finished) << run.standardError.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  expectFile({QStringLiteral("orvane_upgrader_devices{site=\"lab north\"} 1\n")});

  const ProgramRun bare = home.run({QStringLiteral("--scan"), QStringLiteral("--metrics-file")});
  ASSERT_TRUE(bare.finished) << bare.standardError.toStdString();
  EXPECT_EQ(bare.exitCode, 2);
  EXPECT_EQ(bare.standardError, QByteArray("orvane-upgrader: --metrics-file needs FILE, the metrics file to write\n"));
  EXPECT_TRUE(bare.standardOutput.isEmpty()) << bare.standardOutput.toStdString();
}

// Each run rewrites the file: its own run, and the devices the history knows.
TEST_F(MetricsFile, BatchCheckAndFleetRunsWriteTheirRun) {
  Simulator sim(gatewayConfig(kLabTestFlashTimeMs));
  ASSERT_TRUE(sim.started());
  const QString bin = writeGatewayFile(home.tempPath());
  ASSERT_FALSE(bin.isEmpty());
  const QString ip = labDeviceAddress(0);
  const QString device = QStringLiteral("ip=\"%1\",i2c_address=\"\",mac=\"00-1A-2B-3C-4D-01\",name=\"Gateway one\","
                                        "type=\"1.3\",firmware=\"3.11\",")
                             .arg(ip);

  const ProgramRun batch = home.run({"-IP", ip, "-B", bin, "--metrics-file", metrics}, {}, 120000);
  ASSERT_TRUE(batch.finished) << batch.standardError.toStdString();
  ASSERT_EQ(batch.exitCode, 0) << batch.standardError.toStdString();
  expectFile({QStringLiteral("orvane_upgrader_last_run_info{site=\"lab north\",mode=\"single\",stop_reason=\"none\"} 1\n"),
              QStringLiteral("orvane_upgrader_last_run_exit_code{site=\"lab north\"} 0\n"),
              QStringLiteral("orvane_upgrader_last_run_devices{site=\"lab north\",result=\"upgraded\"} 1\n"),
              device + QStringLiteral("result=\"upgraded\"} 1\n")});

  const ProgramRun check = home.run({"--check", "-IP", ip, "-B", bin, "--metrics-file", metrics}, {}, 60000);
  ASSERT_TRUE(check.finished) << check.standardError.toStdString();
  EXPECT_EQ(check.exitCode, 0) << check.standardError.toStdString();
  expectFile({QStringLiteral("mode=\"check\""), device + QStringLiteral("result=\"checked\"} 1\n"),
              QStringLiteral("orvane_upgrader_device_in_last_run{site=\"lab north\",ip=\"%1\",i2c_address=\"\"} 1\n").arg(ip)});

  QFile targets(QDir(home.tempPath()).filePath(QStringLiteral("targets")));
  ASSERT_TRUE(targets.open(QIODevice::WriteOnly) && targets.write(ip.toUtf8() + '\n') > 0);
  targets.close();
  const ProgramRun fleet =
      home.run({"--fleet", targets.fileName(), "-B", bin, "--metrics-file", metrics}, {}, 120000);
  ASSERT_TRUE(fleet.finished) << fleet.standardError.toStdString();
  EXPECT_EQ(fleet.exitCode, 0) << fleet.standardError.toStdString();
  expectFile({QStringLiteral("orvane_upgrader_last_run_info{site=\"lab north\",mode=\"fleet\",stop_reason=\"none\"} 1\n"),
              QStringLiteral("orvane_upgrader_last_run_devices{site=\"lab north\",result=\"current\"} 1\n"),
              device + QStringLiteral("result=\"current\"} 1\n")});
}

// A check whose file is refused asks no device: the run alone, with its exit code.
TEST_F(MetricsFile, ACheckWithARefusedFileWritesTheRunAlone) {
  const QString missing = QDir(home.tempPath()).filePath(QStringLiteral("missing.bin"));
  const ProgramRun check = home.run({"--check", "-IP", labDeviceAddress(0), "-B", missing, "--metrics-file", metrics});
  ASSERT_TRUE(check.finished) << check.standardError.toStdString();
  EXPECT_EQ(check.exitCode, 5) << check.standardError.toStdString();
  expectFile({QStringLiteral("orvane_upgrader_last_run_info{site=\"lab north\",mode=\"check\",stop_reason=\"none\"} 1\n"),
              QStringLiteral("orvane_upgrader_last_run_exit_code{site=\"lab north\"} 5\n"),
              QStringLiteral("orvane_upgrader_devices{site=\"lab north\"} 0\n")});
}

// A link planted as the metrics file: refused with one line, its target untouched, and
// the listing ends as it would have (0).
TEST_F(MetricsFile, ALinkIsRefusedAndItsTargetKept) {
  Simulator sim(labDevicesConfig(1));
  ASSERT_TRUE(sim.started());
  const QString target = QDir(home.tempPath()).filePath(QStringLiteral("target"));
  QFile file(target);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("precious\n") == 9);
  file.close();
  ASSERT_EQ(::symlink(target.toUtf8().constData(), metrics.toUtf8().constData()), 0);
  const ProgramRun run = home.run({QStringLiteral("--scan"), QStringLiteral("--metrics-file"), metrics});
  ASSERT_TRUE(run.finished) << run.standardError.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  EXPECT_TRUE(run.standardError.contains(
      (QStringLiteral("orvane-upgrader: the metrics file ") + metrics + QStringLiteral(" was not written: ")).toUtf8()))
      << run.standardError.toStdString();
  EXPECT_EQ(outputLines(run.standardOutput).size(), 1) << run.standardOutput.toStdString();
  EXPECT_TRUE(QFileInfo(metrics).isSymLink());
  EXPECT_EQ(readFileBytes(target), QByteArray("precious\n"));
}

}  // namespace

}  // namespace metrics_labtest
