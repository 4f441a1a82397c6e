// The real windows against the device simulator, inside the network lab: the network
// scan dialog lists the devices in caption order, picking one sets up the main window,
// the I2C dialog lists the devices behind a gateway, an empty scan leaves an empty list.
#include "support/Lab.h"
#include "unit/window_kit.h"

#include <QHeaderView>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

namespace window_dialogs_labtest {

using namespace windowkit;
using namespace orvane::test;

namespace {

// Counts the paint events a widget receives while it shows a given text.
class PaintWatcher : public QObject {
 public:
  // Installs the watcher as an event filter on the watched widget. The watcher has no parent, so
  // it lives as long as the enclosing test scope, and the count is read after the scan returns.
  PaintWatcher(QWidget* watched, QString (*textOf)(QWidget*), QString text)
      : textOf_(textOf), text_(std::move(text)) {
    watched->installEventFilter(this);
  }
  // Public so the test reads it directly. It counts only Paint events that arrive while textOf_
  // returns exactly text_, so a paint after the text was replaced is not counted.
  int paintsWithText = 0;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    // The text is read when the paint event is delivered. That is what shows the text was painted,
    // and not only set and then overwritten before any paint.
    if (event->type() == QEvent::Paint && textOf_(static_cast<QWidget*>(object)) == text_) ++paintsWithText;
    // Returning false lets the widget paint as usual; the filter only observes.
    return false;
  }

 private:
  QString (*textOf_)(QWidget*);
  QString text_;
};

// Used when the watcher sits on a QLabel; the cast assumes that widget is a label.
QString labelText(QWidget* w) { return static_cast<QLabel*>(w)->text(); }
// Used on a list's viewport, because the list's paints arrive at the viewport; the list is reached
// through its parent.
QString firstEntry(QWidget* viewport) {
  auto* list = static_cast<QTreeWidget*>(viewport->parentWidget());
  // An empty string unless there is exactly one top-level entry, so the placeholder counts only
  // while it stands alone.
  return list->topLevelItemCount() == 1 ? list->topLevelItem(0)->text(0) : QString();
}

// Builds one simulator device entry at labDeviceAddress(index), so index 0 becomes the first lab
// address.
QJsonObject device(int index, const char* type, const char* versionWord, const char* mac, const char* name,
                   const QJsonArray& i2c = {}) {
  QJsonObject d{{"address", labDeviceAddress(index)},
                {"type", type},
                {"versionWord", versionWord},
                {"mac", mac},
                {"name", name}};
  // The i2c key is added only when children are given, so a gateway built without the array has no
  // i2c entry at all.
  if (!i2c.isEmpty()) d.insert("i2c", i2c);
  return d;
}

// Replies arrive in the order of the simulator's configuration; the list must not care.
QJsonObject threeDevices() {
  // Address 80 is listed before 18, yet the I2C dialog is expected to show 0x12 (18) first. Its
  // order comes from the address, not from this array.
  const QJsonArray i2c{
      QJsonObject{{"address", 80}, {"type", "00050001"}, {"versionWord", "00010002"}, {"name", "Sensor"}},
      QJsonObject{{"address", 18}, {"type", "00060002"}, {"versionWord", "03010204"}, {"name", "Relay"}},
  };
  // The configuration order is gateway one, meter, gateway eight. The scan list is expected as
  // 00-0A…, 00-1A…, 00-2B…, so the tests check sorting by the first column, not by reply order.
  return QJsonObject{{"devices", QJsonArray{
      device(0, "00010003", "0201030A", "00-1A-2B-3C-4D-01", "Gateway one", i2c),
      device(1, "00120003", "0003000A", "00-0A-2B-3C-4D-02", "Meter"),
      device(2, "00080001", "01000104", "00-2B-2B-3C-4D-03", "Gateway eight"),
  }}};
}

class WindowDialogsLab : public WindowFixture {
 protected:
  void SetUp() override {
    // The lab requirement is checked before WindowFixture::SetUp runs.
    ORVANE_REQUIRE_LAB();
    WindowFixture::SetUp();
  }

