// Pictures of the windows in the states a user meets: the main window idle, after a
// successful upgrade (its memo green), and the network scan dialog with devices listed;
// at 200 % the main window idle and before Start, and the fleet after its run.
// Each picture is checked for its size; with ORVANE_SCREENSHOT_DIR set (scripts/screenshots, under Xvfb)
// it is also saved there as a PNG.
#include "support/EngineProbe.h"
#include "window/FleetScan.h"
#include "window/FleetView.h"
#include "support/Lab.h"
#include "unit/window_kit.h"

#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTreeWidget>

namespace window_screenshots_labtest {

using namespace windowkit;
using namespace orvane::test;

namespace {

QJsonObject device(int index, const char* type, const char* versionWord, const char* mac, const char* name) {
  return QJsonObject{{"address", labDeviceAddress(index)},
                     {"type", type},
                     {"versionWord", versionWord},
                     {"mac", mac},
                     {"name", name},
                     {"flashTimeMs", 200}};
}

QJsonObject devices() {
  return QJsonObject{{"devices", QJsonArray{
      device(0, "00010003", "0201030A", "00-1A-2B-3C-4D-01", "Gateway hall"),
      device(1, "00120003", "0003000A", "00-0A-2B-3C-4D-02", "Energy meter"),
      device(2, "00080001", "01000104", "00-2B-2B-3C-4D-03", "Gateway roof"),
  }}};
}

class WindowScreenshotsLab : public WindowFixture {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_LAB();
    WindowFixture::SetUp();
  }

  // Checks the picture and saves it when a directory was given.
  void keep(QWidget* window, const QString& name, QSize expectedClient) {
    // The progress bar paints its last value within its paint interval (40 ms).
    QTest::qWait(100);
    const QPixmap picture = window->grab();
    ASSERT_FALSE(picture.isNull()) << name.toStdString();
    EXPECT_GE(picture.width(), expectedClient.width()) << name.toStdString();
    EXPECT_GE(picture.height(), expectedClient.height()) << name.toStdString();
    const QString dir = qEnvironmentVariable("ORVANE_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    // At 200 % (QT_SCALE_FACTOR=2) three pictures are kept, named "-200": the main window
    // idle ("main-200.png") and with its plan line, and the fleet after its run.
    QString file = name;
    if (qEnvironmentVariable("QT_SCALE_FACTOR") == QLatin1String("2")) {
      if (name == QLatin1String("main-idle.png")) {
        file = QStringLiteral("main-200.png");
      } else if (name == QLatin1String("main-plan.png") || name == QLatin1String("fleet-after.png")) {
        file.replace(QStringLiteral(".png"), QStringLiteral("-200.png"));
      } else {
        return;
      }
    }
    EXPECT_TRUE(picture.save(QDir(dir).filePath(file), "PNG")) << file.toStdString();
  }
};

// The share of the pixels of `inner`, as `window` is pictured, that have this colour.
double shareOfColour(QWidget* window, QWidget* inner, const QColor& colour) {
  const QImage picture = window->grab().toImage();
  const QRect area(inner->mapTo(window, QPoint(0, 0)) * picture.devicePixelRatio(),
                   inner->size() * picture.devicePixelRatio());
  int matching = 0, all = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x, ++all)
      if (picture.pixelColor(x, y).rgb() == colour.rgb()) ++matching;
  return all == 0 ? 0.0 : double(matching) / all;
}

TEST_F(WindowScreenshotsLab, MainWindowIdleScanDialogAndAfterAnUpgrade) {
  Simulator sim(devices());
  ASSERT_TRUE(sim.started());
  createWindows(quickSettings());
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  keep(form.get(), QStringLiteral("main-idle.png"), QSize(638, 311));

  ASSERT_TRUE(openAndScan("BScan", scanUdp.get()));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(scanUdp.get()));
  // Nothing selected yet: the list as the scan left it.
  keep(scanUdp.get(), QStringLiteral("scan-devices.png"), QSize(576, 273));

