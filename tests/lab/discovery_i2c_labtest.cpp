// The I2C bus scan through a simulated gateway, inside the network lab.
#include "common/Globalfunctions.h"
#include "discovery/ScanOrvaneModule.h"
#include "engine/IpPacket.h"
#include "support/GlobalStateGuard.h"
#include "support/Lab.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace discovery_i2c_labtest {

using namespace orvane::test;

namespace {

// The application name passed to both log configurations in SetUp.
const QString kApp = QStringLiteral("Orvane - Firmware upgrader");

// Wraps one gateway at labDeviceAddress(0) with the given bus, plus faults only when some are
// given, into a full simulator configuration.
QJsonObject gateway(const QJsonArray& i2c, const QJsonObject& faults = {}) {
  QJsonObject d{{"address", labDeviceAddress(0)}, {"i2c", i2c}};
  if (!faults.isEmpty()) d.insert("faults", faults);
  return QJsonObject{{"devices", QJsonArray{d}}};
}

// One entry of a gateway's bus. The simulator identifies it with these type, version and name
// values.
QJsonObject i2cDevice(int address, const char* type, const char* version, const char* name) {
  return QJsonObject{{"address", address}, {"type", type}, {"versionWord", version}, {"name", name}};
}

// Shortens only the I2C receive window, 100 ms by default here, against the shipped 200 ms, so
// each test waits less per request.
DiscoverySettings shortWindow(int ms = 100) {
  DiscoverySettings s;
  s.i2cReceiveWindowMs = ms;
  return s;
}

// Plain copies of the record's texts so assertions read field by field.
struct Row {
  QString address, type, fw, hw, name, ip;
};

// Keeps the order i2cDevices() returns, so the indices below check the scanner's sort as well.
std::vector<Row> rows(const ORVCScanOrvaneDevice& s) {
  std::vector<Row> out;
  for (const auto& d : s.i2cDevices())
    out.push_back({d->i2cAddressText, d->typeText, d->fwVersionText, d->hwVersionText, d->deviceName, d->ipAddressText});
  return out;
}

// Every test configures the error and general logs of kApp; globals_ is a GlobalStateGuard member.
class DiscoveryI2cLab : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_LAB();
    configureErrorLog(0, QString(), kApp);
    configureGeneralLog(0, 255, false, false, kApp);
  }

  GlobalStateGuard globals_;
};

// Simulator order 8 then 80 here, and rows in the same order.
TEST_F(DiscoveryI2cLab, ListsAndIdentifiesEveryDeviceWithTheExactRequests) {
  Simulator sim(gateway({i2cDevice(8, "00050001", "00010002", "Eight"), i2cDevice(80, "00060002", "02010300", "Eighty")}));
  ASSERT_TRUE(sim.started());
  ORVCScanOrvaneDevice scanner(0, shortWindow());
  // scanI2CBus returns true on a completed scan; the rows are then read from i2cDevices().
  EXPECT_TRUE(scanner.scanI2CBus(labDeviceAddress(0)));

  const auto r = rows(scanner);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].address, "0x08 (8)");
  EXPECT_EQ(r[0].type, "5.1");
  EXPECT_EQ(r[0].fw, "1.2");
  // versionWord "00010002" gives firmware "1.2" and no hardware version, shown as "-.-".
  EXPECT_EQ(r[0].hw, "-.-");
  EXPECT_EQ(r[0].name, "Eight");
  EXPECT_EQ(r[1].address, "0x50 (80)");
  EXPECT_EQ(r[1].type, "6.2");
  EXPECT_EQ(r[1].fw, "3.0");
  EXPECT_EQ(r[1].hw, "2.1");
  EXPECT_EQ(r[1].name, "Eighty");
  // Each I2C record carries the gateway's address, not a device address of its own.
  for (const Row& row : r) EXPECT_EQ(row.ip, labDeviceAddress(0));

  // One list request, then one identification request per listed device in address order: three in
  // all for two devices.
  const QList<QByteArray> requests = sim.received(labDeviceAddress(0), 7010);
  ASSERT_EQ(requests.size(), 3);
  auto hex = [](const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); };
  EXPECT_EQ(requests[0], hex("00 05 00 00 00 00 FF FA"));
  EXPECT_EQ(requests[1], hex("00 07 00 00 00 0C 08 01 00 04 08 01 01 04 08 01 15 10 D1 D1"));
  EXPECT_EQ(requests[2], hex("00 07 00 00 00 0C 50 01 00 04 50 01 01 04 50 01 15 10 F9 D0"));
  // The simulator found nothing wrong in what it received.
  EXPECT_TRUE(sim.violations().isEmpty()) << sim.violations().join('\n').toStdString();
}

