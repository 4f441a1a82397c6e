// The fleet view of the real window, offscreen, against simulated devices in the lab: a
// scan with "Select outdated", a mixed fleet with the right result on every row, a Check
// that writes nothing, Retry failed that runs only the failed devices, reports that match
// the table, and Stop during the uploads.
#include "support/EngineProbe.h"
#include "support/FleetRecord.h"
#include "support/Lab.h"
#include "unit/window_kit.h"
#include "window/FleetScan.h"
#include "window/FleetView.h"

#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTreeWidget>

namespace window_fleet_labtest {

using namespace windowkit;
using namespace orvane::test;

namespace {

// Meters of type 18.3 at 3.10 (labMeterDevice), one already at 3.11, a gateway (another
// type) and a meter whose readback fails.
QJsonObject mixedSite() {
  // Device 1 gets the version word the header comment calls 3.11, the version the file from
  // meterBin carries, so its plan is current.
  QJsonObject current = labMeterDevice(1, "00-1A-2B-3C-4D-02", "Meter current");
  current["versionWord"] = "0201030B";
  QJsonObject gateway = labMeterDevice(2, "00-1A-2B-3C-4D-03", "Gateway");
  // Only the type changes, so the gateway keeps the meter's other fields but no longer matches the
  // file.
  gateway["type"] = "00010003";
  QJsonObject broken = labMeterDevice(3, "00-1A-2B-3C-4D-04", "Meter broken");
  // The http fault makes device 3's readback fail. It is still of the meter type, so it is
  // discovered, planned and selected like an outdated meter.
  broken["faults"] = QJsonObject{{"http", "404"}};
  QJsonArray devices{labMeterDevice(0, "00-1A-2B-3C-4D-01", "Meter old"), current, gateway, broken};
  // toObject() gives a copy, so the changed object is assigned back through the QJsonValueRef to
  // store flashTimeMs in the array.
  for (QJsonValueRef d : devices) {
    QJsonObject o = d.toObject();
    // Applied to all four devices after the overrides above, so each one gets the lab flash time.
    o["flashTimeMs"] = kLabTestFlashTimeMs;
    d = o;
  }
  return QJsonObject{{"devices", devices}};
}

class WindowFleetLab : public WindowFixture {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_LAB();
    WindowFixture::SetUp();
    // Each test gets a fresh fleet form built from quickSettings and from discovery settings
    // carrying the lab waits.
    fleet = std::make_unique<TFleetForm>(quickSettings(), withLabWaits(DiscoverySettings{}));
    fleet->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(fleet.get()));
  }
  void TearDown() override {
    // Reset first, so the fleet form is gone before WindowFixture tears down what it set up.
    fleet.reset();
    WindowFixture::TearDown();
  }

  // The type bytes 00 12 00 03 match the meters' type 00120003 and not the gateway's 00010003. The
  // payload is 700 bytes unless a test passes another size.
  QString meterBin(int payloadBytes = 700) {
    return writeFile(filesDir(), QStringLiteral("meter.bin"),
                     firmwareImage("00 12 00 03", "00 03 00 0B", "00 00 00 00", QByteArray(payloadBytes, '\x42')));
  }

  // Adds the typed target and waits for its probe.
  bool addTyped(const QString& text) {
    QSignalSpy added(fleet.get(), &TFleetForm::devicesAdded);
    fleet->EAddress->setText(text);
    QTest::mouseClick(fleet->BAddAddress, Qt::LeftButton);
    // The count is checked first in case the signal came during the click, since wait() only
    // catches later emissions.
    return added.count() > 0 || added.wait(15000);
  }

  bool runToEnd(QPushButton* button, int timeoutMs = 60000) {
    QSignalSpy finished(fleet.get(), &TFleetForm::fleetFinished);
    QTest::mouseClick(button, Qt::LeftButton);
    // Same pattern for fleetFinished, with a 60 s default for whole runs.
    return finished.count() > 0 || finished.wait(timeoutMs);
  }

  // The result word of each row, by address.
  QMap<QString, QString> resultsByIp() {
    QMap<QString, QString> out;
    for (int r = 0; r < fleet->model()->rowCount(); ++r)
      out[fleet->model()->row(r).job.ip] = fleet->model()->index(r, FleetModel::Result).data().toString();
    return out;
  }

  std::unique_ptr<TFleetForm> fleet;
};