  clickEntry(scanUdp.get(), QStringLiteral("00-1A-2B-3C-4D-01"));
  ASSERT_TRUE(form->isVisible());
  nextChosenFile = writeFile(filesDir(), QStringLiteral("gateway-3.11.bin"),
                             firmwareImage("00 01 00 03", "03 00 03 0B", "01 00 03 00", QByteArray(2400, '\x42')));
  QTest::mouseClick(ctl<QPushButton>("BOpenFileBin"), Qt::LeftButton);
  nextChosenFile = writeFile(filesDir(), QStringLiteral("pages.web"), QByteArray(5120, 'w'));
  QTest::mouseClick(ctl<QPushButton>("BOpenFileWeb"), Qt::LeftButton);
  // Before Start: the device and what Start would do to it.
  EXPECT_EQ(text("LDevice"), "Gateway hall, type 1.3");
  EXPECT_EQ(text("LPlan"), QStringLiteral("3.10 → 3.11"));
  keep(form.get(), QStringLiteral("main-plan.png"), QSize(638, 311));
  QTest::mouseClick(ctl<QPushButton>("BStart"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [this] {
        const QStringList lines = memoLines(*form);
        return !lines.isEmpty() &&
               (lines.last() == "Upgrade finished successfully." || lines.last() == "Upgrade failed.");
      },
      60000));
  EXPECT_EQ(memoLines(*form).last(), "Upgrade finished successfully.")
      << memoLines(*form).join(" | ").toStdString();
  EXPECT_EQ(text("LOldVersion"), "3.11 / 2.1");
  keep(form.get(), QStringLiteral("main-after-upgrade.png"), QSize(638, 311));
  // The picture itself shows the success: the memo's page is mostly its calm green.
  EXPECT_GT(shareOfColour(form.get(), ctl<QPlainTextEdit>("MBootLoaderState")->viewport(), QColor(170, 230, 170)),
            0.5);
}

// A site of eight devices: six meters (one already current, one whose readback fails), a
// gateway of another type, and an address where nothing answers.
QJsonObject site() {
  QJsonArray list;
  const char* names[] = {"Meter hall", "Meter roof", "Meter cellar", "Meter pump", "Meter gate", "Meter yard"};
  for (int i = 0; i < 6; ++i) {
    QJsonObject d = device(i, "00120003", i == 4 ? "0201030B" : "0201030A",
                           QStringLiteral("00-1A-2B-3C-4E-%1").arg(i + 1, 2, 10, QLatin1Char('0')).toLatin1().constData(),
                           names[i]);
    if (i == 3) d["faults"] = QJsonObject{{"http", "404"}};
    list.append(d);
  }
  list.append(device(6, "00010003", "0201030A", "00-1A-2B-3C-4E-07", "Gateway hall"));
  return QJsonObject{{"devices", list}};
}

TEST_F(WindowScreenshotsLab, FleetViewScanMidRunAndAfter) {
  Simulator sim(site());
  ASSERT_TRUE(sim.started());
  TFleetForm fleet(quickSettings(), withLabWaits(DiscoverySettings{}));
  fleet.openDialog = [this](const QString&, const QString&) { return nextChosenFile; };
  // Large enough that the picture in the middle of the run finds uploads going.
  nextChosenFile = writeFile(filesDir(), QStringLiteral("meter-3.11.bin"),
                             firmwareImage("00 12 00 03", "00 03 00 0B", "00 00 00 00", QByteArray(160 * 1024, '\x42')));
  QTest::mouseClick(fleet.BOpenBin, Qt::LeftButton);
  ASSERT_TRUE(fleet.binFile());
  fleet.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&fleet));

  TFleetScanForm* scan = fleet.scanForm();
  scan->setFile(fleet.binFile());
  scan->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(scan));
  QSignalSpy scanned(scan, &TFleetScanForm::scanFinished);
  QTest::mouseClick(scan->BScan, Qt::LeftButton);
  ASSERT_TRUE(scanned.count() > 0 || scanned.wait(15000));
  QTest::mouseClick(scan->BAll, Qt::LeftButton);
  keep(scan, QStringLiteral("fleet-scan.png"), QSize(400, 200));
  QTest::mouseClick(scan->findChild<QPushButton*>(QStringLiteral("BAddToFleet")), Qt::LeftButton);
  QSignalSpy added(&fleet, &TFleetForm::devicesAdded);
  fleet.EAddress->setText(labAbsentAddress());
  QTest::mouseClick(fleet.BAddAddress, Qt::LeftButton);
  ASSERT_TRUE(added.count() > 0 || added.wait(15000));
  ASSERT_EQ(fleet.model()->rowCount(), 8);

  answerYes = true;
  fleet.SJobs->setValue(3);
  QSignalSpy finished(&fleet, &TFleetForm::fleetFinished);
  QTest::mouseClick(fleet.BStart, Qt::LeftButton);
  // Mid-run: some devices ended, some upload.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        int ended = 0, uploading = 0;
        for (const FleetRow& row : fleet.model()->rows()) {
          ended += row.result && !row.running ? 1 : 0;
          uploading += row.running && row.progress > 10 ? 1 : 0;
        }
        return ended >= 2 && uploading >= 1;
      },
      60000));
  fleet.model()->flush();
  keep(&fleet, QStringLiteral("fleet-mid-run.png"), QSize(640, 300));
  ASSERT_TRUE(finished.count() > 0 || finished.wait(120000));
  EXPECT_EQ(fleet.LCounts->text(), "4 upgraded, 1 current, 1 unreachable, 1 failed, 1 incompatible of 8");
  keep(&fleet, QStringLiteral("fleet-after.png"), QSize(640, 300));
}

}  // namespace

}  // namespace window_screenshots_labtest