TEST_F(DiscoveryI2cLab, ListedDeviceThatNeverAnswersKeepsNotDefined) {
  // The gateway lists 0x08 and 0x50 but has no device behind 0x50 to identify.
  const QByteArray list = orvane::proto::buildPacket(orvane::proto::I2cScanAnswer, 0, QByteArray::fromHex("0850"));
  Simulator sim(gateway({i2cDevice(8, "00050001", "00010002", "Eight")},
                        {{"udpRaw", QJsonObject{{"05", QJsonArray{QString::fromLatin1(list.toHex())}}}}}));
  ASSERT_TRUE(sim.started());
  ORVCScanOrvaneDevice scanner(0, shortWindow());
  scanner.scanI2CBus(labDeviceAddress(0));
  const auto r = rows(scanner);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].name, "Eight");
  EXPECT_EQ(r[1].address, "0x50 (80)");
  // An unanswered identification leaves every text at the record's "Not defined" default.
  EXPECT_EQ(r[1].type, "Not defined");
  EXPECT_EQ(r[1].fw, "Not defined");
  EXPECT_EQ(r[1].hw, "Not defined");
  EXPECT_EQ(r[1].name, "Not defined");
}

TEST_F(DiscoveryI2cLab, IdentificationAnswersOfTheWrongSizeOrStatusAreIgnored) {
  using orvane::proto::buildPacket;
  // 4 + 1 + 4 + 1 + 16 + 1 = 27 bytes, with the name "Sensor" padded with NUL bytes to 16.
  QByteArray good = QByteArray::fromHex("00050001" "87" "00010002" "87") + QByteArray("Sensor").leftJustified(16, '\0') +
                    QByteArray(1, char(0x87));
  ASSERT_EQ(good.size(), 27);
  QByteArray badStatus = good;
  // Index 9 is the byte right after the version word (bytes 5 to 8); only that byte changes.
  badStatus[9] = 0x07;
  const struct {
    const char* what;
    QByteArray payload;
    const char* name;
  } cases[] = {
      {"27 bytes", good, "Sensor"},
      {"26 bytes", good.left(26), "Not defined"},
      {"28 bytes", good + char(0x87), "Not defined"},
      {"status byte", badStatus, "Not defined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const QByteArray answer = buildPacket(orvane::proto::I2cTransferAnswer, 0, c.payload);
    // The raw answer replaces this device's identification, so its own name "unused" never reaches
    // the record.
    Simulator sim(gateway({i2cDevice(80, "00010001", "00010000", "unused")},
                          {{"udpRaw", QJsonObject{{"07", QJsonArray{QString::fromLatin1(answer.toHex())}}}}}));
    ASSERT_TRUE(sim.started());
    ORVCScanOrvaneDevice scanner(0, shortWindow());
    scanner.scanI2CBus(labDeviceAddress(0));
    const auto r = rows(scanner);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].name, c.name);
  }
}

TEST_F(DiscoveryI2cLab, EmptyBusGivesAnEmptyList) {
  Simulator sim(gateway({}));
  ASSERT_TRUE(sim.started());
  ORVCScanOrvaneDevice scanner(0, shortWindow());
  // An answered empty list still counts as a completed scan.
  EXPECT_TRUE(scanner.scanI2CBus(labDeviceAddress(0)));
  EXPECT_TRUE(scanner.i2cDevices().empty());
  // No device listed, so no identification request follows.
  EXPECT_EQ(sim.received(labDeviceAddress(0), 7010).size(), 1);  // the list request only
}

TEST_F(DiscoveryI2cLab, SilentAddressGivesAnEmptyListAfterOneWindow) {
  // Shipped window (200 ms): one for the list request, nothing to identify.
  const struct {
    const char* what;
    QString address;
    QJsonObject faults;
  } cases[] = {
      {"no host at the address", labAbsentAddress(), {}},
      {"gateway silent on the discovery port", labDeviceAddress(0), {{"silentPorts", QJsonArray{7010}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Simulator sim(gateway({i2cDevice(8, "00050001", "00010002", "Eight")}, c.faults));
    ASSERT_TRUE(sim.started());
    // No shortWindow here, so the shipped 200 ms window applies.
    ORVCScanOrvaneDevice scanner(500);
    QElapsedTimer timer;
    timer.start();
    // Silence also returns true, with an empty list; the command-line tool's exit code 3 is not
    // decided here.
    EXPECT_TRUE(scanner.scanI2CBus(c.address));
    const qint64 elapsed = timer.elapsed();
    EXPECT_TRUE(scanner.i2cDevices().empty());
    std::printf("%s: I2C scan took %lld ms\n", c.what, static_cast<long long>(elapsed));
    EXPECT_LT(elapsed, 5000);  // bounded; the figure itself is printed, not asserted
  }
}

// One scanner used twice: the second scan must not keep the first scan's device.
TEST_F(DiscoveryI2cLab, ScanEmptiesThePreviousList) {
  ORVCScanOrvaneDevice scanner(0, shortWindow());
  {
    Simulator sim(gateway({i2cDevice(8, "00050001", "00010002", "Eight")}));
    ASSERT_TRUE(sim.started());
    scanner.scanI2CBus(labDeviceAddress(0));
    ASSERT_EQ(scanner.i2cDevices().size(), 1u);
  }
  scanner.scanI2CBus(labAbsentAddress());
  EXPECT_TRUE(scanner.i2cDevices().empty());
}

}  // namespace

}  // namespace discovery_i2c_labtest