TEST_F(WindowFleetLab, ScanSelectOutdatedPicksTheMetersBehindTheirFile) {
  Simulator sim(mixedSite());
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(fleet->loadBinFile(meterBin()));
  TFleetScanForm* scan = fleet->scanForm();
  // The scan form compares each device against this file; without it, Select outdated would have
  // nothing to compare with.
  scan->setFile(fleet->binFile());
  QSignalSpy scanned(scan, &TFleetScanForm::scanFinished);
  scan->show();
  QTest::mouseClick(scan->BScan, Qt::LeftButton);
  ASSERT_TRUE(scanned.count() > 0 || scanned.wait(15000));
  // All four simulated devices answer the scan, including the faulty meter and the gateway.
  ASSERT_EQ(scan->LVDevices->topLevelItemCount(), 4);
  QTest::mouseClick(scan->BOutdated, Qt::LeftButton);
  QStringList ips;
  for (const FleetRow& r : scan->chosenRows()) ips << r.job.ip;
  ips.sort();
  // 10.77.1.2 runs 3.11 already and 10.77.1.3 is of another type.
  EXPECT_EQ(ips, (QStringList{labDeviceAddress(0), labDeviceAddress(3)}));
  EXPECT_EQ(scan->LCount->text(), "2 of 4 selected");
  // Only the two chosen rows are copied into the fleet model.
  QTest::mouseClick(scan->findChild<QPushButton*>(QStringLiteral("BAddToFleet")), Qt::LeftButton);
  EXPECT_EQ(fleet->model()->rowCount(), 2);
  // Row 0 is Meter old, the first chosen device in the model's order.
  EXPECT_EQ(fleet->model()->index(0, FleetModel::Plan).data().toString(), "upgrade");
  EXPECT_EQ(fleet->model()->index(0, FleetModel::Name).data().toString(), "Meter old");
}

