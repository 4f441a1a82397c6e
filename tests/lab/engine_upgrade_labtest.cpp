// Whole upgrades by the engine against the device simulator, inside the network lab
// (tests/lab/netlab): the engine in the upgrader namespace, the simulator at 10.77.1.1 in
// the device namespace. Every path of the sequencer, every failure row with its exact
// messages, the reachability test, and one run with the shipped waits.
#include "support/EngineProbe.h"
#include "support/GlobalStateGuard.h"
#include "support/Lab.h"

#include "common/UiHooks.h"
#include "discovery/ScanOrvaneModule.h"
#include "engine/FirmwareFile.h"
#include "engine/IpPacket.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

namespace engine_upgrade_labtest {

namespace {

using namespace orvane::test;

// Device: type 00010001, hardware 1.2, firmware 1.0; I2C device 80: type 00050001, 1.2.
QJsonObject deviceConfig(const QJsonObject& faults = {}, int flashTimeMs = 300) {
  // The I2C device answers at address 80, the address start() passes to startUpgrade.
  QJsonObject i2c{{"address", 80}, {"type", "00050001"}, {"versionWord", "00010002"}, {"name", "Sensor"}};
  // ARestartLongerThanTheFlashingWait passes its simulated restart length through flashTimeMs.
  // faults is always present and empty by default.
  QJsonObject device{{"address", labDeviceAddress(0)}, {"type", "00010001"}, {"versionWord", "01020100"},
                     {"flashTimeMs", flashTimeMs}, {"i2c", QJsonArray{i2c}}, {"faults", faults}};
  // One device only, at lab address 0, the address that received() and the tests query.
  return QJsonObject{{"devices", QJsonArray{device}}};
}

// On malformed text, QJsonDocument::fromJson yields a null document and object() then gives an
// empty object. A typo in a row's faults therefore runs that row against a device without faults.
QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }

// References to the shared .bin, .web and .bi2 images, bound once. Their addresses are what
// start() and startUpgrade receive.
const QByteArray& kBin = pathBin();
const QByteArray& kWeb = pathWeb();
const QByteArray& kBi2 = pathBi2();

// One upgrade setup. The engine is built in the constructor body, after every member exists, so
// its callbacks can use the probe and the scanner.
struct LabRig {
  // Uses quickSettings() unless the caller gives settings. sim is built in the initializer list,
  // before the engine.
  explicit LabRig(const QJsonObject& config, EngineSettings s = quickSettings()) : sim(config), settings(s) {
    ensureApplication();
    // The engine's reachability test is this rig's scanner.testPing.
    // ConnectTimeoutToAnAddressThatNeverAnswers replaces the whole engine to swap in a test that
    // always passes.
    engine = std::make_unique<ORVCRoVivazava>(
        constructed, &EngineProbe::callback, &probe,
        [this](const QString& ip) { return scanner.testPing(ip); }, settings);
    // Questions go through the UI hook, which VersionRefusalsAndDowngrades replaces to record them
    // and answer No.
    askThroughUiHook(*engine);
  }
  // The identification block of each given image is parsed and stored into the engine's network or
  // I2C record before startUpgrade runs with I2C address 80. batch is true unless a test asks for
  // interactive mode.
  bool start(const QByteArray* bin, const QByteArray* bi2, const QByteArray* web, bool batch = true,
             QString ip = labDeviceAddress(0)) {
    if (bin) ORVCRoVivazava::storeFileIdentification(engine->network, *orvane::parseIdentificationBlock(*bin));
    if (bi2) ORVCRoVivazava::storeFileIdentification(engine->i2c, *orvane::parseIdentificationBlock(*bi2));
    return engine->startUpgrade(ip, 80, bin, bi2, web, batch);
  }
  // Callers assert the result, so a run that never ends fails the test instead of hanging it.
  bool runToEnd(int timeoutMs = 20000) { return waitForEnd(*engine, probe, timeoutMs, 100); }
  QList<QByteArray> received(int port) const { return sim.received(labDeviceAddress(0), port); }
  // Simulator records with this event name, in record order.
  QList<QJsonObject> events(const QString& name) const {
    QList<QJsonObject> out;
    for (const QJsonObject& r : sim.records())
      if (r.value("event").toString() == name) out << r;
    return out;
  }
  // Whether the simulator saw every connection of the upgrader closed again.
  bool allConnectionsClosed() const {
    // Counts connection events: open adds 1, closed subtracts 1, any other state adds 0. For
    // example, open, open, closed leaves 1, so polling goes on until the balance is 0 or 2000 ms
    // pass.
    return waitUntil(
        [&] {
          int open = 0;
          for (const QJsonObject& r : sim.records())
            if (r.value("event").toString() == "connection")
              open += r.value("state").toString() == "open" ? 1 : r.value("state").toString() == "closed" ? -1 : 0;
          return open == 0;
        },
        2000);
  }

