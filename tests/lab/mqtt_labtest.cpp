// Fleet runs of the real program against the simulator that report to a Mosquitto broker on
// the lab's loopback: each device's result and the run's summary arrive retained under
// their topics, the password read from its file shows nowhere; a broker that is down costs
// the run no time, and the next run delivers what it could not.
#include "support/Lab.h"
#include "support/LabProgramTest.h"
#include "support/MqttBroker.h"
#include "support/TempHome.h"
#include "unit/window_kit.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace mqtt_labtest {

using namespace orvane::test;

namespace {

// Each fleet run publishes one message per device and one for the run, so the tests expect
// kDevices + 1 delivered or spooled messages (4 here), and kDevices + 2 retained topics once the
// upgrader's own state topic is counted.
constexpr int kDevices = 3;
constexpr int kRunTimeoutMs = 120000;
// The broker's account password; the first test fails if this text appears in any output or in the
// error log, so it should not occur there by any other route.
const char* const kPassword = "lab-Pa55word-7f3";

// Lists one simulated device per lab address index 0..kDevices-1, all with the same type, version
// word and lab flash time, so every fleet run meets identical devices.
QJsonObject simulatorConfig() {
  QJsonArray list;
  for (int i = 0; i < kDevices; ++i)
    list.append(QJsonObject{{"address", labDeviceAddress(i)}, {"type", "00010003"}, {"versionWord", "0201030A"},
                            {"flashTimeMs", kLabTestFlashTimeMs}});
  return QJsonObject{{"devices", list}};
}

// Each test gets a firmware file, a targets file naming every simulated address and a folder for
// the broker's files, all inside the temporary home.
class MqttLab : public LabProgramTest {
 public:
  void SetUp() override {
    LabProgramTest::SetUp();
    // The base SetUp can skip outside the lab or fail; returning early keeps files out of a home
    // that is not usable.
    if (IsSkipped() || HasFatalFailure()) return;
    // The image body is 4 << 10 = 4096 bytes of one value, so the upload is the same in every run.
    bin = windowkit::writeFile(home.tempPath(), "gw.bin",
                               windowkit::firmwareImage("00 01 00 03", "00 03 00 0B", "00 00 00 00",
                                                        QByteArray(4 << 10, '\x42')));
    QByteArray lines;
    // One newline-terminated address per line, in the same index order as simulatorConfig, so the
    // targets are exactly the simulated devices.
    for (int i = 0; i < kDevices; ++i) lines += labDeviceAddress(i).toLatin1() + '\n';
    targets = windowkit::writeFile(home.tempPath(), "targets.txt", lines);
    brokerFolder = home.tempPath() + "/broker";
    // Asserted so that a missing folder stops the test before any broker is started in it.
    ASSERT_TRUE(QDir().mkpath(brokerFolder));
  }

  // The user's configuration: this broker, the site "lab-site", the topic "lab".
  void configure(const MqttBroker& broker, bool withPassword) {
    // With topic "lab" and site "lab-site" the messages land under lab/lab-site/..., the prefix
    // the tests read back from the broker.
    QByteArray text = "site = lab-site\nmqtt-topic = lab\nmqtt-broker = " + broker.address().toLatin1() + '\n';
    if (withPassword) {
      const QString secret = windowkit::writeFile(home.tempPath(), "mqtt-password", QByteArray(kPassword) + '\n');
      ::chmod(QFile::encodeName(secret).constData(), 0600);
      // The configuration holds only the file's path, never the password, which is why
      // --show-config may print this path.
      text += "mqtt-username = upgrader\nmqtt-password-file = " + secret.toUtf8() + '\n';
    }
    // The configuration's directory may not exist yet in a fresh home, so it is created before the
    // file "config" is written into it.
    QDir().mkpath(QFileInfo(home.userConfigPath()).path());
    windowkit::writeFile(QFileInfo(home.userConfigPath()).path(), "config", text);
  }

  // A fleet run over fresh devices; the time it took in `ms`.
  ProgramRun fleet(qint64* ms = nullptr, const QStringList& extra = {}) {
    Simulator sim(simulatorConfig());
    // EXPECT rather than ASSERT because the function returns a value; a simulator that did not
    // start lets the run go on and fail where it is checked.
    EXPECT_TRUE(sim.started());
    QElapsedTimer clock;
    clock.start();
    ProgramRun run = home.run(QStringList{"--fleet", targets, "-B", bin, "--restart-timeout", "1", "--json"} + extra, {},
                              kRunTimeoutMs);
    if (ms != nullptr) *ms = clock.elapsed();
    return run;
  }

  // Each message that could not be delivered leaves one .json file in the log directory's
  // mqtt-spool folder, so the count of names is compared with kDevices + 1.
  QStringList spooled() const {
    return QDir(home.logDirectory() + "/mqtt-spool").entryList({QStringLiteral("*.json")}, QDir::Files);
  }