TEST_F(WindowFleetLab, MixedFleetCheckWritesNothingThenEachRowGetsItsResultAndReportsMatch) {
  Simulator sim(mixedSite());
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(fleet->loadBinFile(meterBin()));
  // The simulated devices by their range: the gateway, of another type, is left out ...
  ASSERT_TRUE(addTyped(labDeviceAddress(0) + u'-' + labDeviceAddress(3)));
  ASSERT_EQ(fleet->model()->rowCount(), 3) << fleet->LState->text().toStdString();
  EXPECT_TRUE(fleet->LState->text().contains(QStringLiteral("1 of another type left out: ") + labDeviceAddress(2)))
      << fleet->LState->text().toStdString();
  // ... unless named alone; and an address where nothing answers.
  ASSERT_TRUE(addTyped(labDeviceAddress(2)));
  // Nothing answers at this address, yet its row is still added, making five.
  ASSERT_TRUE(addTyped(labAbsentAddress()));
  ASSERT_EQ(fleet->model()->rowCount(), 5) << fleet->LState->text().toStdString();

  // Check fills the Plan column without starting any upload.
  ASSERT_TRUE(runToEnd(fleet->BCheck));
  QMap<QString, QString> plan;
  for (int r = 0; r < fleet->model()->rowCount(); ++r)
    plan[fleet->model()->row(r).job.ip] = fleet->model()->index(r, FleetModel::Plan).data().toString();
  EXPECT_EQ(plan[labDeviceAddress(0)], "upgrade");
  EXPECT_EQ(plan[labDeviceAddress(1)], "current");
  EXPECT_EQ(plan[labDeviceAddress(2)], "incompatible");
  // Every device in the simulator's records is checked, so an upload start on any of them by Check
  // fails here.
  for (const auto& [ip, upload] : deviceUploads(sim.records()).asKeyValueRange())
    EXPECT_EQ(upload.uploadStarts, 0) << ip.toStdString();

  // Makes the fixture answer yes to the confirmation; questions records the single question asked.
  answerYes = true;
  ASSERT_TRUE(runToEnd(fleet->BStart));
  ASSERT_EQ(questions.size(), 1);
  // The question counts two upgrades, although only device 0 ends upgraded; device 3 fails during
  // the run.
  EXPECT_TRUE(questions[0].contains("2 upgrades, 0 reflashes, 0 downgrades.")) << questions[0].toStdString();
  const QMap<QString, QString> results = resultsByIp();
  EXPECT_EQ(results[labDeviceAddress(0)], "upgraded");
  EXPECT_EQ(results[labDeviceAddress(1)], "current");
  EXPECT_EQ(results[labDeviceAddress(2)], "incompatible");
  EXPECT_EQ(results[labDeviceAddress(3)], "failed");
  EXPECT_EQ(results[labAbsentAddress()], "unreachable");
  EXPECT_EQ(fleet->LCounts->text(), "1 upgraded, 1 current, 1 unreachable, 1 failed, 1 incompatible of 5");
  const QMap<QString, DeviceUpload> uploads = deviceUploads(sim.records());
  EXPECT_EQ(uploads.value(labDeviceAddress(0)).activations, 1);
  EXPECT_EQ(uploads.value(labDeviceAddress(1)).uploadStarts, 0);
  EXPECT_EQ(uploads.value(labDeviceAddress(2)).uploadStarts, 0);
  // Device 3 never activates, so its failure comes before activation.
  EXPECT_EQ(uploads.value(labDeviceAddress(3)).activations, 0);

  // The reports hold what the table shows.
  const QString json = QDir(filesDir()).filePath(QStringLiteral("report.json"));
  const QString csv = QDir(filesDir()).filePath(QStringLiteral("report.csv"));
  // Both calls export the same table. The test then reads one file as JSON and the other as CSV,
  // so the format follows the name.
  ASSERT_TRUE(fleet->exportReport(json));
  ASSERT_TRUE(fleet->exportReport(csv));
  QFile jsonFile(json);
  ASSERT_TRUE(jsonFile.open(QIODevice::ReadOnly));
  const QJsonObject report = QJsonDocument::fromJson(jsonFile.readAll()).object();
  EXPECT_EQ(report.value("devices"), 5);
  EXPECT_EQ(report.value("counts").toObject(),
            (QJsonObject{{"upgraded", 1}, {"current", 1}, {"incompatible", 1}, {"failed", 1}, {"unreachable", 1}}));
  for (const QJsonValue& v : report.value("results").toArray())
    EXPECT_EQ(v.toObject().value("result").toString(), results[v.toObject().value("ip").toString()]);
  QFile csvFile(csv);
  ASSERT_TRUE(csvFile.open(QIODevice::ReadOnly));
  // CSV lines end in CRLF. Empty parts are dropped so that a trailing line break does not count as
  // a row.
  const QStringList lines = QString::fromUtf8(csvFile.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  // One header line plus the five device rows.
  ASSERT_EQ(lines.size(), 6);
  for (const QString& line : lines.mid(1)) {
    const QStringList cells = line.split(u',');
    ASSERT_GE(cells.size(), 10) << line.toStdString();
    // Column 0 holds the IP and column 6 the result, the layout this check relies on.
    EXPECT_EQ(cells[6], results[cells[0]]) << line.toStdString();
  }

  // Retry failed: only the failed and the unreachable device run again.
  EXPECT_EQ(fleet->failedRows().size(), 2);
  QMap<QString, int> connectionsBefore;
  for (const auto& [ip, upload] : deviceUploads(sim.records()).asKeyValueRange())
    connectionsBefore[ip] = upload.tcpConnections;
  ASSERT_TRUE(runToEnd(fleet->BRetry));
  const QMap<QString, DeviceUpload> after = deviceUploads(sim.records());
  for (int i : {0, 1, 2})
    EXPECT_EQ(after.value(labDeviceAddress(i)).tcpConnections, connectionsBefore.value(labDeviceAddress(i)))
        << labDeviceAddress(i).toStdString();
  // Device 3 is contacted again. The absent address has no simulator to record it, so its attempt
  // counter below is checked instead.
  EXPECT_GT(after.value(labDeviceAddress(3)).tcpConnections, connectionsBefore.value(labDeviceAddress(3)));
  for (int r = 0; r < fleet->model()->rowCount(); ++r) {
    const FleetRow& row = fleet->model()->row(r);
    const bool retried = row.job.ip == labDeviceAddress(3) || row.job.ip == labAbsentAddress();
    EXPECT_EQ(row.attempt, retried ? 2 : 1) << row.job.ip.toStdString();
  }
  // The retry leaves device 0's earlier result as it was.
  EXPECT_EQ(resultsByIp()[labDeviceAddress(0)], "upgraded");
}

TEST_F(WindowFleetLab, StopDuringUploadsLeavesNothingActivated) {
  // Three devices of the simulator's default type, which the big file below is built for.
  Simulator sim(labDevicesConfig(3));
  ASSERT_TRUE(sim.started());
  // 1 MiB for the simulator's default type 1.1: the uploads last long enough for Stop.
  const QString bin = writeFile(filesDir(), QStringLiteral("big.bin"),
                                firmwareImage("00 01 00 01", "00 01 00 05", "00 00 00 00", QByteArray(1 << 20, '\x5A')));
  ASSERT_TRUE(fleet->loadBinFile(bin));
  ASSERT_TRUE(addTyped(labDeviceAddress(0) + u'-' + labDeviceAddress(2)));
  ASSERT_EQ(fleet->model()->rowCount(), 3);
  // Two jobs at a time, so the third device waits in the queue and is the one that never starts.
  fleet->SJobs->setValue(2);
  answerYes = true;
  QSignalSpy finished(fleet.get(), &TFleetForm::fleetFinished);
  QTest::mouseClick(fleet->BStart, Qt::LeftButton);
  // Waits for the first incoming packet on upload port 8004, so that the next wait has data
  // flowing to count.
  ASSERT_TRUE(sim.waitForRecord(
      [](const QJsonObject& r) {
        return r.value("proto") == "tcp" && r.value("port") == 8004 && r.value("dir") == "in";
      },
      30000));
  // Both running devices are uploading (several chunks each) when Stop comes.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const QMap<QString, DeviceUpload> u = deviceUploads(sim.records());
        // More than 20 upload data records on each running device before Stop is clicked.
        return u.value(labDeviceAddress(0)).uploadData > 20 && u.value(labDeviceAddress(1)).uploadData > 20;
      },
      30000));
  QTest::mouseClick(fleet->BStop, Qt::LeftButton);
  // Stop disables itself at once, before the run has ended.
  EXPECT_FALSE(fleet->BStop->isEnabled());
  ASSERT_TRUE(finished.count() > 0 || finished.wait(60000));
  for (const auto& [ip, result] : resultsByIp().asKeyValueRange()) EXPECT_EQ(result, "cancelled") << ip.toStdString();
  for (const auto& [ip, upload] : deviceUploads(sim.records()).asKeyValueRange()) {
    // Stop must land before activation and before reset on every device that uploaded.
    EXPECT_EQ(upload.activations, 0) << ip.toStdString();
    EXPECT_EQ(upload.resets, 0) << ip.toStdString();
  }
  // The queued device never starts an upload.
  EXPECT_EQ(deviceUploads(sim.records()).value(labDeviceAddress(2)).uploadStarts, 0);
  // The device left out says who stopped the run.
  for (int r = 0; r < fleet->model()->rowCount(); ++r) {
    if (fleet->model()->row(r).job.ip != labDeviceAddress(2)) continue;
    EXPECT_EQ(fleet->model()->index(r, FleetModel::Reason).data().toString(),
              "not started (stopped by the window's Stop button)");
  }
  // startsWith allows further text after the counts.
  EXPECT_TRUE(fleet->LCounts->text().startsWith("3 cancelled of 3")) << fleet->LCounts->text().toStdString();
  // Retry failed runs the stopped devices again.
  EXPECT_EQ(fleet->failedRows().size(), 3);
}

