// What becomes of a run when its process is stopped, killed or loses its output, and when
// a second process wants the same device, for real: the real program against simulated
// devices. The runs take short waits but a flashing wait long enough (2 s) for a signal to
// land inside it; the simulated devices are back from their restart well before its end.
#include "support/Lab.h"
#include "support/LabProgramTest.h"
#include "support/TempHome.h"
#include "unit/window_kit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDeadlineTimer>
#include <QProcess>
#include <QSet>
#include <gtest/gtest.h>

#include <csignal>

namespace run_safety_labtest {

using namespace orvane::test;

namespace {

constexpr char kWaits[] = "step=20,flash=2000,answer=3000,http=3000,ping=500";
constexpr char kInterrupted[] = "interrupted after activation: check with --verify";

// Simulated devices of the simulator's default type 1.1 at firmware 1.0, back 200 ms after
// their reset.
QJsonObject devicesConfig(int count) {
  QJsonArray devices;
  for (int i = 0; i < count; ++i)
    devices.append(QJsonObject{{"address", labDeviceAddress(i)}, {"flashTimeMs", kLabTestFlashTimeMs}});
  return QJsonObject{{"devices", devices}};
}

bool isEvent(const QJsonObject& r, const QString& device, const char* event) {
  return r.value("device") == device && r.value("event") == event;
}

bool isUploadStart(const QJsonObject& r, const QString& device) {
  return r.value("device") == device && r.value("proto") == "tcp" && r.value("port") == 8004 &&
         r.value("dir") == "in" && r.value("hex").toString().startsWith("0031");
}

int countRecords(const Simulator& sim, const std::function<bool(const QJsonObject&)>& pred) {
  int n = 0;
  for (const QJsonObject& r : sim.records()) n += pred(r) ? 1 : 0;
  return n;
}

// Reads standard error into `err` until it holds `text` or the time is up. Signals of one
// kind that come before the first was handled are merged by the kernel: a test that sends a
// second one waits for the program's word on the first.
bool waitForStandardError(QProcess& process, QByteArray& err, const char* text, int timeoutMs) {
  const QDeadlineTimer deadline(timeoutMs);
  while (!err.contains(text)) {
    if (deadline.hasExpired() || process.state() != QProcess::Running) return false;
    process.waitForReadyRead(50);
    err += process.readAllStandardError();
  }
  return true;
}

class RunSafetyLab : public LabProgramTest {
 public:
  void SetUp() override {
    LabProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home.setLabWaits(QString::fromLatin1(kWaits));
    // Version 1.5 for devices at 1.0; 256 KiB, so that an upload lasts a moment.
    bin = windowkit::writeFile(home.tempPath(), "fw-1.5.bin",
                               windowkit::firmwareImage("00 01 00 01", "00 01 00 05", "00 00 00 00",
                                                        QByteArray(256 << 10, '\x5A')));
    ASSERT_FALSE(bin.isEmpty());
  }

  QString targetsFile(int devices) {
    QByteArray lines;
    for (int i = 0; i < devices; ++i) lines += labDeviceAddress(i).toLatin1() + '\n';
    return windowkit::writeFile(home.tempPath(), "targets.txt", lines);
  }

  void start(QProcess& process, const QStringList& arguments) {
    process.setProcessEnvironment(home.environment());
    process.start(builtProgram(), arguments);
    ASSERT_TRUE(process.waitForStarted(10000));
  }

  // The history as its lines say it, oldest first.
  QList<QJsonObject> historyLines() const {
    QList<QJsonObject> records;
    for (const QByteArray& line : readFileBytes(home.logDirectory() + "/history.jsonl").split('\n'))
      if (!line.isEmpty()) records.append(QJsonDocument::fromJson(line).object());
    return records;
  }

  QList<QJsonObject> historyOf(const QString& device) const {
    QList<QJsonObject> out;
    for (const QJsonObject& r : historyLines())
      if (r.value("ip") == device) out.append(r);
    return out;
  }