  QString bin, targets, brokerFolder;
};

// With --json the last line of standard output is the summary (fleet) or the result (single run);
// with no lines an empty object comes back, and every value() lookup then fails its comparison.
QJsonObject summaryOf(const ProgramRun& run) {
  const QList<QJsonObject> lines = jsonLines(run.standardOutput);
  return lines.isEmpty() ? QJsonObject() : lines.last();
}

TEST_F(MqttLab, DevicesAndTheRunArriveRetainedAndThePasswordShowsNowhere) {
  // The broker accepts only user "upgrader" with this password, so a delivery proves that the
  // program read the password file.
  MqttBroker broker(brokerFolder, QStringLiteral("upgrader"), QLatin1String(kPassword));
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  configure(broker, true);
  const ProgramRun run = fleet();
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  const QJsonObject summary = summaryOf(run);
  ASSERT_EQ(summary.value("event"), "summary");
  const QString runId = summary.value("runId").toString();
  // 36 characters is the length of a UUID in its textual form (32 hex digits and 4 hyphens).
  EXPECT_EQ(runId.size(), 36);
  const QJsonObject published = summary.value("published").toObject();
  EXPECT_EQ(published.value("broker"), broker.address());
  EXPECT_EQ(published.value("delivered"), kDevices + 1) << run.standardError.toStdString();
  EXPECT_EQ(published.value("spooled"), 0);

  // Waits for kDevices + 2 retained topics: three device topics, the run topic and the upgrader's
  // state topic.
  const QMap<QString, QByteArray> got = broker.retained("lab/lab-site/#", kDevices + 2);
  ASSERT_EQ(got.size(), kDevices + 2) << got.keys().join(' ').toStdString();
  // Every device result in the summary must have a retained message under device/<mac> that
  // carries the same address and the run's id.
  for (const QJsonValue& v : summary.value("results").toArray()) {
    const QJsonObject result = v.toObject();
    const QString topic = "lab/lab-site/device/" + result.value("mac").toString();
    const QJsonObject sent = QJsonDocument::fromJson(got.value(topic)).object();
    EXPECT_EQ(sent.value("result"), "upgraded") << topic.toStdString();
    EXPECT_EQ(sent.value("ip"), result.value("ip"));
    EXPECT_EQ(sent.value("runId"), runId);
  }
  const QJsonObject sentRun = QJsonDocument::fromJson(got.value("lab/lab-site/run/" + runId)).object();
  EXPECT_EQ(sentRun.value("devices"), kDevices);
  EXPECT_EQ(sentRun.value("site"), "lab-site");
  // After the run, the upgrader's state topic holds "offline".
  EXPECT_EQ(QJsonDocument::fromJson(got.value("lab/lab-site/upgrader")).object().value("state"), "offline");

  // --show-config shows the configured password-file path; the loop below then checks that it
  // shows no password.
  const ProgramRun shown = home.run({"--fleet", targets, "-B", bin, "--show-config"});
  EXPECT_TRUE(shown.standardOutput.contains("mqtt-password-file = " + home.tempPath().toUtf8() + "/mqtt-password"))
      << shown.standardOutput.toStdString();
  // Neither run's two streams nor the error log may contain the password.
  for (const QByteArray& text : {run.standardOutput, run.standardError, shown.standardOutput, shown.standardError,
                                 home.errorLogBytes()})
    EXPECT_FALSE(text.contains(kPassword));
}

TEST_F(MqttLab, ABrokerThatIsDownDelaysNothingAndTheNextRunDeliversWhatItKept) {
  // Started and then stopped, the broker has a known address where nothing listens.
  MqttBroker broker(brokerFolder);
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  broker.stop();
  qint64 alone = 0, down = 0;
  // Baseline time, taken before configure() adds the broker.
  ASSERT_EQ(fleet(&alone).exitCode, 0);  // no broker configured yet
  configure(broker, false);
  const ProgramRun kept = fleet(&down);
  ASSERT_TRUE(kept.finished);
  EXPECT_EQ(kept.exitCode, 0) << kept.standardError.toStdString();
  RecordProperty("runWithoutBrokerMs", int(alone));
  RecordProperty("runWithBrokerDownMs", int(down));
  // A broker that is down may add less than one second to the run.
  EXPECT_LT(down, alone + 1000) << "without a broker " << alone << " ms, with one that is down " << down << " ms";
  // "4 message(s)" is kDevices + 1 with three devices.
  EXPECT_TRUE(kept.standardError.contains("mqtt: 4 message(s) not delivered to " + broker.address().toUtf8()))
      << kept.standardError.toStdString();
  EXPECT_EQ(summaryOf(kept).value("published").toObject().value("spooled"), kDevices + 1);
  EXPECT_EQ(spooled().size(), kDevices + 1);

  // Same address again; the next run sends its own 4 messages plus the 4 spooled ones, 2 *
  // (kDevices + 1) = 8.
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  const ProgramRun next = fleet();
  EXPECT_EQ(next.exitCode, 0) << next.standardError.toStdString();
  EXPECT_EQ(summaryOf(next).value("published").toObject().value("delivered"), 2 * (kDevices + 1));
  EXPECT_TRUE(spooled().isEmpty());
  // Both runs' run topics are retained: the spooled run's and the new one's.
  const QMap<QString, QByteArray> runs = broker.retained("lab/lab-site/run/+", 2);
  EXPECT_TRUE(runs.contains("lab/lab-site/run/" + summaryOf(kept).value("runId").toString()));
  EXPECT_TRUE(runs.contains("lab/lab-site/run/" + summaryOf(next).value("runId").toString()));
}

// The option alone (no configuration): a batch run publishes under the default topic and
// the host's name; --no-publish publishes nothing.
TEST_F(MqttLab, ABatchRunPublishesWithTheOptionAndNoPublishTurnsItOff) {
  MqttBroker broker(brokerFolder);
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  // With no configuration the site is the host's name, which the topics and the message carry.
  const QString site = QSysInfo::machineHostName();
  {
    Simulator sim(simulatorConfig());
    ASSERT_TRUE(sim.started());
    // A single-device run (-IP) with the broker given only on the command line.
    const ProgramRun run = home.run({"-IP", labDeviceAddress(0), "-B", bin, "--restart-timeout", "1", "--json",
                                     "--mqtt-broker", broker.address()},
                                    {}, kRunTimeoutMs);
    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    const QJsonObject result = summaryOf(run);
    ASSERT_EQ(result.value("event"), "result");
    // Two messages: the device and the run.
    EXPECT_EQ(result.value("published").toObject().value("delivered"), 2) << run.standardError.toStdString();
    const QMap<QString, QByteArray> got = broker.retained("orvane/" + site + "/run/+", 1);
    const QJsonObject sent = QJsonDocument::fromJson(got.value("orvane/" + site + "/run/" +
                                                               result.value("runId").toString())).object();
    EXPECT_EQ(sent.value("event"), "result") << got.keys().join(' ').toStdString();
    EXPECT_EQ(sent.value("site"), site);
  }
  // The configuration now names the broker, so only --no-publish keeps the run from publishing.
  configure(broker, false);
  const ProgramRun quiet = fleet(nullptr, {"--no-publish"});
  EXPECT_EQ(quiet.exitCode, 0) << quiet.standardError.toStdString();
  EXPECT_TRUE(summaryOf(quiet).value("published").isNull());
  // Nothing may be retained anywhere under "lab/".
  EXPECT_TRUE(broker.retained("lab/#", 1, 1).isEmpty());
  // With --no-publish nothing is spooled either.
  EXPECT_TRUE(spooled().isEmpty());
}

// A listing publishes the site's inventory (retained) with --mqtt-broker and --site, and
// sends first what an earlier run left in the spool.
TEST_F(MqttLab, AListingPublishesTheSitesInventoryAndSendsTheSpool) {
  MqttBroker broker(brokerFolder);
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  // The broker stays down during the upgrade, so its kDevices + 1 messages are spooled.
  broker.stop();
  configure(broker, false);
  const ProgramRun upgrade = fleet(nullptr, {});
  EXPECT_EQ(upgrade.exitCode, 0) << upgrade.standardError.toStdString();
  EXPECT_EQ(spooled().size(), kDevices + 1);
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  // Created after the upgrade's simulator is gone, so the listing meets fresh devices.
  Simulator sim(simulatorConfig());
  ASSERT_TRUE(sim.started());

  // --site overrides the configured site, while the topic "lab" still comes from the
  // configuration: the inventory goes to lab/plant-north/inventory.
  const ProgramRun listing =
      home.run({"--scan", "--targets", targets, "--json", "--site", "plant-north", "--mqtt-broker", broker.address()},
               {}, kRunTimeoutMs);
  EXPECT_EQ(listing.exitCode, 0) << listing.standardError.toStdString();
  const QMap<QString, QByteArray> inventory = broker.retained("lab/plant-north/inventory", 1);
  const QJsonObject sent = QJsonDocument::fromJson(inventory.value("lab/plant-north/inventory")).object();
  EXPECT_EQ(sent.value("site"), "plant-north") << inventory.keys().join(' ').toStdString();
  const QJsonArray devices = sent.value("devices").toArray();
  // The retained inventory's devices equal the listing's own JSON array on standard output.
  EXPECT_EQ(devices, QJsonDocument::fromJson(listing.standardOutput).array());
  EXPECT_EQ(devices.size(), kDevices);
  // The upgrade's messages, spooled while the broker was away, arrived with the listing.
  EXPECT_EQ(broker.retained("lab/lab-site/device/+", kDevices).size(), kDevices);
  EXPECT_TRUE(spooled().isEmpty());
}

}  // namespace

}  // namespace mqtt_labtest
