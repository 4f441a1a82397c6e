// Staged fleet runs of the real program against the simulator: a canary that fails leaves
// every other device untouched, a wave waits for the one before, a failure limit stops the run, --retry runs exactly the
// devices an earlier run did not finish, a report matches the summary, a range of mixed
// types skips the devices no file is for, and a pipe gets one line per device.
#include "support/FleetRecord.h"
#include "support/Lab.h"
#include "support/LabProgramTest.h"
#include "support/TempHome.h"
#include "unit/window_kit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <map>

namespace rollout_labtest {

using namespace orvane::test;

namespace {

constexpr int kRunTimeoutMs = 120000;
const char* const kGatewayType = "00010003";
const char* const kMeterType = "00120003";
const char* const kAt310 = "0201030A";

// The devices of a test: a type and, for a device that fails after its upload, a readback
// that does not match.
struct Device {
  const char* type = kGatewayType;
  bool failsAfterUpload = false;
};

QJsonObject simulatorConfig(const std::vector<Device>& devices) {
  QJsonArray list;
  for (size_t i = 0; i < devices.size(); ++i) {
    QJsonObject o{{"address", labDeviceAddress(int(i))}, {"type", devices[i].type}, {"versionWord", kAt310},
                  {"flashTimeMs", kLabTestFlashTimeMs}};
    if (devices[i].failsAfterUpload) o.insert("faults", QJsonObject{{"corruptReadback", 2}});
    list.append(o);
  }
  return QJsonObject{{"devices", list}};
}

class RolloutLab : public LabProgramTest {
 public:
  void SetUp() override {
    LabProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    binPath = windowkit::writeFile(home.tempPath(), "gw.bin",
                                   windowkit::firmwareImage("00 01 00 03", "00 03 00 0B", "00 00 00 00",
                                                            QByteArray(4 << 10, '\x42')));
  }

  // One address a line.
  QString writeTargets(int count) {
    QByteArray text;
    for (int i = 0; i < count; ++i) text += labDeviceAddress(i).toLatin1() + '\n';
    return windowkit::writeFile(home.tempPath(), "targets.txt", text);
  }

  ProgramRun fleet(const QStringList& arguments) {
    return home.run(QStringList{"-B", binPath, "--restart-timeout", "1"} + arguments, {}, kRunTimeoutMs);
  }

