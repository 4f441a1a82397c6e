// The real upgrader's headless listings (--scan, --scan-i2c, --json) inside the lab, with
// a throw-away HOME.
#include "support/Lab.h"
#include "support/TempHome.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace discovery_cli_labtest {

using namespace orvane::test;

namespace {

// Builds a simulator device from labMeterDevice and adds an "i2c" array only when one is given, so
// Beta and Gamma keep labMeterDevice's object unchanged and only Alpha gets a bus.
QJsonObject device(int index, const char* mac, const char* name, const QJsonArray& i2c = {}) {
  QJsonObject d = labMeterDevice(index, mac, name);
  if (!i2c.isEmpty()) d.insert("i2c", i2c);
  return d;
}

// The shape the JSON listings use for type, fw and hw: the packed number beside its dotted text.
// For example, 18 << 16 | 3 is 1179648 + 3 = 1179651, paired with "18.3".
QJsonObject numberAndText(int number, const char* text) {
  return QJsonObject{{"number", number}, {"text", text}};
}

// Each test gets a fresh TempHome and a simulator of three meters. Only Alpha carries a bus,
// listed as address 80 before address 8 so the I2C listing's own sort is visible.
class DiscoveryCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_LAB();
    ASSERT_TRUE(home.isValid());
    // MACs deliberately out of order: the listing sorts by MAC text, character codes.
    sim = std::make_unique<Simulator>(QJsonObject{
        {"devices", QJsonArray{device(0, "00-00-00-00-00-0B", "Beta"),
                               device(1, "00-00-00-00-00-0A", "Alpha",
                                      QJsonArray{QJsonObject{{"address", 80}, {"type", "00060002"},
                                                             {"versionWord", "00010002"}, {"name", "Eighty"}},
                                                 QJsonObject{{"address", 8}, {"type", "00050001"},
                                                             {"versionWord", "02010300"}, {"name", "Eight"}}}),
                               device(2, "00-00-00-00-00-1A", "Gamma")}}});
    // The upgrader is run only against a started simulator; without it every listing would be
    // empty and the expectations below would mislead.
    ASSERT_TRUE(sim->started());
  }
  // Declared before sim, so the simulator is destroyed first and home outlives every run made
  // against it.
  TempHome home;
  // Held by pointer so the simulator is built in SetUp only after the lab check and the home check
  // have passed.
  std::unique_ptr<Simulator> sim;
};

// All three meters come from labMeterDevice, so their lines share the same type, firmware and
// hardware texts and differ only in MAC, address and name.
TEST_F(DiscoveryCli, ScanPrintsOneTabSeparatedLinePerDeviceSortedByMac) {
  const ProgramRun run = home.run({"--scan"});
  // Checked first because the exit code and output of a run that did not finish say nothing.
  ASSERT_TRUE(run.finished) << run.standardError.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  // Alpha is device index 1, so its address a1 belongs on the first line even though Beta is
  // simulated first.
  const QString a0 = labDeviceAddress(0), a1 = labDeviceAddress(1), a2 = labDeviceAddress(2);
  // Sorting by MAC text puts "...0A" before "...0B" before "...1A"; for the last pair, '0' (0x30)
  // is below '1' (0x31).
  EXPECT_EQ(outputLines(run.standardOutput),
            (QStringList{"00-00-00-00-00-0A\t" + a1 + "\t18.3\t3.10\t2.1\tAlpha",
                         "00-00-00-00-00-0B\t" + a0 + "\t18.3\t3.10\t2.1\tBeta",
                         "00-00-00-00-00-1A\t" + a2 + "\t18.3\t3.10\t2.1\tGamma"}));
  // A successful scan must leave the error log of the temporary home empty.
  EXPECT_TRUE(home.errorLogText().isEmpty()) << home.errorLogText().toStdString();
}