  // Declared before the engine, so it already exists when the engine is built.
  Simulator sim;
  EngineSettings settings;
  ORVCScanOrvaneDevice scanner{500};
  EngineProbe probe;
  bool constructed = false;
  // Declared last, so it is destroyed first, before the scanner and probe its callbacks use.
  std::unique_ptr<ORVCRoVivazava> engine;
};

// Parameterized over pathCases(), one instance for each selection of .bin, .bi2 and .web.
class EngineLabPaths : public ::testing::TestWithParam<PathCase> {};

// Runs the whole path, which must cause no simulator violation, and the first request on 8010 must
// be the version read. Each selected image then gets its own checks, and every connection must end
// closed.
TEST_P(EngineLabPaths, RunsThePathAndTheDeviceEndsOnTheFilesVersion) {
  ORVANE_REQUIRE_LAB();
  const PathCase& c = GetParam();
  LabRig rig(deviceConfig());
  ASSERT_TRUE(rig.sim.started());
  ASSERT_TRUE(runWholePath(rig, c.bin, c.bi2, c.web));
  EXPECT_TRUE(rig.sim.violations().isEmpty()) << rig.sim.violations().join('\n').toStdString();
  EXPECT_EQ(rig.received(8010).value(0), orvane::proto::deviceVersionRequest());

  const QList<QByteArray> file = rig.received(8004);
  if (c.bin) {
    // A .bin upload takes at least 18 requests on 8004. The upload start comes first and the
    // activation for 1000 bytes at index 17, and the activated event must report the same length.
    ASSERT_GE(file.size(), 18);
    EXPECT_EQ(file[0], orvane::proto::uploadStartRequest());
    // Bytes 12 to 28 of the second request are compared, in hex, to a fixed sequence.
    EXPECT_EQ(file[1].mid(12, 17).toHex(' '), "2f 68 65 78 2e 68 65 78 20 00 0f 03 ea 24 24 55 aa");
    EXPECT_EQ(file[17], orvane::proto::activationRequest(1000));
    const auto activated = rig.events("activated");
    ASSERT_EQ(activated.size(), 1);
    EXPECT_EQ(activated[0].value("length").toInt(), 1000);
    // The engine's network record must end on these versions after activation.
    EXPECT_EQ(rig.engine->network.deviceFirmwareVersion, 0x00010005);
    EXPECT_EQ(rig.engine->network.deviceHardwareVersion, 0x00010002);
  }
  if (c.web) {
    const QByteArray start = orvane::proto::uploadStartRequest();
    // Each upload begins with its own upload start request, so a .bin and a .web together give
    // two.
    EXPECT_EQ(file.count(start), c.bin ? 2 : 1);
    // The last request on 8004 belongs to the .web upload, whose bytes at offsets 12 and 13 must
    // be 'w'.
    EXPECT_EQ(file.last().mid(12, 2), QByteArray(2, 'w'));
  }
  if (c.bi2) {
    bool flashedI2c = false;
    for (const QJsonObject& r : rig.events("flashed"))
      flashedI2c |= r.value("i2c").toInt() == 80 && r.value("versionWord").toString().toLower() == "00010003";
    EXPECT_TRUE(flashedI2c);
    EXPECT_EQ(rig.engine->i2c.deviceFirmwareVersion, 0x00010003);
  }
  EXPECT_TRUE(rig.allConnectionsClosed());
}

// Each instance is named after PathCase::name.
INSTANTIATE_TEST_SUITE_P(AllSelections, EngineLabPaths,
                         ::testing::ValuesIn(pathCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One failure row: the simulator faults as JSON text, the images to upload, the end of the
// transcript, the failure count and the wait.
struct FailureCase {
  const char* name;
  const char* faults;
  bool bin, bi2, web;
  QStringList tail;   // the end of the transcript
  int failed;         // StatusFailed reports
  // The wait for a connection and an answer. Short where the row is about the wait; long
  // where the device refuses at once: the refusal, never the wait, must end those rows.
  int waitMs = 700;
};

// Final message shared by several rows below, each of which ends on it followed by F.
const QString kLength = "M:Test => ERROR : File length incorrect or connection problem.";

class EngineLabFailures : public ::testing::TestWithParam<FailureCase> {};

// Each row runs in batch mode and must end in kTerminalState with its tail, the exact number of
// failure reports, no success report and no connection left open.
TEST_P(EngineLabFailures, EndsWithItsMessagesInTheTerminalState) {
  ORVANE_REQUIRE_LAB();
  const FailureCase c = GetParam();
  EngineSettings s = quickSettings();
  // waitMs serves as both the answer timeout and the HTTP timeout.
  s.answerTimeoutMs = c.waitMs;
  s.httpTimeoutMs = c.waitMs;
  LabRig rig(deviceConfig(json(c.faults)), s);
  ASSERT_TRUE(rig.sim.started());
  ASSERT_TRUE(rig.start(c.bin ? &kBin : nullptr, c.bi2 ? &kBi2 : nullptr, c.web ? &kWeb : nullptr));
  ASSERT_TRUE(rig.runToEnd()) << rig.probe.transcript().join('\n').toStdString();
  const QStringList t = rig.probe.transcript();
  // Only the last tail.size() transcript entries are compared, so earlier progress messages may
  // vary.
  EXPECT_EQ(t.mid(t.size() - c.tail.size()), c.tail) << t.join('\n').toStdString();
  EXPECT_EQ(rig.probe.count(StatusFailed), c.failed);
  EXPECT_EQ(rig.probe.count(StatusSucceeded), 0);
  EXPECT_EQ(rig.engine->currentState(), kTerminalState);
  EXPECT_TRUE(rig.allConnectionsClosed());
}

// Rows with failed 2 end with two F entries: refused_http reports the HTTP failure and then the
// kLength message, each followed by F. The silent rows keep the default 700 ms wait, which their
// messages print as 0.7 s. readback_at_0 ends on kLength, while positions 2 and 1001 are named in
// their messages.
INSTANTIATE_TEST_SUITE_P(
    Rows, EngineLabFailures,
    ::testing::Values(
        FailureCase{"refused_common", R"({"refusePorts":[8010]})", false, false, true,
                    {"M:Check actual firmware version.", "M:Error of connection on TCP port 8010", "F"}, 1, 10000},
        FailureCase{"refused_file", R"({"refusePorts":[8004]})", true, false, false,
                    {"M:Upload bin file.", "M:Error of connection on TCP port 8004", "F"}, 1, 10000},
        FailureCase{"refused_http", R"({"refusePorts":[80]})", true, false, false,
                    {"M:Uploaded bin file check.", "M:HTTP connection Failed !", "F", kLength, "F"}, 2, 10000},
        FailureCase{"unknown_variable", R"({"tcpRaw":[{"port":8010,"index":1,"hex":"00230000000A00000000050300000000facf"}]})",
                    false, false, true, {"M:Check actual firmware version.", "M:IP Packet error : Unknown variable", "F"}, 1},
        FailureCase{"invalid_answer", R"({"tcpRaw":[{"port":8010,"index":1,"hex":"002300000000ffdc"}]})", false, false,
                    true, {"M:Error. Invalid answer from device !", "F"}, 1},
        FailureCase{"split_answer_still_whole", R"({"tcpRaw":[{"port":8010,"index":1,"hex":"00090000000103fcf5","split":[3,5]}]})",
                    false, false, true, {"M:I2C message too long (error = 3).", "F"}, 1},
        FailureCase{"upload_text", R"({"uploadStatusText":{"index":3,"text":"MemoryFull"}})", true, false, false,
                    {"M:File upload error : MemoryFull", "F"}, 1},
        FailureCase{"i2c_error", R"({"i2cError":{"index":2,"code":2}})", false, true, false,
                    {"M:I2C bus timeout (error = 2).", "F"}, 1},
        FailureCase{"i2c_readback", R"({"corruptI2cReadback":99})", false, true, false,
                    {"P:50", "M:Writing ERROR @ pos 99", "F"}, 1},
        FailureCase{"readback_at_0", R"({"corruptReadback":0})", true, false, false, {kLength, "F"}, 1},
        FailureCase{"readback_at_2", R"({"corruptReadback":2})", true, false, false, {"M:Test => ERROR @ pos 2", "F"}, 1},
        FailureCase{"readback_at_last", R"({"corruptReadback":1001})", true, false, false,
                    {"M:Test => ERROR @ pos 1001", "F"}, 1},
        FailureCase{"http_404", R"({"http":"404"})", true, false, false,
                    {"M:HTTP connection Failed !", "F", kLength, "F"}, 2},
        FailureCase{"http_302", R"({"http":"302"})", true, false, false, {"M:Uploaded bin file check.", kLength, "F"}, 1},
        FailureCase{"http_empty", R"({"http":"empty"})", true, false, false,
                    {"M:HTTP connection Failed !", "F", kLength, "F"}, 2},
        FailureCase{"http_silent", R"({"http":"silent"})", true, false, false,
                    {"M:HTTP connection Failed !", "F", kLength, "F"}, 2},
        FailureCase{"version_after_flash", R"({"versionAfterFlash":"01020104"})", true, false, false,
                    {"M:Read new firmware version.", "M:Device version not equal to the file version.", "F",
                     "M:Version error after upgrade.", "F"},
                    2},
        FailureCase{"i2c_version_after_flash", R"({"i2cVersionAfterFlash":"00010009"})", false, true, false,
                    {"M:Read new firmware I2C version.", "M:Device version not equal to the file version.", "F",
                     "M:Version I2C error after upgrade.", "F"},
                    2},
        FailureCase{"silent_common", R"({"silentPorts":[8010]})", false, false, true,
                    {"M:Check actual firmware version.", "M:No answer from device on TCP port 8010 within 0.7 s.", "F"}, 1},
        FailureCase{"silent_file", R"({"silentPorts":[8004]})", false, false, true,
                    {"M:Uploading web file.", "M:No answer from device on TCP port 8004 within 0.7 s.", "F"}, 1},
        // A stray acknowledgement (87 87) instead of the first block write's answer, then silence.
        FailureCase{"stray_during_i2c_transfer", R"({"tcpRaw":[{"port":8010,"index":3,"hex":"0008000000028787786e"}]})",
                    false, true, false, {"M:Error. Invalid answer from I2C device !", "F"}, 1},
        // The same acknowledgement as the answer to the version read after flashing.
        FailureCase{"stray_after_flashing", R"({"tcpRaw":[{"port":8010,"index":3,"hex":"0008000000028787786e"}]})",
                    true, false, false, {"M:Read new firmware version.", "M:Error. Invalid answer from I2C device !", "F"}, 1},
        // The upload start acknowledged twice, the last of the three chunks refused.
        FailureCase{"web_start_acknowledged_twice",
                    R"({"repeatAnswer":[{"port":8004,"index":1}],"uploadStatusText":{"index":4,"text":"WriteError"}})",
                    false, false, true, {"M:File upload error. Invalid answer from device !", "F"}, 1},
        FailureCase{"closed_before_answer", R"({"closeAtRequest":{"port":8010,"index":1}})", true, false, false,
                    {"M:Check actual firmware version.",
                     "M:Error of connection on TCP port 8010", "F"},
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

// The question handler records each text and answers No.
TEST(EngineLab, VersionRefusalsAndDowngrades) {
  ORVANE_REQUIRE_LAB();
  GlobalStateGuard globals;
  QStringList asked;
  orvane::ui::setQuestionHandler([&](const QString&, const QString& text) {
    asked << text;
    return false;
  });
  struct Case {
    const char* name;
    QByteArray bin;
    bool batch;
    QStringList tail;
    int asked;
  };
  // Three refusals that happen before any upload. None of them asks a question, and port 8004 must
  // receive nothing.
  const Case cases[] = {
      {"type", firmwareFile(1000, 0x00020001, 0x00010005), true,
       {"M:Type mismatch. This firmware file is not for this device !", "M:Type or version error.", "F"}, 0},
      {"across majors in batch", firmwareFile(1000, 0x00010001, 0x00000009), true,
       {"M:You cannot downgrade to this version !", "M:Type or version error.", "F"}, 0},
      {"hardware maximum", firmwareFile(1000, 0x00010001, 0x01000105), true,
       {"M:This firmware is not compatible with your hardware version.\r\nThe hardware version must be less or "
        "equal than 1.0 to be upgraded with this file !",
        "M:Type or version error.", "F"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LabRig rig(deviceConfig());
    asked.clear();
    ASSERT_TRUE(rig.start(&c.bin, nullptr, nullptr, c.batch));
    ASSERT_TRUE(rig.runToEnd());
    const QStringList t = rig.probe.transcript();
    EXPECT_EQ(t.mid(t.size() - c.tail.size()), c.tail) << t.join('\n').toStdString();
    EXPECT_EQ(asked.size(), c.asked);
    EXPECT_TRUE(rig.received(8004).isEmpty());
  }
  // Device 1.7 (hardware 1.2), file 1.5: asked when interactive (No ends it), not in batch.
  QJsonObject config = deviceConfig();
  // QJsonObject and QJsonArray hand out copies, so the version word is changed level by level and
  // each level is written back.
  QJsonArray devices = config.value("devices").toArray();
  QJsonObject device = devices[0].toObject();
  device["versionWord"] = "01020107";
  devices[0] = device;
  config["devices"] = devices;
  // The same downgrade, both ways. Interactive mode asks once, and No ends the run after three
  // transcript entries. Batch mode never asks and upgrades to the file's version.
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch);
    LabRig rig(config);
    asked.clear();
    ASSERT_TRUE(rig.start(&kBin, nullptr, nullptr, batch));
    ASSERT_TRUE(rig.runToEnd());
    if (batch) {
      EXPECT_TRUE(asked.isEmpty());
      EXPECT_EQ(rig.probe.count(StatusSucceeded), 1) << rig.probe.transcript().join('\n').toStdString();
      EXPECT_EQ(rig.engine->network.deviceFirmwareVersion, 0x00010005);
    } else {
      EXPECT_EQ(asked, QStringList({"You are downgrading ! Continue?"}));
      EXPECT_EQ(rig.probe.transcript(), QStringList({"M:Check actual firmware version.", "M:Type or version error.", "F"}));
    }
  }
}

TEST(EngineLab, StartRefusedWithoutEchoAndPingResults) {
  ORVANE_REQUIRE_LAB();
  LabRig rig(deviceConfig());
  ASSERT_TRUE(rig.sim.started());
  // The lab device answers the echo.
  EXPECT_TRUE(rig.scanner.testPing(labDeviceAddress(0)));
  QElapsedTimer timer;
  timer.start();
  // An absent address must fail only after waiting between 900 and 3000 ms.
  EXPECT_FALSE(rig.scanner.testPing(labAbsentAddress()));
  const qint64 waited = timer.elapsed();
  EXPECT_GE(waited, 900);
  EXPECT_LE(waited, 3000);

  // The echo test comes before the I2C address check.
  EXPECT_FALSE(rig.engine->startUpgrade(labAbsentAddress(), 5, nullptr, &kBi2, nullptr, true));
  // Exactly two reports: the unreachable message, then the failure with "0". The engine is left in
  // its terminal state.
  EXPECT_EQ(rig.probe.reports,
            (QList<StatusReport>{{StatusMessage, -1, "No device connected at IP address: " + labAbsentAddress()},
                                 {StatusFailed, -1, "0"}}));
  EXPECT_EQ(rig.engine->currentState(), kTerminalState);
}

// With the echo always passing, the run reaches the connect. With answerTimeoutMs at 500 the
// message reports 0.5 s, and the run must end within 5000 ms.
TEST(EngineLab, ConnectTimeoutToAnAddressThatNeverAnswers) {
  ORVANE_REQUIRE_LAB();
  EngineSettings s = quickSettings();
  s.answerTimeoutMs = 500;
  LabRig rig(deviceConfig(), s);
  // Skip the echo: the connect itself must not hang.
  rig.engine = std::make_unique<ORVCRoVivazava>(rig.constructed, &EngineProbe::callback, &rig.probe,
                                                [](const QString&) { return true; }, s);
  // The replacement engine needs its own hook, because assigning rig.engine destroyed the one
  // LabRig built and hooked.
  askThroughUiHook(*rig.engine);
  ASSERT_TRUE(rig.engine->startUpgrade(labAbsentAddress(), -1, nullptr, nullptr, &kWeb, true));
  ASSERT_TRUE(rig.runToEnd(5000));
  const QStringList t = rig.probe.transcript();
  EXPECT_EQ(t.mid(t.size() - 2),
            QStringList({"M:Connection to TCP port 8010 timed out after 0.5 s.", "F"}))
      << t.join('\n').toStdString();
}

TEST(EngineLab, ShippedWaitsOneFullBinUpgrade) {
  ORVANE_REQUIRE_LAB();
  // Default EngineSettings, with the simulator flashing for 1000 ms.
  LabRig rig(deviceConfig({}, 1000), EngineSettings{});
  ASSERT_TRUE(rig.sim.started());
  QElapsedTimer timer;
  timer.start();
  ASSERT_TRUE(rig.start(&kBin, nullptr, nullptr));
  ASSERT_TRUE(rig.runToEnd(40000)) << rig.probe.transcript().join('\n').toStdString();
  // The whole transcript must equal the .bin-only path transcript.
  EXPECT_EQ(rig.probe.transcript(), pathTranscript(true, false, false));
  EXPECT_EQ(rig.engine->network.deviceFirmwareVersion, 0x00010005);
  // 3 timer steps before the flashing, 31 during it, 2 after: about 18 s.
  EXPECT_GE(timer.elapsed(), 15500);
  // Printed for reference only; the duration is checked just against the 15500 ms minimum.
  std::fprintf(stderr, "shipped-waits .bin upgrade took %lld ms\n", static_cast<long long>(timer.elapsed()));
}

// The simulator refuses its ports while it restarts, and its I2C device is absent from the
// bus while it flashes: a restart longer than the flashing wait is waited for until the
// restart deadline, and past it the run ends unconfirmed with the failure of its last attempt.
TEST(EngineLab, ARestartLongerThanTheFlashingWait) {
  ORVANE_REQUIRE_LAB();
  // Each case gives a restart deadline, the simulated restart length and the expected result.
  struct Case {
    const char* name;
    int restartTimeoutMs;
    int simRestartMs;
    orvane::engine::UpgradeResult result;
  };
  // The flashing wait is counted in timer steps, and on a loaded machine its 0.6 s can take
  // well over a second of the restart deadline, which runs on the clock from its start. The
  // deadline of the second case leaves room for a first attempt and its retry even then, and
  // ends well before the device is back.
  const Case cases[] = {{"back before the deadline", 8000, 2500, orvane::engine::UpgradeResult::Upgraded},
                        {"deadline passed", 4000, 9000, orvane::engine::UpgradeResult::Unconfirmed}};
  // Match retry messages with any whole number of seconds left, one pattern for the device and one
  // for the I2C device.
  const QRegularExpression still("^Device still restarting, trying again \\(\\d+ s left\\)\\.$");
  const QRegularExpression i2cStill("^I2C device still restarting, trying again \\(\\d+ s left\\)\\.$");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSettings s = quickSettings();
    s.restartTimeoutMs = c.restartTimeoutMs;
    // simRestartMs goes in as the device's flashTimeMs.
    LabRig rig(deviceConfig({}, c.simRestartMs), s);
    ASSERT_TRUE(rig.sim.started());
    ASSERT_TRUE(rig.start(&kBin, &kBi2, nullptr));
    ASSERT_TRUE(rig.runToEnd(30000)) << rig.probe.transcript().join('\n').toStdString();
    const QStringList t = rig.probe.transcript();
    const orvane::engine::UpgradeEnd& end = rig.engine->lastEnd();
    EXPECT_EQ(end.result, c.result) << t.join('\n').toStdString();
    // Activation happened in both cases; only the confirmation differs.
    EXPECT_TRUE(end.activated);
    // At least one device retry is announced in both cases.
    EXPECT_FALSE(rig.probe.messages().filter(still).isEmpty());
    // Each version read is announced once, however many attempts it takes. A refused
    // attempt may see the reset before its connection completes, and then announces nothing.
    if (c.result == orvane::engine::UpgradeResult::Upgraded)
      EXPECT_EQ(t.count("M:Read new firmware version."), 1);
    else
      EXPECT_LE(t.count("M:Read new firmware version."), 1);
    if (c.result == orvane::engine::UpgradeResult::Upgraded) {
      EXPECT_FALSE(rig.probe.messages().filter(i2cStill).isEmpty());
      EXPECT_EQ(t.count("M:Read new firmware I2C version."), 1);
      // A confirmed upgrade ends with S as the last transcript entry.
      EXPECT_EQ(t.last(), "S");
      EXPECT_EQ(rig.engine->i2c.deviceFirmwareVersion, 0x00010003);
    } else {
      // An unconfirmed run ends with end.reason as a message, then F, with exactly one failure
      // report.
      EXPECT_EQ(t.mid(t.size() - 2), QStringList({"M:" + end.reason, "F"}));
      EXPECT_EQ(rig.probe.count(StatusFailed), 1);
    }
    EXPECT_TRUE(rig.allConnectionsClosed());
  }
}

}  // namespace

}  // namespace engine_upgrade_labtest