  // Collects column c of every top-level row in display order, so each comparison checks both the
  // values and their order.
  QStringList column(QTreeWidget* list, int c) {
    QStringList out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(c);
    return out;
  }
};

TEST_F(WindowDialogsLab, ScanPickGatewayThenI2CDeviceThenAnotherNetworkDevice) {
  Simulator sim(threeDevices());
  ASSERT_TRUE(sim.started());
  createWindows();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));

  ASSERT_TRUE(openAndScan("BScan", scanUdp.get()));
  // While the scan dialog is open the main form is hidden; picking an entry brings it back.
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(scanUdp->isVisible());
  EXPECT_EQ(scanUdp->LStateUDP->text(), "Scan finished");
  EXPECT_EQ(scanUdp->LIPScan->text(), "255.255.255.255");
  EXPECT_TRUE(scanUdp->BScan->isEnabled());
  QTreeWidget* list = scanUdp->LVDevices;
  EXPECT_EQ(column(list, 0), (QStringList{"00-0A-2B-3C-4D-02", "00-1A-2B-3C-4D-01", "00-2B-2B-3C-4D-03"}));
  // The addresses follow the MAC order, so device 1, the meter, comes first.
  EXPECT_EQ(column(list, 1), (QStringList{labDeviceAddress(1), labDeviceAddress(0), labDeviceAddress(2)}));
  EXPECT_EQ(column(list, 2), (QStringList{"18.3", "1.3", "8.1"}));
  EXPECT_EQ(column(list, 3), (QStringList{"3.10", "3.10", "1.4"}));
  // The meter has no second version and shows -.-.
  EXPECT_EQ(column(list, 4), (QStringList{"-.-", "2.1", "1.0"}));
  EXPECT_EQ(column(list, 5), (QStringList{"Meter", "Gateway one", "Gateway eight"}));

  // Header clicks leave the order alone.
  QHeaderView* header = list->header();
  // Clicks the Name section. If the header sorted, "Gateway eight" would come first and the
  // meter's MAC would no longer lead the list.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                    QPoint(header->sectionViewportPosition(5) + 5, header->height() / 2));
  EXPECT_EQ(column(list, 0).first(), "00-0A-2B-3C-4D-02");

  // A gateway of type 1.x: the I2C address group appears, the .bi2 group stays hidden.
  clickEntry(scanUdp.get(), QStringLiteral("00-1A-2B-3C-4D-01"));
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(scanUdp->isVisible());
  EXPECT_EQ(globalSelection().IPAddress, labDeviceAddress(0));
  // A network pick resets the I2C address to -1, even when the device is a gateway.
  EXPECT_EQ(globalSelection().I2CAddress, "-1");
  EXPECT_EQ(ctl<QLineEdit>("EIPAdress")->text(), labDeviceAddress(0));
  EXPECT_EQ(text("LOldVersion"), "3.10 / 2.1");
  EXPECT_TRUE(ctl<QPushButton>("BStart")->isEnabled());
  EXPECT_TRUE(ctl<QWidget>("BOpenFileBin")->isVisible());
  EXPECT_TRUE(ctl<QWidget>("BOpenFileWeb")->isVisible());
  EXPECT_TRUE(ctl<QWidget>("BScanI2CBus")->isVisible());
  EXPECT_TRUE(ctl<QPushButton>("BScanI2CBus")->isEnabled());
  EXPECT_FALSE(ctl<QWidget>("BOpenFileBi2")->isVisible());

  // The I2C scan through that gateway.
  ASSERT_TRUE(openAndScan("BScanI2CBus", scanI2c.get()));
  // The I2C dialog scans the gateway picked just before, not the broadcast address the network
  // dialog used.
  EXPECT_EQ(scanI2c->ScanAddress, labDeviceAddress(0));
  EXPECT_EQ(scanI2c->LIPScan->text(), labDeviceAddress(0));
  EXPECT_EQ(scanI2c->LStateUDP->text(), "Scan finished");
  EXPECT_FALSE(form->isVisible());
  // Each entry shows the address in hex, followed by its decimal value in parentheses.
  EXPECT_EQ(column(scanI2c->LVDevices, 0), (QStringList{"0x12 (18)", "0x50 (80)"}));
  EXPECT_EQ(column(scanI2c->LVDevices, 4), (QStringList{"Relay", "Sensor"}));
  clickEntry(scanI2c.get(), QStringLiteral("0x50 (80)"));
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(scanI2c->isVisible());
  // Picking an I2C entry keeps the gateway's IP address and stores the decimal I2C address as
  // text.
  EXPECT_EQ(globalSelection().I2CAddress, "80");
  EXPECT_EQ(globalSelection().IPAddress, labDeviceAddress(0));
  EXPECT_EQ(ctl<QLineEdit>("EI2CAddress")->text(), "80");
  EXPECT_EQ(text("LOldI2CVersion"), "1.2 / NA");
  EXPECT_TRUE(ctl<QWidget>("BOpenFileBi2")->isVisible());
  EXPECT_TRUE(ctl<QWidget>("LNewI2CVersion")->isVisible());

  // Another network device, not a gateway: the I2C groups go, the I2C address is reset.
  ASSERT_TRUE(openAndScan("BScan", scanUdp.get()));
  clickEntry(scanUdp.get(), QStringLiteral("00-0A-2B-3C-4D-02"));
  EXPECT_EQ(globalSelection().IPAddress, labDeviceAddress(1));
  EXPECT_EQ(globalSelection().I2CAddress, "-1");
  // The field is emptied while the selection holds -1.
  EXPECT_TRUE(ctl<QLineEdit>("EI2CAddress")->text().isEmpty());
  EXPECT_EQ(text("LOldVersion"), "3.10 / NA");
  EXPECT_FALSE(ctl<QWidget>("BScanI2CBus")->isVisible());
  EXPECT_FALSE(ctl<QWidget>("BOpenFileBi2")->isVisible());

  // A gateway of type 8.x shows the I2C address group again.
  ASSERT_TRUE(openAndScan("BScan", scanUdp.get()));
  clickEntry(scanUdp.get(), QStringLiteral("00-2B-2B-3C-4D-03"));
  // Gateway eight is of type 8.1, and the I2C group shows for it as it does for type 1.x.
  EXPECT_EQ(text("LOldVersion"), "1.4 / 1.0");
  EXPECT_TRUE(ctl<QWidget>("BScanI2CBus")->isVisible());
}

