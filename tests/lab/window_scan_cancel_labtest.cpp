// Cancelling the window's network scans against the device simulator, inside the network
// lab: the network scan dialog's and the fleet view's scan dialog's button reads "Cancel"
// while their broadcast discovery runs, a click on it ends the scan within 100 ms with what
// answered so far, and the next scan lists every device again.
#include "support/Lab.h"
#include "unit/window_kit.h"
#include "window/FleetScan.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

namespace window_scan_cancel_labtest {

using namespace windowkit;
using namespace orvane::test;

namespace {

QJsonObject threeMeters() {
  return QJsonObject{{"devices", QJsonArray{labMeterDevice(0, "00-00-00-00-00-0A", "Alpha"),
                                           labMeterDevice(1, "00-00-00-00-00-0B", "Beta"),
                                           labMeterDevice(2, "00-00-00-00-00-0C", "Gamma")}}};
}

class WindowScanCancelLab : public WindowFixture {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_LAB();
    WindowFixture::SetUp();
  }
};

TEST_F(WindowScanCancelLab, NetworkScanDialogCancelsAndScansAgain) {
  Simulator sim(threeMeters());
  ASSERT_TRUE(sim.started());
  createWindows();
  form->show();
  ASSERT_TRUE(openAndScan("BScan", scanUdp.get()));
  ASSERT_EQ(scanUdp->LVDevices->topLevelItemCount(), 3);

  // Scan again and cancel it from the event loop 100 ms later (within the reply wait).
  QSignalSpy finished(scanUdp.get(), &DeviceListDialog::scanFinished);
  QElapsedTimer sinceCancel;
  QTimer::singleShot(100, scanUdp.get(), [&] {
    EXPECT_EQ(scanUdp->BScan->text(), "Cancel");
    EXPECT_TRUE(scanUdp->BScan->isEnabled());
    sinceCancel.start();
    QTest::mouseClick(scanUdp->BScan, Qt::LeftButton);
  });
  QElapsedTimer sinceScan;
  sinceScan.start();
  QTest::mouseClick(scanUdp->BScan, Qt::LeftButton);
  ASSERT_EQ(finished.count(), 1);
  ASSERT_TRUE(sinceCancel.isValid());
  EXPECT_LT(sinceCancel.elapsed(), 100);
  EXPECT_LT(sinceScan.elapsed(), 400);  // well before the 500 ms reply wait ended
  EXPECT_EQ(scanUdp->LStateUDP->text(), "Scan cancelled");
  EXPECT_EQ(scanUdp->BScan->text(), "Scan");
  EXPECT_TRUE(scanUdp->BScan->isEnabled());
  // The devices answer within a few milliseconds: they were listed before the cancel.
  EXPECT_EQ(scanUdp->LVDevices->topLevelItemCount(), 3);

  QTest::mouseClick(scanUdp->BScan, Qt::LeftButton);
  EXPECT_EQ(finished.count(), 2);
  EXPECT_EQ(scanUdp->LStateUDP->text(), "Scan finished");
  EXPECT_EQ(scanUdp->LVDevices->topLevelItemCount(), 3);
}

TEST_F(WindowScanCancelLab, FleetScanDialogCancelsAndScansAgain) {
  Simulator sim(threeMeters());
  ASSERT_TRUE(sim.started());
  application();
  TFleetScanForm scan(nullptr, DiscoverySettings{});
  scan.show();
  QSignalSpy finished(&scan, &TFleetScanForm::scanFinished);
  QTest::mouseClick(scan.BScan, Qt::LeftButton);
  EXPECT_EQ(scan.BScan->text(), "Cancel");
  EXPECT_TRUE(scan.scanning());
  QTest::qWait(100);
  EXPECT_EQ(finished.count(), 0);
  QElapsedTimer sinceCancel;
  sinceCancel.start();
  QTest::mouseClick(scan.BScan, Qt::LeftButton);
  ASSERT_TRUE(finished.count() == 1 || finished.wait(100));
  EXPECT_LT(sinceCancel.elapsed(), 100);
  EXPECT_FALSE(scan.scanning());
  EXPECT_EQ(scan.LState->text(), "Scan cancelled");
  EXPECT_EQ(scan.BScan->text(), "&Scan");
  EXPECT_TRUE(scan.BScan->isEnabled());

  QTest::mouseClick(scan.BScan, Qt::LeftButton);
  ASSERT_TRUE(finished.wait(5000));
  EXPECT_EQ(scan.LState->text(), "Scan finished");
  EXPECT_EQ(scan.LVDevices->topLevelItemCount(), 3);
  // Closing the dialog during a scan ends it.
  QTest::mouseClick(scan.BScan, Qt::LeftButton);
  ASSERT_TRUE(scan.scanning());
  scan.reject();
  EXPECT_FALSE(scan.scanning());
  EXPECT_EQ(finished.count(), 3);
}

}  // namespace

}  // namespace window_scan_cancel_labtest