TEST_F(DiscoveryCli, ScanJsonPrintsAnArrayOfObjects) {
  const ProgramRun run = home.run({"--scan", "--json"});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(run.standardOutput, &error);
  // The raw output is printed on failure so a malformed document can be read in the test log.
  ASSERT_EQ(error.error, QJsonParseError::NoError) << run.standardOutput.toStdString();
  ASSERT_TRUE(doc.isArray());
  const QJsonArray a = doc.array();
  // One object per device, the same three as the plain listing.
  ASSERT_EQ(a.size(), 3);
  const QJsonObject first = a[0].toObject();
  EXPECT_EQ(first.value("mac").toString(), "00-00-00-00-00-0A");
  // The "ip" field is the address of the device with this MAC, here Alpha at index 1.
  EXPECT_EQ(first.value("ip").toString(), labDeviceAddress(1));
  // Numbers as numbers (high << 16 | low), the text shown beside.
  EXPECT_EQ(first.value("type").toObject(), numberAndText(18 << 16 | 3, "18.3"));
  // 3 << 16 | 10 is 196618; the text keeps the minor part in decimal as "3.10".
  EXPECT_EQ(first.value("fw").toObject(), numberAndText(3 << 16 | 10, "3.10"));
  EXPECT_EQ(first.value("hw").toObject(), numberAndText(2 << 16 | 1, "2.1"));
  EXPECT_EQ(first.value("name").toString(), "Alpha");
  // Exactly six keys (mac, ip, type, fw, hw, name), so an extra field would fail here.
  EXPECT_EQ(first.keys().size(), 6);
  // The JSON array keeps the same MAC order as the tab-separated listing.
  EXPECT_EQ(a[1].toObject().value("mac").toString(), "00-00-00-00-00-0B");
  EXPECT_EQ(a[2].toObject().value("mac").toString(), "00-00-00-00-00-1A");
}

// The simulator lists 80 before 8, yet the output starts with 0x08, so the listing sorts by
// address and does not keep the gateway's order.
TEST_F(DiscoveryCli, ScanI2cPrintsTheBusSortedByAddress) {
  const ProgramRun run = home.run({"--scan-i2c", labDeviceAddress(1)});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  // Eighty's "-.-" is how the text listing shows a hardware version the device does not give.
  EXPECT_EQ(outputLines(run.standardOutput), (QStringList{"0x08 (8)\t5.1\t3.0\t2.1\tEight", "0x50 (80)\t6.2\t1.2\t-.-\tEighty"}));
}

TEST_F(DiscoveryCli, ScanI2cJson) {
  const ProgramRun run = home.run({"--scan-i2c", labDeviceAddress(1), "--json"});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0);
  const QJsonArray a = QJsonDocument::fromJson(run.standardOutput).array();
  ASSERT_EQ(a.size(), 2);
  const QJsonObject o = a[0].toObject();
  // The address is a JSON number here, not the "0x08 (8)" text of the plain listing.
  ASSERT_TRUE(o.value("i2cAddress").isDouble());
  EXPECT_EQ(o.value("i2cAddress").toInt(), 8);
  EXPECT_EQ(o.value("type").toObject(), numberAndText(5 << 16 | 1, "5.1"));
  EXPECT_EQ(o.value("fw").toObject(), numberAndText(3 << 16 | 0, "3.0"));
  EXPECT_EQ(o.value("hw").toObject(), numberAndText(2 << 16 | 1, "2.1"));
  EXPECT_EQ(o.value("name").toString(), "Eight");
  // Five keys: the I2C entries carry no mac or ip.
  EXPECT_EQ(o.keys().size(), 5);
  // A device without a hardware version: null, the key still there.
  const QJsonObject eighty = a[1].toObject();
  EXPECT_EQ(eighty.value("i2cAddress").toInt(), 80);
  EXPECT_EQ(eighty.value("type").toObject(), numberAndText(6 << 16 | 2, "6.2"));
  EXPECT_EQ(eighty.value("fw").toObject(), numberAndText(1 << 16 | 2, "1.2"));
  ASSERT_TRUE(eighty.contains("hw"));
  // Where the plain listing prints "-.-", JSON gives null and does not drop the key, so a reader
  // can rely on all five keys being present.
  EXPECT_TRUE(eighty.value("hw").isNull());
  EXPECT_EQ(eighty.value("name").toString(), "Eighty");
}

TEST_F(DiscoveryCli, ScanI2cOfASilentAddressSaysSoAndExitsUnreachable) {
  // The same silent address is checked in both output modes, which must agree on exit code, empty
  // output and message.
  for (const bool json : {false, true}) {
    QStringList args{"--scan-i2c", labAbsentAddress()};
    if (json) args << "--json";
    const ProgramRun run = home.run(args);
    ASSERT_TRUE(run.finished);
    // Exit code 3 marks an address that did not answer, as opposed to 2 for a refused argument.
    EXPECT_EQ(run.exitCode, 3) << json;
    // Even in JSON mode nothing is printed, not even an empty array; the failure is reported only
    // on standard error.
    EXPECT_TRUE(run.standardOutput.isEmpty()) << run.standardOutput.toStdString();
    EXPECT_EQ(outputLines(run.standardError),
              QStringList{"orvane-upgrader: " + labAbsentAddress() +
                          " did not answer the I2C bus scan (not a gateway, service not running, or switched off)"});
  }
}