// The main window's address field: a typed address is asked for the device's identity (a
// routed device that no broadcast reaches), and the plan line says what Start would do.
TEST_F(WindowFleetLab, TypedAddressIsAskedForItsIdentityAndShowsThePlan) {
  Simulator sim(mixedSite());
  ASSERT_TRUE(sim.started());
  // Builds the main windows with the same quick settings and lab discovery waits as the fleet
  // form.
  createWindows(quickSettings(), withLabWaits(DiscoverySettings{}));
  // The file is chosen through the global selection and loaded by loadSelectedFiles, so the plan
  // line has a version to compare against.
  globalSelection().BinFileName = meterBin();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  ASSERT_TRUE(form->loadSelectedFiles());
  QLineEdit* address = ctl<QLineEdit>("EIPAdress");
  // Replaces the whole field's text and presses Return, the way a user commits an address.
  auto type = [&](const QString& text) {
    address->setFocus();
    address->selectAll();
    QTest::keyClicks(address, text);
    QTest::keyClick(address, Qt::Key_Return);
  };
  type(labDeviceAddress(0));
  EXPECT_EQ(globalSelection().IPAddress, labDeviceAddress(0));
  EXPECT_EQ(text("LDevice"), "Meter old, type 18.3");
  EXPECT_EQ(text("LPlan"), QStringLiteral("3.10 → 3.11"));
  EXPECT_EQ(text("LOldVersion"), "3.10 / 2.1");
  EXPECT_TRUE(ctl<QPushButton>("BStart")->isEnabled());
  type(labDeviceAddress(2));
  // The gateway answers with type 1.3, so the plan line names both the file's type and the
  // device's.
  EXPECT_EQ(text("LPlan"), "not for this device: file is for type 18.3, device is 1.3");
  // Nothing answers there: still the target, read when Start runs.
  type(labAbsentAddress());
  // An address where nothing answers is still taken as the target.
  EXPECT_EQ(globalSelection().IPAddress, labAbsentAddress());
  EXPECT_EQ(text("LDevice"), "no answer to the discovery request");
  EXPECT_EQ(text("LPlan"), "versions are read at Start");
  EXPECT_TRUE(ctl<QPushButton>("BStart")->isEnabled());
  // Three parts only, so the address is rejected and the target stays the absent address set
  // before.
  type(QStringLiteral("10.77.1"));
  EXPECT_EQ(text("LPlan"), "not an IPv4 address: 10.77.1");
  EXPECT_EQ(globalSelection().IPAddress, labAbsentAddress());
}

}  // namespace

}  // namespace window_fleet_labtest
