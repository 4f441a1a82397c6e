// The command line's safety with the real program against the device simulator: a
// mistyped option refuses every run before any packet; the same safety options in a
// single run and in a fleet, each with its own defaults; the configuration files under the
// command line; the lines that end a run.
#include "support/FleetRecord.h"
#include "support/Lab.h"
#include "support/LabProgramTest.h"
#include "support/TempHome.h"
#include "unit/window_kit.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <gtest/gtest.h>

namespace command_line_safety_labtest {

using namespace orvane::test;

namespace {

// The gateway runs 3.10 (type 1.3) and restarts in 200 ms.
class CommandLineSafetyLab : public LabProgramTest {
 protected:
  // A .bin of the gateway's type at firmware 3.<minor>.
  QString bin(int minor) {
    const QByteArray word = QByteArray("00 03 00 ") + QByteArray::number(minor, 16).rightJustified(2, '0');
    return windowkit::writeFile(home.tempPath(), QStringLiteral("gateway-3.%1.bin").arg(minor),
                                windowkit::firmwareImage("00 01 00 03", word.constData(), "00 00 00 00",
                                                         QByteArray(900, '\x42')));
  }
  QString targets() {
    return windowkit::writeFile(home.tempPath(), QStringLiteral("targets.txt"), labDeviceAddress(0).toLatin1() + "\n");
  }
  static void writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(path.left(path.lastIndexOf(u'/')));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
  }
  // Uploads the simulator has seen start so far.
  static int uploads(const Simulator& sim) {
    return deviceUploads(sim.records()).value(labDeviceAddress(0)).uploadStarts;
  }
  static void expectNothingReached(const Simulator& sim, const std::string& what) {
    for (const QJsonObject& r : sim.records()) {
      EXPECT_NE(r.value("event"), "connection") << what;
      EXPECT_FALSE(r.contains("proto")) << what << ": " << r.value("port").toInt();
    }
  }

};

TEST_F(CommandLineSafetyLab, AMistypedOptionRefusesEveryRunBeforeAnyPacket) {
  Simulator sim(gatewayConfig(kLabTestFlashTimeMs));
  ASSERT_TRUE(sim.started());
  const QString device = labDeviceAddress(0);
  const QString file = bin(11);
  const struct {
    QStringList arguments;
    const char* line;
  } cases[] = {
      {{"-IP", device, "-B", file, "--no-downgrad"}, "unknown option --no-downgrad; did you mean --no-downgrade?"},
      {{"--fleet", targets(), "-B", file, "--chek"}, "unknown option --chek; did you mean --check?"},
      {{"--check", "-IP", device, "-B", file, "--jsn"}, "unknown option --jsn; did you mean --json?"},
      {{"--verify", "-IP", device, "-B", file, "stray"},
       "unexpected argument \"stray\": not an option or an option's value (see --help)"},
      {{"--scan", "--jsno"}, "unknown option --jsno; did you mean --json?"},
      {{"--scan-i2c", device, "--restart-timeout", "5"}, "--restart-timeout does not go with --scan-i2c (see --help)"},
  };
  for (const auto& c : cases) {
    const std::string what = c.arguments.join(u' ').toStdString();
    QFile::remove(home.errorLogPath());
    const ProgramRun run = home.run(c.arguments, {}, 30000);
    ASSERT_TRUE(run.finished) << what;
    EXPECT_EQ(run.exitCode, 2) << what;
    EXPECT_EQ(outputLines(run.standardError), QStringList{QStringLiteral("orvane-upgrader: ") + QLatin1String(c.line)})
        << what;
    EXPECT_TRUE(run.standardOutput.isEmpty()) << what << run.standardOutput.toStdString();
  }
  expectNothingReached(sim, "any mistyped run");
  EXPECT_TRUE(readFileBytes(home.logDirectory() + "/history.jsonl").isEmpty());
}

// --skip-current / --force in both modes, a file at the version the device runs: a single
// run flashes it again unless told, a fleet leaves it unless told.
TEST_F(CommandLineSafetyLab, TheSafetyOptionsInBothModesWithTheirDefaults) {
  Simulator sim(gatewayConfig(kLabTestFlashTimeMs));
  ASSERT_TRUE(sim.started());
  const QString same = bin(10);
  const QString fleet = targets();
  const struct {
    QStringList arguments;
    bool flashes;
  } cases[] = {
      {{"-IP", labDeviceAddress(0), "-B", same}, true},
      {{"-IP", labDeviceAddress(0), "-B", same, "--skip-current"}, false},
      {{"--fleet", fleet, "-B", same}, false},
      {{"--fleet", fleet, "-B", same, "--force"}, true},
  };
  for (const auto& c : cases) {
    const std::string what = c.arguments.join(u' ').toStdString();
    const int before = uploads(sim);
    const ProgramRun run = home.run(c.arguments, {}, 60000);
    ASSERT_TRUE(run.finished) << what;
    EXPECT_EQ(run.exitCode, 0) << what << run.standardOutput.toStdString() << run.standardError.toStdString();
    EXPECT_EQ(uploads(sim) - before, c.flashes ? 1 : 0) << what;
  }
  // Both of a pair refuse either mode.
  for (const QStringList& arguments :
       {QStringList{"-IP", labDeviceAddress(0), "-B", same, "--skip-current", "--force"},
        QStringList{"--fleet", fleet, "-B", same, "--no-downgrade", "--allow-downgrade"}}) {
    const ProgramRun run = home.run(arguments, {}, 30000);
    EXPECT_EQ(run.exitCode, 2) << arguments.join(u' ').toStdString();
    EXPECT_TRUE(QString::fromLocal8Bit(run.standardError).contains("cannot be used together"));
  }
}

// A single run that wrote nothing says so, and every single run ends with the line of what
// it changed.
TEST_F(CommandLineSafetyLab, ASingleRunEndsWithWhatItChanged) {
  Simulator sim(gatewayConfig(kLabTestFlashTimeMs));
  ASSERT_TRUE(sim.started());
  const QString device = labDeviceAddress(0);
  const ProgramRun current = home.run({"-IP", device, "-B", bin(10), "--skip-current"}, {}, 60000);
  ASSERT_TRUE(current.finished);
  EXPECT_EQ(current.exitCode, 0);
  const QStringList currentLines = outputLines(current.standardOutput);
  EXPECT_TRUE(currentLines.contains("Nothing to do: already at 3.10.")) << current.standardOutput.toStdString();
  EXPECT_FALSE(currentLines.contains("Upgrade finished successfully."));
  EXPECT_EQ(currentLines.last(), device + " Gateway one: 3.10 (current)");

  const ProgramRun upgraded = home.run({"-IP", device, "-B", bin(11)}, {}, 60000);
  ASSERT_TRUE(upgraded.finished);
  EXPECT_EQ(upgraded.exitCode, 0) << upgraded.standardError.toStdString();
  const QStringList upgradedLines = outputLines(upgraded.standardOutput);
  EXPECT_TRUE(upgradedLines.contains("Upgrade finished successfully."));
  EXPECT_EQ(upgradedLines.last(), device + " Gateway one: 3.10 → 3.11 (upgraded)");
}

// Nothing answers at the I2C address: behind a gateway the address is empty, behind a
// device that is no gateway there is no bus at all; each says so, and what to do next.
TEST_F(CommandLineSafetyLab, AMissingI2cDeviceIsToldApartFromADeviceThatIsNoGateway) {
  QJsonObject config = gatewayConfig(kLabTestFlashTimeMs);
  QJsonArray devices = config.value("devices").toArray();
  devices.append(labMeterDevice(1, "00-1A-2B-3C-4D-02", "Meter two"));
  config.insert("devices", devices);
  Simulator sim(config);
  ASSERT_TRUE(sim.started());
  const QString bi2 = windowkit::writeFile(home.tempPath(), QStringLiteral("sensor.bi2"),
                                           windowkit::firmwareImage("00 05 00 01", "00 01 00 03", "00 00 00 00"));
  const struct {
    QString device;
    QString line;
  } cases[] = {
      {labDeviceAddress(0), labDeviceAddress(0) + ": no I2C device answers at I2C address 80 (I2C bus timeout (error "
                                                  "= 2)). See what is on its bus with --scan-i2c " +
                                labDeviceAddress(0) + ". Nothing was written."},
      {labDeviceAddress(1), labDeviceAddress(1) + " is not an I2C gateway (firmware type 18.3): no I2C device can be "
                                                  "behind it. Nothing was written."},
  };
  for (const auto& c : cases) {
    const ProgramRun run = home.run({"-IP", c.device, "-B2", bi2, "-I2CA", "80"}, {}, 60000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    // The file has no release manifest beside it: said first, then the run's end.
    EXPECT_EQ(outputLines(run.standardError),
              (QStringList{"orvane-upgrader: unsigned file: " + bi2 + " (no manifest " + home.tempPath() +
                               "/release.json)",
                           "orvane-upgrader: " + c.line}));
  }
}

// The configuration files set the defaults of both modes; the command line is over them;
// a bad line refuses every run before any packet, naming its file and line.
TEST_F(CommandLineSafetyLab, TheConfigurationFilesUnderTheCommandLine) {
  Simulator sim(gatewayConfig(kLabTestFlashTimeMs));
  ASSERT_TRUE(sim.started());
  const QString device = labDeviceAddress(0);
  const QString same = bin(10);
  const QString older = bin(9);

  writeText(home.systemConfigPath(), "# the site's rules\nno-downgrade = yes\n");
  writeText(home.userConfigPath(), "skip-current = yes\n");
  const struct {
    QStringList arguments;
    int exitCode;
    bool flashes;
  } cases[] = {
      {{"-IP", device, "-B", same}, 0, false},                     // the user's skip-current
      {{"-IP", device, "-B", older}, 4, false},                    // the system's no-downgrade
      {{"-IP", device, "-B", same, "--force"}, 0, true},           // the command line over both
  };
  for (const auto& c : cases) {
    const std::string what = c.arguments.join(u' ').toStdString();
    const int before = uploads(sim);
    const ProgramRun run = home.run(c.arguments, {}, 60000);
    ASSERT_TRUE(run.finished) << what;
    EXPECT_EQ(run.exitCode, c.exitCode) << what << run.standardError.toStdString();
    EXPECT_EQ(uploads(sim) - before, c.flashes ? 1 : 0) << what;
  }

  writeText(home.userConfigPath(), "skip-current = yes\njobs = 100\n");
  for (const QStringList& arguments : {QStringList{"-IP", device, "-B", same}, QStringList{"--scan"}, QStringList{}}) {
    const int before = int(sim.records().size());
    const ProgramRun run = home.run(arguments, {}, 30000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 2) << arguments.join(u' ').toStdString();
    EXPECT_EQ(outputLines(run.standardError),
              QStringList{"orvane-upgrader: " + home.userConfigPath() + ":2: jobs = 100: expected a whole number from 1 to 64"});
    EXPECT_EQ(int(sim.records().size()), before) << arguments.join(u' ').toStdString();
  }
}

}  // namespace

}  // namespace command_line_safety_labtest