// "10.77.1" has only three parts, so it is refused as an argument with exit code 2.
TEST_F(DiscoveryCli, InvalidI2cAddressIsRefused) {
  const ProgramRun run = home.run({"--scan-i2c", "10.77.1"});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(run.standardOutput.isEmpty());
  EXPECT_TRUE(run.standardError.contains("--scan-i2c")) << run.standardError.toStdString();
  // The refusal happens before any request, so the gateway at index 1 receives nothing on port
  // 7010.
  EXPECT_TRUE(sim->received(labDeviceAddress(1), 7010).isEmpty());
}

// Devices that answer the I2C bus scan differently: a meter that does not serve it at all
// (not a gateway), a gateway without a hardware version whose bus is empty, and a gateway
// whose I2C device is listed but never identified.
class DiscoveryCliGateways : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_LAB();
    ASSERT_TRUE(home.isValid());
    // Index 0, MAC ...01: first in the MAC-sorted listing.
    QJsonObject meter = labMeterDevice(0, "00-00-00-00-00-01", "Meter");
    // This fault makes the meter leave the bus scan unanswered; ScanI2cTellsAnEmptyBusFromNoAnswer
    // expects exit code 3 for its address.
    meter.insert("faults", QJsonObject{{"udpRaw", QJsonObject{{"05", QJsonArray{}}}}});
    // No "i2c" key, so the bus is empty. "0003000B" gives the firmware text "3.11", since 0x0B is
    // 11, and no hardware version.
    const QJsonObject gateway{{"address", labDeviceAddress(1)},
                              {"type", "00010002"},
                              {"versionWord", "0003000B"},
                              {"mac", "00-00-00-00-00-02"},
                              {"name", "Empty bus"}};
    // A gateway that lists its bus but never answers an identification.
    QJsonObject mute{{"address", labDeviceAddress(2)},
                     {"type", "00080001"},
                     {"mac", "00-00-00-00-00-03"},
                     {"name", "Mute bus"},
                     {"i2c", QJsonArray{QJsonObject{{"address", 80}}}}};
    // The fault leaves the identification of the listed device at 80 unanswered, so its type,
    // versions and name are never received.
    mute.insert("faults", QJsonObject{{"udpRaw", QJsonObject{{"07", QJsonArray{}}}}});
    sim = std::make_unique<Simulator>(QJsonObject{{"devices", QJsonArray{meter, gateway, mute}}});
    ASSERT_TRUE(sim->started());
  }
  TempHome home;
  std::unique_ptr<Simulator> sim;
};

// a[1] is the gateway because its MAC ...02 sorts between the meter's ...01 and the mute gateway's
// ...03.
TEST_F(DiscoveryCliGateways, ScanJsonGivesNullForAMissingHardwareVersion) {
  const ProgramRun run = home.run({"--scan", "--json"});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  const QJsonArray a = QJsonDocument::fromJson(run.standardOutput).array();
  ASSERT_EQ(a.size(), 3) << run.standardOutput.toStdString();
  const QJsonObject gateway = a[1].toObject();
  EXPECT_EQ(gateway.value("ip").toString(), labDeviceAddress(1));
  // 1 << 16 | 2 is 65538, text "1.2"; 3 << 16 | 11 below is 196619, text "3.11".
  EXPECT_EQ(gateway.value("type").toObject(), numberAndText(1 << 16 | 2, "1.2"));
  EXPECT_EQ(gateway.value("fw").toObject(), numberAndText(3 << 16 | 11, "3.11"));
  ASSERT_TRUE(gateway.contains("hw"));
  EXPECT_TRUE(gateway.value("hw").isNull());
  EXPECT_EQ(gateway.value("name").toString(), "Empty bus");
  EXPECT_EQ(gateway.keys().size(), 6);
  // The tab-separated line keeps the text the scan dialog shows.
  const ProgramRun plain = home.run({"--scan"});
  // QStringList::value returns an empty string when there is no second line, so a short listing
  // fails the comparison instead of reading out of range.
  EXPECT_EQ(outputLines(plain.standardOutput).value(1),
            "00-00-00-00-00-02\t" + labDeviceAddress(1) + "\t1.2\t3.11\t-.-\tEmpty bus");
}

// The mute gateway lists one device at 80 but never identifies it.
TEST_F(DiscoveryCliGateways, ScanI2cJsonGivesNullForValuesNeverSent) {
  const ProgramRun run = home.run({"--scan-i2c", labDeviceAddress(2), "--json"});
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  const QJsonArray a = QJsonDocument::fromJson(run.standardOutput).array();
  ASSERT_EQ(a.size(), 1) << run.standardOutput.toStdString();
  const QJsonObject o = a[0].toObject();
  EXPECT_EQ(o.value("i2cAddress").toInt(), 80);
  // All four fields the identification would have filled are present and null.
  for (const char* key : {"type", "fw", "hw", "name"}) {
    ASSERT_TRUE(o.contains(key)) << key;
    EXPECT_TRUE(o.value(key).isNull()) << key;
  }
  // The listing shows the record's defaults.
  const ProgramRun plain = home.run({"--scan-i2c", labDeviceAddress(2)});
  // The text listing prints the record's "Not defined" default for each field the JSON gives as
  // null.
  EXPECT_EQ(outputLines(plain.standardOutput),
            QStringList{"0x50 (80)\tNot defined\tNot defined\tNot defined\tNot defined"});
}