TEST_F(WindowDialogsLab, ClosingTheScanDialogKeepsTheEarlierSelection) {
  Simulator sim(threeDevices());
  ASSERT_TRUE(sim.started());
  createWindows();
  // Set before any scan, so the test can show that neither an empty-area click nor closing
  // overwrites it.
  globalSelection().IPAddress = labDeviceAddress(2);
  form->show();
  ASSERT_TRUE(openAndScan("BScan", scanUdp.get()));
  ASSERT_EQ(scanUdp->LVDevices->topLevelItemCount(), 3);
  // A click in the empty part of the list, nothing selected: nothing changes.
  QTest::mouseClick(scanUdp->LVDevices->viewport(), Qt::LeftButton, {},
                    QPoint(20, scanUdp->LVDevices->viewport()->height() - 5));
  // A click below the three rows selects nothing, and the dialog stays open.
  EXPECT_TRUE(scanUdp->isVisible());
  EXPECT_EQ(globalSelection().IPAddress, labDeviceAddress(2));

  scanUdp->close();
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(scanUdp->isVisible());
  // Closing clears the list, so the next opening starts empty.
  EXPECT_EQ(scanUdp->LVDevices->topLevelItemCount(), 0);
  EXPECT_EQ(globalSelection().IPAddress, labDeviceAddress(2));
  EXPECT_EQ(ctl<QLineEdit>("EIPAdress")->text(), labDeviceAddress(2));
  // Closing the dialog records no exit code.
  EXPECT_TRUE(exitCodes.isEmpty());
}

TEST_F(WindowDialogsLab, I2CScanOfAGatewayWithoutI2CDevicesLeavesAnEmptyList) {
  // A gateway type built without an i2c array, so the simulator has no I2C devices behind it.
  Simulator sim(QJsonObject{{"devices", QJsonArray{device(0, "00010003", "0201030A", "00-1A-2B-3C-4D-01", "Bare")}}});
  ASSERT_TRUE(sim.started());
  createWindows();
  form->show();
  ASSERT_TRUE(openAndScan("BScan", scanUdp.get()));
  clickEntry(scanUdp.get(), QStringLiteral("00-1A-2B-3C-4D-01"));
  ASSERT_TRUE(openAndScan("BScanI2CBus", scanI2c.get()));
  // An empty I2C answer still finishes the scan and leaves Scan enabled.
  EXPECT_EQ(scanI2c->LVDevices->topLevelItemCount(), 0);
  EXPECT_TRUE(scanI2c->BScan->isEnabled());
  EXPECT_EQ(scanI2c->LStateUDP->text(), "Scan finished");
  scanI2c->close();
  EXPECT_TRUE(form->isVisible());
  // Closing without a pick leaves the -1 set by the earlier network pick.
  EXPECT_EQ(globalSelection().I2CAddress, "-1");
}

TEST_F(WindowDialogsLab, DiscoveryThatFindsNothing) {
  Simulator sim(QJsonObject{{"devices", QJsonArray{}}});
  ASSERT_TRUE(sim.started());
  createWindows();
  form->show();
  // The scan blocks the thread: the state and the "Processing..." entry must be painted
  // before it starts, not only set.
  PaintWatcher state(scanUdp->LStateUDP, &labelText, QStringLiteral("Start scanning..."));
  // firstEntry matches only while "Processing..." is the single entry of the list.
  PaintWatcher entry(scanUdp->LVDevices->viewport(), &firstEntry, QStringLiteral("Processing..."));
  ASSERT_TRUE(openAndScan("BScan", scanUdp.get()));
  // Both texts are gone by the time openAndScan returns, so only these counts show they were on
  // screen.
  EXPECT_GE(state.paintsWithText, 1);
  EXPECT_GE(entry.paintsWithText, 1);
  EXPECT_EQ(scanUdp->LVDevices->topLevelItemCount(), 0);
  EXPECT_TRUE(scanUdp->BScan->isEnabled());
  EXPECT_EQ(scanUdp->LStateUDP->text(), "Scan finished");
  // The Scan button repeats the scan.
  QSignalSpy finished(scanUdp.get(), &DeviceListDialog::scanFinished);
  // No wait follows the click: the scan blocks, so scanFinished has already fired once when the
  // click returns.
  QTest::mouseClick(scanUdp->BScan, Qt::LeftButton);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(scanUdp->LVDevices->topLevelItemCount(), 0);
}

}  // namespace

}  // namespace window_dialogs_labtest