  QString binPath;
};

// The summary's results by address.
std::map<QString, QJsonObject> resultsOf(const QJsonObject& summary) {
  std::map<QString, QJsonObject> out;
  for (const QJsonValue& v : summary.value("results").toArray()) out[v.toObject().value("ip").toString()] = v.toObject();
  return out;
}

// The addresses with a result line among the events.
QStringList resultLines(const QList<QJsonObject>& lines) {
  QStringList ips;
  for (const QJsonObject& o : lines)
    if (o.value("event") == "result") ips << o.value("ip").toString();
  return ips;
}

TEST_F(RolloutLab, AFailingCanaryLeavesEveryOtherDeviceUntouched) {
  std::vector<Device> devices(5);
  devices[0].failsAfterUpload = true;
  Simulator sim(simulatorConfig(devices));
  ASSERT_TRUE(sim.started());
  const ProgramRun run = fleet({"--fleet", writeTargets(5), "--canary", "1", "--jobs", "8", "--json"});
  ASSERT_TRUE(run.finished) << run.standardError.toStdString();
  EXPECT_EQ(run.exitCode, 1) << run.standardError.toStdString();
  const QList<QJsonObject> lines = jsonLines(run.standardOutput);
  ASSERT_FALSE(lines.isEmpty());
  const QJsonObject summary = lines.last();
  EXPECT_EQ(summary.value("stopReason"), "canary");
  EXPECT_EQ(summary.value("stopped"), false) << "no stop signal";
  EXPECT_EQ(resultLines(lines), QStringList{labDeviceAddress(0)}) << "only the canary ran";
  const auto results = resultsOf(summary);
  EXPECT_EQ(results.at(labDeviceAddress(0)).value("result"), "failed");
  for (int i = 1; i < 5; ++i) {
    const QJsonObject r = results.at(labDeviceAddress(i));
    EXPECT_EQ(r.value("result"), "not-started") << i;
    EXPECT_TRUE(r.value("reason").toString().contains("the canary " + labDeviceAddress(0) + " ended failed"))
        << r.value("reason").toString().toStdString();
  }
  EXPECT_TRUE(run.standardError.contains("stopped by --canary")) << run.standardError.toStdString();
  // The simulator's record: the others were asked who they are (the probe, before
  // anything else) but never connected to, on any port.
  const QMap<QString, DeviceUpload> uploads = deviceUploads(sim.records());
  EXPECT_EQ(uploads.value(labDeviceAddress(0)).uploadStarts, 1);
  EXPECT_EQ(uploads.value(labDeviceAddress(0)).activations, 0);
  for (int i = 1; i < 5; ++i) {
    const DeviceUpload u = uploads.value(labDeviceAddress(i));
    EXPECT_EQ(u.tcpConnections, 0) << labDeviceAddress(i).toStdString();
    EXPECT_EQ(u.uploadStarts, 0) << labDeviceAddress(i).toStdString();
  }
  // The history says why the others were left out.
  const ProgramRun history = home.run({"--history", "--json", "--result", "not-started"}, {}, 30000);
  ASSERT_TRUE(history.finished);
  const QList<QJsonObject> records = jsonLines(history.standardOutput);
  EXPECT_EQ(records.size(), 4);
  for (const QJsonObject& r : records) EXPECT_EQ(r.value("stopReason"), "canary");
}

TEST_F(RolloutLab, MaxFailuresStopsAfterTheSecondFailure) {
  std::vector<Device> devices(6);
  for (int i : {0, 1, 2}) devices[size_t(i)].failsAfterUpload = true;
  Simulator sim(simulatorConfig(devices));
  ASSERT_TRUE(sim.started());
  // One at a time: the second failure ends the run before the third device starts.
  const ProgramRun run = fleet({"--fleet", writeTargets(6), "--max-failures", "2", "--jobs", "1"});
  ASSERT_TRUE(run.finished) << run.standardError.toStdString();
  EXPECT_EQ(run.exitCode, 1) << run.standardError.toStdString();
  const QString out = QString::fromUtf8(run.standardOutput);
  EXPECT_TRUE(out.contains("2 failed, 4 not started (of 6)")) << out.toStdString();
  EXPECT_TRUE(out.contains("; stopped by --max-failures: 2 failed devices reached the failure limit of 2"))
      << out.toStdString();
  const QMap<QString, DeviceUpload> uploads = deviceUploads(sim.records());
  for (int i = 2; i < 6; ++i) EXPECT_EQ(uploads.value(labDeviceAddress(i)).tcpConnections, 0) << i;
}

// Waves: the second wave starts only when the first has ended, whatever --jobs allows.
TEST_F(RolloutLab, AWaveStartsWhenTheOneBeforeHasEnded) {
  const std::vector<Device> devices(4);
  Simulator sim(simulatorConfig(devices));
  ASSERT_TRUE(sim.started());
  const ProgramRun run = fleet({"--fleet", writeTargets(4), "--waves", "1,100%", "--jobs", "8", "--json"});
  ASSERT_TRUE(run.finished) << run.standardError.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  EXPECT_TRUE(jsonLines(run.standardOutput).last().value("stopReason").isNull());
  // The connections, in the simulator's time: the first device's all come before any of
  // the others'.
  qint64 firstWaveLast = -1, secondWaveFirst = -1;
  for (const QJsonObject& r : sim.records()) {
    if (r.value("event") != "connection") continue;
    const qint64 t = qint64(r.value("t").toDouble());
    if (r.value("device") == labDeviceAddress(0)) firstWaveLast = qMax(firstWaveLast, t);
    else if (secondWaveFirst < 0 || t < secondWaveFirst) secondWaveFirst = t;
  }
  ASSERT_GE(firstWaveLast, 0);
  ASSERT_GE(secondWaveFirst, 0);
  EXPECT_LE(firstWaveLast, secondWaveFirst);
  const QMap<QString, DeviceUpload> uploads = deviceUploads(sim.records());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(uploads.value(labDeviceAddress(i)).activations, 1) << i;
}

TEST_F(RolloutLab, RetryRunsExactlyTheUnfinishedDevicesAndTheReportsMatchTheSummary) {
  std::vector<Device> devices(5);
  devices[1].failsAfterUpload = true;
  devices[3].failsAfterUpload = true;
  Simulator sim(simulatorConfig(devices));
  ASSERT_TRUE(sim.started());
  const QString csvPath = home.tempPath() + "/report.csv";
  const QString jsonPath = home.tempPath() + "/report.json";
  const ProgramRun first = fleet({"--fleet", writeTargets(5), "--json", "--report", csvPath});
  ASSERT_TRUE(first.finished) << first.standardError.toStdString();
  EXPECT_EQ(first.exitCode, 1);
  const QJsonObject summary = jsonLines(first.standardOutput).last();
  ASSERT_EQ(summary.value("event"), "summary");

  // The CSV report: one row per device of the summary, in its order, with its result.
  const QStringList csv = QString::fromUtf8(readFileBytes(csvPath)).split("\r\n", Qt::SkipEmptyParts);
  const QJsonArray results = summary.value("results").toArray();
  ASSERT_EQ(csv.size(), results.size() + 1) << csv.join('\n').toStdString();
  EXPECT_EQ(csv[0], "address,name,MAC,type,before,after,result,reason,seconds,attempt");
  for (qsizetype i = 0; i < results.size(); ++i) {
    const QJsonObject r = results[i].toObject();
    const QStringList cells = csv[i + 1].split(',');
    EXPECT_EQ(cells.value(0), r.value("ip").toString());
    EXPECT_EQ(cells.value(1), r.value("name").toString());
    EXPECT_EQ(cells.value(2), r.value("mac").toString());
    EXPECT_EQ(cells.value(3), r.value("type").toObject().value("text").toString());
    EXPECT_EQ(cells.value(4), r.value("from").toObject().value("text").toString());
    EXPECT_EQ(cells.value(6), r.value("result").toString());
    EXPECT_EQ(cells.value(8), QString::number(r.value("seconds").toDouble(), 'f', 1));
    EXPECT_EQ(cells.value(9), "1");
  }

  // The retry, from the first run's --json output: the two failed devices, nothing else.
  const QString earlier = windowkit::writeFile(home.tempPath(), "first.jsonl", first.standardOutput);
  const qsizetype recordsBefore = sim.records().size();
  const ProgramRun retry = fleet({"--retry", earlier, "--json", "--report", jsonPath});
  ASSERT_TRUE(retry.finished) << retry.standardError.toStdString();
  EXPECT_EQ(retry.exitCode, 1) << "the faults are still there";
  const QList<QJsonObject> lines = jsonLines(retry.standardOutput);
  ASSERT_FALSE(lines.isEmpty());
  QStringList ran = resultLines(lines);
  ran.sort();
  EXPECT_EQ(ran, (QStringList{labDeviceAddress(1), labDeviceAddress(3)}));
  QSet<QString> touched;
  for (const QJsonObject& r : sim.records().mid(recordsBefore))
    if (r.value("event") == "connection") touched.insert(r.value("device").toString());
  EXPECT_EQ(touched, (QSet<QString>{labDeviceAddress(1), labDeviceAddress(3)}));
  const QJsonObject again = lines.last();
  EXPECT_EQ(again.value("devices").toInt(), 2);
  for (const QJsonValue& v : again.value("results").toArray()) EXPECT_EQ(v.toObject().value("attempt").toInt(), 2);
  // The JSON report is the summary object.
  EXPECT_EQ(QJsonDocument::fromJson(readFileBytes(jsonPath)).object(), again);

  // A file that is no run's output is refused before anything is sent.
  const QString garbled = windowkit::writeFile(home.tempPath(), "garbled.json", "{\"event\": \"summ");
  const qsizetype recordsThen = sim.records().size();
  const ProgramRun refused = fleet({"--retry", garbled});
  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_TRUE(refused.standardError.contains("--retry " + garbled.toUtf8() + ": not the --json output"))
      << refused.standardError.toStdString();
  EXPECT_EQ(sim.records().size(), recordsThen);
}

TEST_F(RolloutLab, AMixedRangeSkipsOtherTypesAndAPipeGetsOneLinePerDevice) {
  const std::vector<Device> devices{{kGatewayType}, {kMeterType}, {kGatewayType}, {kMeterType}};
  Simulator sim(simulatorConfig(devices));
  ASSERT_TRUE(sim.started());
  const QString range = labDeviceAddress(0) + "-" + labDeviceAddress(3) + "\n";
  const QString targets = windowkit::writeFile(home.tempPath(), "range.txt", range.toUtf8());
  const ProgramRun run = fleet({"--fleet", targets});
  ASSERT_TRUE(run.finished) << run.standardError.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.standardOutput.toStdString() << run.standardError.toStdString();
  const QStringList lines = outputLines(run.standardOutput);
  // Standard output is a pipe here: a time-stamped line per device, then the table.
  const qsizetype blank = lines.indexOf(QString());
  ASSERT_EQ(blank, 4) << lines.join('\n').toStdString();
  const QRegularExpression stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ 10\.77\.1\.\d+( [^:]*)?: )");
  for (qsizetype i = 0; i < blank; ++i) EXPECT_TRUE(stamped.match(lines[i]).hasMatch()) << lines[i].toStdString();
  for (int i : {1, 3}) {
    const QStringList mine = lines.filter(labDeviceAddress(i) + " ");
    ASSERT_FALSE(mine.isEmpty()) << i;
    EXPECT_TRUE(mine.first().contains("skipped: other type: the device is 18.3")) << mine.first().toStdString();
  }
  EXPECT_TRUE(lines.last().startsWith("2 upgraded, 0 already current, 0 unreachable, 0 failed, 2 skipped (other type) (of 4)"))
      << lines.last().toStdString();
  const QMap<QString, DeviceUpload> uploads = deviceUploads(sim.records());
  for (int i : {1, 3}) EXPECT_EQ(uploads.value(labDeviceAddress(i)).tcpConnections, 0) << i;
  for (int i : {0, 2}) EXPECT_EQ(uploads.value(labDeviceAddress(i)).activations, 1) << i;

  // The same meter named alone is meant: it stays incompatible.
  const QString alone = windowkit::writeFile(home.tempPath(), "alone.txt", labDeviceAddress(1).toUtf8() + "\n");
  const ProgramRun single = fleet({"--fleet", alone, "--json"});
  ASSERT_TRUE(single.finished);
  EXPECT_EQ(single.exitCode, 4);
  EXPECT_EQ(resultsOf(jsonLines(single.standardOutput).last()).at(labDeviceAddress(1)).value("result"), "incompatible");
}

}  // namespace

}  // namespace rollout_labtest