// The gateway at index 1 has an empty bus and answers, while the meter at index 0 does not answer
// at all. Both give no lines, so only the exit code, the JSON output and standard error tell them
// apart.
TEST_F(DiscoveryCliGateways, ScanI2cTellsAnEmptyBusFromNoAnswer) {
  const QString noAnswer = " did not answer the I2C bus scan (not a gateway, service not running, or switched off)";
  const struct {
    QString address;
    bool json;
    int exitCode;
    QByteArray out;
    QStringList err;
  } cases[] = {
      {labDeviceAddress(1), false, 0, "", {}},
      {labDeviceAddress(1), true, 0, "[\n]\n", {}},
      {labDeviceAddress(0), false, 3, "", {"orvane-upgrader: " + labDeviceAddress(0) + noAnswer}},
      {labDeviceAddress(0), true, 3, "", {"orvane-upgrader: " + labDeviceAddress(0) + noAnswer}},
  };
  for (const auto& c : cases) {
    QStringList args{"--scan-i2c", c.address};
    if (c.json) args << "--json";
    const ProgramRun run = home.run(args);
    // The command line is attached to every assertion to show which case failed.
    const std::string what = args.join(' ').toStdString();
    ASSERT_TRUE(run.finished) << what;
    EXPECT_EQ(run.exitCode, c.exitCode) << what;
    EXPECT_EQ(run.standardOutput, c.out) << what;
    EXPECT_EQ(outputLines(run.standardError), c.err) << what;
    // Only a successful JSON run must parse as an array; the failing runs have empty output.
    if (c.json && c.exitCode == 0) {
      EXPECT_TRUE(QJsonDocument::fromJson(run.standardOutput).isArray()) << what;
    }
  }
  // Each was asked: the silent one did get the request.
  EXPECT_FALSE(sim->received(labDeviceAddress(0), 7010).isEmpty());
  // Neither the empty bus nor the unanswered scan writes to the error log.
  EXPECT_TRUE(home.errorLogText().isEmpty()) << home.errorLogText().toStdString();
}

}  // namespace

// A full bus: a gateway listing all 112 I2C addresses (8 to 119), each device answering
// its identification. With the shipped waits every one of them is identified.
TEST(DiscoveryCliFullBus, ScanI2cIdentifiesAll112Devices) {
  ORVANE_REQUIRE_LAB();
  TempHome home;
  ASSERT_TRUE(home.isValid());
  // Addresses 8 to 119 inclusive make 112 entries. Each type packs 5 with the address, so a = 80
  // gives "00050050".
  QJsonArray bus;
  for (int a = 8; a <= 119; ++a)
    bus.append(QJsonObject{{"address", a},
                           {"type", QStringLiteral("0005%1").arg(a, 4, 16, QLatin1Char('0'))},
                           {"versionWord", "00010002"},
                           {"name", QStringLiteral("Sensor %1").arg(a)}});
  QJsonObject gateway{{"address", labDeviceAddress(0)}, {"type", "00010003"}, {"mac", "00-00-00-00-00-70"},
                      {"name", "Full bus"},           {"i2c", bus}};
  // A single gateway with no other devices, so every line must come from its bus.
  Simulator sim(QJsonObject{{"devices", QJsonArray{gateway}}});
  ASSERT_TRUE(sim.started());
  const ProgramRun run = home.run({"--scan-i2c", labDeviceAddress(0)}, {}, 120000);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  const QStringList lines = outputLines(run.standardOutput);
  // Counted first so that a shortfall is reported with the whole output.
  ASSERT_EQ(lines.size(), 112) << run.standardOutput.toStdString();
  QStringList expected;
  // For a = 80 the expected line starts "0x50 (80)\t5.80": the address in two upper-case hex
  // digits, then the type's low half, 0x50, shown in decimal. For a = 10 it starts "0x0A
  // (10)\t5.10".
  for (int a = 8; a <= 119; ++a)
    expected << QStringLiteral("0x%1 (%2)\t5.%2\t1.2\t-.-\tSensor %2")
                    .arg(QStringLiteral("%1").arg(a, 2, 16, QLatin1Char('0')).toUpper())
                    .arg(a);
  expected.sort();
  EXPECT_EQ(lines, expected);
}

}  // namespace discovery_cli_labtest