  QString bin;
};

// A closing terminal (SIGHUP, more than once) during the flashing wait of a fleet's first
// devices: no further device starts, the activated devices finish their restart and
// verification, every device gets its history line and the summary is printed.
TEST_F(RunSafetyLab, SighupInAFleetsFlashingWaitLetsTheActivatedDevicesFinish) {
  constexpr int kDevices = 4;
  Simulator sim(devicesConfig(kDevices));
  ASSERT_TRUE(sim.started());
  QProcess process;
  start(process, {"--fleet", targetsFile(kDevices), "-B", bin, "--jobs", "2", "--json"});
  for (int i = 0; i < 2; ++i) {
    const QString device = labDeviceAddress(i);
    ASSERT_TRUE(sim.waitForRecord([&](const QJsonObject& r) { return isEvent(r, device, "reset"); }, 30000))
        << device.toStdString();
  }
  // A closing terminal sends SIGHUP more than once: the second one changes nothing.
  QByteArray err;
  ::kill(pid_t(process.processId()), SIGHUP);
  ASSERT_TRUE(waitForStandardError(process, err, "stopping (SIGHUP)", 5000)) << err.toStdString();
  ::kill(pid_t(process.processId()), SIGHUP);
  ASSERT_TRUE(process.waitForFinished(60000));
  err += process.readAllStandardError();
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << err.toStdString();
  EXPECT_EQ(process.exitCode(), 130) << err.toStdString();
  EXPECT_FALSE(err.contains("aborted at once")) << err.toStdString();

  const QList<QJsonObject> out = jsonLines(process.readAllStandardOutput());
  ASSERT_FALSE(out.isEmpty());
  const QJsonObject summary = out.last();
  ASSERT_EQ(summary.value("event"), "summary");
  const QJsonArray results = summary.value("results").toArray();
  ASSERT_EQ(results.size(), kDevices);

  for (int i = 0; i < kDevices; ++i) {
    const QString device = labDeviceAddress(i);
    const bool activated = countRecords(sim, [&](const QJsonObject& r) { return isEvent(r, device, "activated"); }) > 0;
    const QString result = results[i].toObject().value("result").toString();
    // The devices being flashed when the signal came went on to their end.
    if (i < 2) {
      EXPECT_TRUE(activated) << device.toStdString();
      EXPECT_EQ(result, "upgraded") << device.toStdString();
    }
    // Every device has one line that ends its run; an activated one its activating line
    // before it, the device's own record confirming the restart.
    const QList<QJsonObject> lines = historyOf(device);
    ASSERT_EQ(lines.size(), activated ? 2 : 1) << device.toStdString();
    EXPECT_EQ(lines.last().value("result").toString(), result) << device.toStdString();
    EXPECT_FALSE(lines.last().contains("record")) << device.toStdString();
    if (activated) {
      EXPECT_EQ(lines.first().value("record"), "activating") << device.toStdString();
      EXPECT_EQ(result, "upgraded") << device.toStdString();
      EXPECT_EQ(countRecords(sim, [&](const QJsonObject& r) { return isEvent(r, device, "flashed"); }), 1);
    } else {
      EXPECT_EQ(result, "cancelled") << device.toStdString();
    }
  }
  // The last device never started: nothing reached it.
  const QString last = labDeviceAddress(kDevices - 1);
  EXPECT_EQ(countRecords(sim, [&](const QJsonObject& r) { return r.value("device") == last && r.value("proto") == "tcp"; }),
            0);
}

// Standard output going away (a pipe into `head`) never ends a run: it goes on to its end,
// its history line is written, and standard error says once that the output was cut.
TEST_F(RunSafetyLab, OutputPipedIntoAReaderThatClosesEarlyDoesNotEndTheRun) {
  struct Case {
    const char* name;
    QStringList arguments;
  };
  const QString device = labDeviceAddress(0);
  const QList<Case> cases = {
      {"single run", {"-IP", device, "-B", bin}},
      // In a pipe a fleet prints a device's line at its end; --verbose prints its lines
      // while it runs, so that the reader is gone before the run ends.
      {"fleet", {"--fleet", targetsFile(1), "-B", bin, "--verbose"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator sim(devicesConfig(1));
    ASSERT_TRUE(sim.started());
    const qsizetype before = historyOf(device).size();
    QProcess process;
    process.setProcessEnvironment(home.environment());
    // head takes the first line and leaves; the program's exit code is the pipe's first.
    process.start("bash", QStringList{"-c", "\"$0\" \"$@\" | head -n 1 >/dev/null; exit ${PIPESTATUS[0]}",
                                      builtProgram()} +
                              c.arguments);
    ASSERT_TRUE(process.waitForFinished(60000));
    const QByteArray err = process.readAllStandardError();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << err.toStdString();
    EXPECT_EQ(err.count("standard output was closed"), 1) << err.toStdString();
    const QList<QJsonObject> lines = historyOf(device).mid(before);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last().value("result"), "upgraded");
    EXPECT_EQ(countRecords(sim, [&](const QJsonObject& r) { return isEvent(r, device, "flashed"); }), 1);
  }
}

// A process that dies in the flashing wait (SIGKILL, or a second Ctrl-C that aborts at
// once) leaves the activating line, and --history names the device to check.
TEST_F(RunSafetyLab, KilledInTheFlashingWaitLeavesTheActivationOnRecord) {
  struct Case {
    const char* name;
    QList<int> signalsSent;
    bool normalExit;
  };
  const QList<Case> cases = {
      {"SIGKILL", {SIGKILL}, false},
      {"second Ctrl-C", {SIGINT, SIGINT}, true},
  };
  const QString device = labDeviceAddress(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome runHome;
    runHome.setLabWaits(QString::fromLatin1(kWaits));
    Simulator sim(devicesConfig(1));
    ASSERT_TRUE(sim.started());
    QProcess process;
    process.setProcessEnvironment(runHome.environment());
    process.start(builtProgram(), {"-IP", device, "-B", bin});
    ASSERT_TRUE(process.waitForStarted(10000));
    ASSERT_TRUE(sim.waitForRecord([&](const QJsonObject& r) { return isEvent(r, device, "reset"); }, 30000));
    QByteArray err;
    for (int i = 0; i < c.signalsSent.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(waitForStandardError(process, err, "stopping (Ctrl-C)", 5000)) << err.toStdString();
      }
      ::kill(pid_t(process.processId()), c.signalsSent[i]);
    }
    ASSERT_TRUE(process.waitForFinished(10000));
    err += process.readAllStandardError();
    if (c.normalExit) {
      EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
      EXPECT_EQ(process.exitCode(), 130) << err.toStdString();
      EXPECT_TRUE(err.contains("aborted at once")) << err.toStdString();
    } else {
      EXPECT_EQ(process.exitStatus(), QProcess::CrashExit);
    }

    const ProgramRun table = runHome.run({"--history"});
    ASSERT_TRUE(table.finished);
    const QStringList rows = outputLines(table.standardOutput);
    ASSERT_EQ(rows.size(), 2) << table.standardOutput.toStdString();
    EXPECT_TRUE(rows[1].contains(device)) << rows[1].toStdString();
    EXPECT_TRUE(rows[1].contains(kInterrupted)) << rows[1].toStdString();

    const ProgramRun json = runHome.run({"--history", "--json"});
    const QList<QJsonObject> records = jsonLines(json.standardOutput);
    ASSERT_EQ(records.size(), 1) << json.standardOutput.toStdString();
    const QJsonObject r = records[0];
    EXPECT_EQ(r.value("record"), "activating");
    EXPECT_EQ(r.value("result"), "activating");
    EXPECT_EQ(r.value("target"), "bin");
    EXPECT_EQ(r.value("ip"), device);
    EXPECT_EQ(r.value("mac"), "02-00-0A-4D-01-01");
    EXPECT_EQ(r.value("name"), "Sim 1");
    EXPECT_EQ(r.value("from").toObject().value("text"), "1.0");
    EXPECT_EQ(r.value("version").toObject().value("text"), "1.5");
    EXPECT_EQ(r.value("files").toArray().at(0).toObject().value("sha256").toString().size(), 64);
    EXPECT_FALSE(r.contains("exitCode"));
  }
}

// Two processes for one device: the second finds it busy, says by which process, and
// writes nothing; the device gets one upload and one activation.
TEST_F(RunSafetyLab, TwoProcessesOnOneDeviceGiveOneUpload) {
  struct Case {
    const char* name;
    bool fleet;
  };
  const QList<Case> cases = {{"single run", false}, {"fleet", true}};
  const QString device = labDeviceAddress(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Simulator sim(devicesConfig(1));
    ASSERT_TRUE(sim.started());
    const qsizetype before = historyOf(device).size();
    QProcess first;
    start(first, {"-IP", device, "-B", bin});
    ASSERT_TRUE(sim.waitForRecord([&](const QJsonObject& r) { return isUploadStart(r, device); }, 30000));

    QProcess second;
    start(second, c.fleet ? QStringList{"--fleet", targetsFile(1), "-B", bin, "--json"}
                          : QStringList{"-IP", device, "-B", bin, "--json"});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(first.state(), QProcess::Running) << "the first run ended before the second one was refused";
    const QByteArray err = second.readAllStandardError();
    const QString reason = QStringLiteral("being upgraded by process %1").arg(first.processId());
    EXPECT_EQ(second.exitCode(), 1) << err.toStdString();
    const QList<QJsonObject> out = jsonLines(second.readAllStandardOutput());
    ASSERT_FALSE(out.isEmpty());
    const QJsonObject result =
        c.fleet ? out.last().value("results").toArray().at(0).toObject() : out.last();
    EXPECT_EQ(result.value("result"), "busy");
    EXPECT_EQ(result.value("reason").toString(), reason);
    if (!c.fleet) {
      EXPECT_TRUE(err.contains(("busy: " + reason).toUtf8())) << err.toStdString();
    }

    ASSERT_TRUE(first.waitForFinished(60000));
    EXPECT_EQ(first.exitCode(), 0) << first.readAllStandardError().toStdString();
    EXPECT_EQ(countRecords(sim, [&](const QJsonObject& r) { return isUploadStart(r, device); }), 1);
    EXPECT_EQ(countRecords(sim, [&](const QJsonObject& r) { return isEvent(r, device, "activated"); }), 1);
    // The busy run is on record too: one line of its own beside the other run's two.
    const QList<QJsonObject> lines = historyOf(device).mid(before);
    ASSERT_EQ(lines.size(), 3);
    QStringList results;
    for (const QJsonObject& r : lines) results << r.value("result").toString();
    results.sort();
    EXPECT_EQ(results, QStringList({"activating", "busy", "upgraded"}));
  }
}

}  // namespace

}  // namespace run_safety_labtest
