// The fleet view's pieces without a network: the plan of a scanned device, the table model
// (checked by Qt's model tester while reports arrive), the counts bar, the scan dialog's
// picks and filters, the report files, the main window's plan line and the history window.
#include "runs/FleetPlan.h"
#include "runs/FleetReportFile.h"
#include "runs/FleetTargets.h"
#include "runs/RunSettings.h"
#include "support/EngineProbe.h"
#include "common/History.h"
#include "discovery/ORVCOrvaneDevice.h"
#include "unit/window_kit.h"
#include "window/FleetModel.h"
#include "window/FleetScan.h"
#include "window/FleetView.h"
#include "window/HistoryView.h"

#include <QAbstractItemModelTester>
#include <QCheckBox>
#include <QSpinBox>
#include <QTimeZone>
#include <QComboBox>
#include <QDateEdit>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTableWidget>

namespace window_fleet_test {

using namespace windowkit;
using orvane::engine::UpgradeStage;

namespace {

// A record as a discovery makes it from the device's answer.
std::unique_ptr<ORVCOrvaneDevice> record(const char* ip, const char* typeHex, const char* versionHex,
                                         const char* name) {
  // Builds the record the way a discovery fills it, from raw answer bytes passed through the
  // record's own apply methods, so the tests see the same parsing a real scan does.
  auto d = std::make_unique<ORVCOrvaneDevice>();
  d->ipAddressText = QString::fromLatin1(ip);
  d->macAddressText = QStringLiteral("00-1A-00-00-00-") + QString::fromLatin1(ip).section(u'.', 3).rightJustified(2, u'0');
  const QByteArray type = hex(typeHex), version = hex(versionHex);
  d->applyType(reinterpret_cast<const quint8*>(type.constData()));
  d->applyVersions(reinterpret_cast<const quint8*>(version.constData()));
  QByteArray nameBytes(name);
  // Pads the name with NULs, or cuts it, to exactly 16 bytes, so the buffer handed to applyName is
  // always 16 bytes long, whatever the name's length.
  nameBytes.resize(16, '\0');
  d->applyName(reinterpret_cast<const quint8*>(nameBytes.constData()));
  return d;
}

// A file for type 18.3 carrying 3.11.
orvane::FileIdentification meterFile(qint32 version = 0x0003000B) {
  // Only type and version are set; every other identification field keeps its default.
  orvane::FileIdentification id;
  id.fileFirmwareType = 0x00120003;
  id.fileFirmwareVersion = version;
  return id;
}

// Every summary reads as type 18.3 going from 3.10 to 3.11. Only an Upgraded result has a known
// target version and an empty reason. Any other result gets a reason holding a comma and double
// quotes, which exercises the CSV quoting and the model's Reason column.
RunSummary summary(const char* ip, RunResult result, const char* name = "", double seconds = 1.5) {
  RunSummary s;
  s.ip = QString::fromLatin1(ip);
  s.name = QString::fromLatin1(name);
  setResult(s, result, result == RunResult::Upgraded ? QString() : QStringLiteral("why, \"quoted\""));
  s.network.read = true;
  s.network.type = 0x00120003;
  s.network.from = 0x0003000A;
  s.network.to = 0x0003000B;
  s.network.toKnown = result == RunResult::Upgraded;
  s.seconds = seconds;
  s.started = QDateTime::currentDateTimeUtc();
  return s;
}

}  // namespace

// --- The plan of a scanned device ---------------------------------------------------

TEST(FleetPlan, PlanLineAndOutdatedFromWhatTheScanRead) {
  // One case per relation the scan can find between the device and the file: the bytes read, the
  // file's version, and the relation, plan line and outdated flag expected.
  struct Case {
    const char* type;
    const char* version;
    qint32 fileVersion;
    DeviceRelation relation;
    const char* line;
    bool outdated;
  };
  const Case cases[] = {
      {"00 12 00 03", "02 01 03 0A", 0x0003000B, DeviceRelation::Upgrade, "3.10 → 3.11", true},
      {"00 12 00 03", "02 01 03 0B", 0x0003000B, DeviceRelation::Same, "already at 3.11", false},
      {"00 12 00 03", "02 01 03 0C", 0x0003000B, DeviceRelation::Downgrade, "downgrade 3.12 → 3.11", true},
      {"00 01 00 03", "02 01 03 0A", 0x0003000B, DeviceRelation::Incompatible,
       "not for this device: file is for type 18.3, device is 1.3", false},
  };
  // Each case builds a fresh record at the same address, so no case's result can depend on an
  // earlier one.
  for (const Case& c : cases) {
    const auto d = record("10.77.1.1", c.type, c.version, "Meter");
    const DeviceFacts plan = scannedPlan(*d, meterFile(c.fileVersion));
    EXPECT_EQ(plan.relation, c.relation) << c.line;
    EXPECT_EQ(planLine(plan), QString::fromUtf8(c.line));
    // A downgrade counts as outdated and an incompatible device does not, so only relations where
    // the file would change the device are picked.
    EXPECT_EQ(outdated(plan), c.outdated) << c.line;
  }
  // A device that told no versions has no plan yet.
  const DeviceFacts none = scannedPlan(std::nullopt, std::nullopt, std::nullopt, meterFile());
  EXPECT_EQ(planLine(none), "versions not read");
  EXPECT_FALSE(outdated(none));
}

// --- Report files --------------------------------------------------------------------

TEST(FleetReportFile, TheWindowsCsvAndJsonReportsHoldTheSameRows) {
  // The retried device gets attempt 2, and its name starts with '=' so the CSV formula guard is
  // exercised.
  RunSummary retried = summary("10.77.1.2", RunResult::Failed, "=cmd()");
  retried.attempt = 2;
  // The first name holds a comma, so its CSV field must come out quoted.
  const QList<RunSummary> devices{summary("10.77.1.1", RunResult::Upgraded, "Meter, roof"), retried};
  const QStringList lines = QString::fromUtf8(fleetReportCsv(devices)).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  // One header line and one line per device; SkipEmptyParts drops the empty piece after the final
  // CRLF.
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], "address,name,MAC,type,before,after,result,reason,seconds,attempt");
  // The MAC field is empty because summary() sets no MAC, and 18.3, 3.10 and 3.11 come from its
  // network values.
  EXPECT_TRUE(lines[1].startsWith("10.77.1.1,\"Meter, roof\",,18.3,3.10,3.11,upgraded,")) << lines[1].toStdString();
  // A name a spreadsheet would run as a formula is kept as text.
  EXPECT_TRUE(lines[2].startsWith("10.77.1.2,'=cmd(),,18.3,3.10,3.10,failed,")) << lines[2].toStdString();
  // The attempt is the last column, so the retried row ends in ",2".
  EXPECT_TRUE(lines[2].endsWith(",2")) << lines[2].toStdString();

  // The whole counts object is compared, so results that occurred zero times must not appear in
  // it.
  const QJsonObject json =
      fleetSummaryEvent(devices, RunMode::Upgrade, 3.0, QDateTime::currentDateTimeUtc(), false, FleetProbeNotes{});
  EXPECT_EQ(json.value("devices"), 2);
  EXPECT_EQ(json.value("counts").toObject(), (QJsonObject{{"upgraded", 1}, {"failed", 1}}));
  const QJsonArray results = json.value("results").toArray();
  ASSERT_EQ(results.size(), 2);
  EXPECT_EQ(results[1].toObject().value("result"), "failed");
  EXPECT_EQ(results[1].toObject().value("attempt"), 2);
  // What --retry reads back from it: the failed device, with its next attempt.
  const RetryList retry = retryDevicesFrom(QJsonDocument(json).toJson(), QStringLiteral("report.json"));
  ASSERT_TRUE(retry.ok()) << retry.error.toStdString();
  ASSERT_EQ(retry.devices.size(), 1);
  EXPECT_EQ(retry.devices[0].ip, "10.77.1.2");
  EXPECT_EQ(retry.devices[0].attempt, 2);
}

// --- The table model -------------------------------------------------------------------

class FleetWindow : public WindowFixture {};

TEST_F(FleetWindow, ModelPassesTheModelTesterWhileReportsArriveAndRefreshesAtMostFourTimesASecond) {
  application();
  FleetModel model;
  QSortFilterProxyModel proxy;
  proxy.setSourceModel(&model);
  proxy.setSortRole(FleetModel::SortRole);
  proxy.sort(FleetModel::Address);
  // Both testers are attached before any row exists, so every later insert, change and sort is
  // checked. Fatal mode aborts the test on the first violation of the model contract.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester proxyTester(&proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QList<FleetRow> rows;
  // The addresses are listed out of numeric order and so that plain text order (1.10 < 1.2 < 1.9)
  // differs from numeric order.
  for (const char* ip : {"10.77.1.10", "10.77.1.9", "10.77.1.2"}) {
    FleetRow row;
    row.job.ip = QString::fromLatin1(ip);
    rows << row;
  }
  model.setRows(rows);
  // addRows returns how many rows it added: an address that is already listed adds none.
  EXPECT_EQ(model.addRows({rows[0]}), 0);  // an address is listed once
  // Sorted by the address's number, not its text.
  EXPECT_EQ(proxy.index(0, FleetModel::Address).data().toString(), "10.77.1.2");
  EXPECT_EQ(proxy.index(2, FleetModel::Address).data().toString(), "10.77.1.10");
  EXPECT_EQ(model.countsText(), "3 devices");

  int changes = 0;
  // Counts every dataChanged the model sends, to prove that progress updates are held back and
  // batched.
  QObject::connect(&model, &QAbstractItemModel::dataChanged, [&changes] { ++changes; });
  model.deviceStarted(0);
  model.deviceStage(0, UpgradeStage::UploadingBin);
  // A hundred and one progress calls within one stage, then a smaller value that must be ignored,
  // so the stored percent stays 100.
  for (int p = 0; p <= 100; ++p) model.deviceProgress(0, p);
  model.deviceProgress(0, 40);  // progress never goes back within a stage
  EXPECT_EQ(changes, 0);        // held back until the next refresh
  EXPECT_EQ(model.index(0, FleetModel::Progress).data(FleetModel::PercentRole), 100);
  // Waits past one refresh period. One or two emissions are accepted because the wait can cover a
  // second timer tick.
  QTest::qWait(FleetModel::kRefreshMs + 100);
  EXPECT_GE(changes, 1);
  EXPECT_LE(changes, 2);
  EXPECT_EQ(model.index(0, FleetModel::Result).data().toString(), "running");
  EXPECT_EQ(model.countsText(), "1 running of 3");

  model.deviceFinished(0, summary("10.77.1.10", RunResult::Upgraded));
  model.deviceStarted(1);
  model.deviceFinished(1, summary("10.77.1.9", RunResult::Unreachable));
  model.deviceStarted(2);
  model.deviceFinished(2, summary("10.77.1.2", RunResult::Current));
  // flush sends the pending changes at once, so the finished states are checked without waiting
  // for the timer.
  model.flush();
  EXPECT_EQ(model.countsText(), "1 upgraded, 1 current, 1 unreachable of 3");
  // Row 0 finished Upgraded, so its target version is known and shown as installed; its time is
  // the default 1.5 seconds.
  EXPECT_EQ(model.index(0, FleetModel::Installed).data().toString(), "3.11");
  EXPECT_EQ(model.index(0, FleetModel::Time).data().toString(), "1.5 s");
  EXPECT_EQ(model.index(1, FleetModel::Reason).data().toString(), "why, \"quoted\"");
  EXPECT_EQ(model.row(0).attempt, 1);
  // Clears the run state of row 1 only, so its result cell goes empty again.
  model.resetRuns({1});
  EXPECT_TRUE(model.index(1, FleetModel::Result).data().toString().isEmpty());
}

// --- The scan dialog ------------------------------------------------------------------

TEST_F(FleetWindow, SelectOutdatedPicksExactlyTheOutdatedDevicesAndFiltersNarrowThePicks) {
  application();
  // The dialog gets the file first, so each record it lists has a plan against that file.
  TFleetScanForm scan(nullptr, DiscoverySettings{});
  orvane::LoadedFirmware loaded;
  loaded.identification = meterFile();
  auto file = std::make_shared<StoredFirmware>();
  file->firmware = loaded;
  scan.setFile(file);
  std::vector<std::unique_ptr<ORVCOrvaneDevice>> owned;
  // Five records: two lower versions, one equal, one other type and one higher; the trailing notes
  // give each one's relation.
  owned.push_back(record("10.77.1.1", "00 12 00 03", "02 01 03 0A", "Meter A"));   // outdated
  owned.push_back(record("10.77.1.2", "00 12 00 03", "02 01 03 0B", "Meter B"));   // current
  owned.push_back(record("10.77.1.3", "00 01 00 03", "02 01 03 0A", "Gateway"));   // other type
  owned.push_back(record("10.77.1.4", "00 12 00 03", "02 01 03 09", "Meter D"));   // outdated
  owned.push_back(record("10.77.1.5", "00 12 00 03", "02 01 03 0C", "Meter E"));   // newer: a downgrade
  std::vector<const ORVCOrvaneDevice*> records;
  for (const auto& d : owned) records.push_back(d.get());
  scan.listRecords(records);

  // Sorts the chosen addresses so the comparisons don't depend on the table's row order.
  auto chosenIps = [&scan] {
    QStringList ips;
    for (const FleetRow& r : scan.chosenRows()) ips << r.job.ip;
    ips.sort();
    return ips;
  };
  QTest::mouseClick(scan.BOutdated, Qt::LeftButton);
  EXPECT_EQ(chosenIps(), (QStringList{"10.77.1.1", "10.77.1.4", "10.77.1.5"}));
  EXPECT_EQ(scan.LCount->text(), "3 of 5 selected");
  QTest::mouseClick(scan.BNone, Qt::LeftButton);
  EXPECT_TRUE(chosenIps().isEmpty());
  QTest::mouseClick(scan.BAll, Qt::LeftButton);
  EXPECT_EQ(chosenIps().size(), 5);

  // Only the Gateway is of type 1.3; it was picked by All, so the count reads 1 of 1.
  scan.setTypeFilter(QStringLiteral("1.3"));
  EXPECT_EQ(scan.LCount->text(), "1 of 1 selected");
  scan.setTypeFilter(QString());
  // The lowercase filter still matches the four names starting with "Meter", so matching ignores
  // case; Outdated then picks the same three as without a filter.
  scan.setTextFilter(QStringLiteral("meter"));
  QTest::mouseClick(scan.BOutdated, Qt::LeftButton);
  EXPECT_EQ(chosenIps(), (QStringList{"10.77.1.1", "10.77.1.4", "10.77.1.5"}));
  // Narrowing the filter also narrows the picks: rows hidden by the filter are not chosen.
  scan.setTextFilter(QStringLiteral("Meter A"));
  EXPECT_EQ(chosenIps(), (QStringList{"10.77.1.1"}));
  EXPECT_EQ(scan.countText(), "1 of 1 selected");
}

// --- The fleet view without devices on a network -----------------------------------------

TEST_F(FleetWindow, FleetViewActionsHaveAccessibleNamesAndStartAsksWithTheCounts) {
  application();
  TFleetForm fleet(EngineSettings{}, DiscoverySettings{});
  for (QPushButton* b : fleet.findChildren<QPushButton*>()) {
    // Only buttons owned directly by the view are checked, so buttons inside child widgets are
    // skipped.
    if (b->parent() != &fleet) continue;
    EXPECT_FALSE(b->accessibleName().isEmpty()) << b->objectName().toStdString();
  }
  EXPECT_EQ(fleet.table()->accessibleName(), "Fleet devices");
  EXPECT_EQ(fleet.SJobs->minimum(), 1);
  EXPECT_EQ(fleet.SJobs->maximum(), 64);
  EXPECT_EQ(fleet.SJobs->value(), 8);
  EXPECT_FALSE(fleet.CReflash->isChecked());
  EXPECT_FALSE(fleet.CDowngrade->isChecked());
  // Start stays off until the view holds a loaded file and at least one row.
  EXPECT_FALSE(fleet.BStart->isEnabled());

  const QString bin = writeFile(filesDir(), QStringLiteral("meter.bin"),
                                firmwareImage("00 12 00 03", "00 03 00 0B", "00 00 00 00"));
  ASSERT_TRUE(fleet.loadBinFile(bin));
  QList<FleetRow> rows;
  // Three devices of the file's type at 3.10, 3.11 and 3.12 against a 3.11 file: one upgrade, one
  // current, one downgrade.
  for (auto [ip, version] : {std::pair{"10.77.1.1", "02 01 03 0A"}, std::pair{"10.77.1.2", "02 01 03 0B"},
                             std::pair{"10.77.1.3", "02 01 03 0C"}}) {
    const auto d = record(ip, "00 12 00 03", version, "M");
    FleetRow row;
    row.job.ip = d->ipAddressText;
    // Each plan is made against the identification of the file the view just loaded.
    row.plan = scannedPlan(*d, fleet.binFile()->firmware.identification);
    rows << row;
  }
  fleet.addRows(rows);
  // addRows gives every row the view's loaded bin, the same shared object that binFile() returns.
  EXPECT_EQ(fleet.model()->row(0).job.bin, fleet.binFile());
  EXPECT_EQ(fleet.model()->index(1, FleetModel::Plan).data().toString(), "current");
  EXPECT_TRUE(fleet.BStart->isEnabled());
  // Answered No: nothing runs.
  answerYes = false;
  // With Reflash on and Downgrade off, the current device is reflashed and the newer one is left
  // alone, which the question's counts must say.
  fleet.CReflash->setChecked(true);
  QTest::mouseClick(fleet.BStart, Qt::LeftButton);
  ASSERT_EQ(questions.size(), 1);
  EXPECT_TRUE(questions[0].contains("1 upgrades, 1 reflashes, 0 downgrades.")) << questions[0].toStdString();
  EXPECT_TRUE(questions[0].contains("1 left as they are")) << questions[0].toStdString();
  // The question was answered No, so no run has started.
  EXPECT_FALSE(fleet.running());

  const QString targets = QDir(filesDir()).filePath(QStringLiteral("saved.txt"));
  ASSERT_TRUE(fleet.saveTargets(targets));
  QFile saved(targets);
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  // Reads the saved targets back with the same parser a targets file is read with. Each line keeps
  // its address and the path of the bin.
  const FleetTargets read = parseFleetTargets(saved.readAll(), targets, filesDir());
  ASSERT_TRUE(read.ok()) << read.error.toStdString();
  ASSERT_EQ(read.lines.size(), 3);
  EXPECT_EQ(ipv4Text(read.lines[2].first), "10.77.1.3");
  EXPECT_EQ(read.lines[2].files.bin, bin);
}

// --- The main window's plan line --------------------------------------------------------

TEST_F(FleetWindow, MainWindowShowsTheDeviceAndThePlanBeforeStart) {
  createWindows();
  form->show();
  struct Case {
    const char* type;
    const char* version;
    const char* device;
    const char* plan;
  };
  const Case cases[] = {
      {"00 12 00 03", "02 01 03 0A", "Meter hall, type 18.3", "3.10 → 3.11"},
      {"00 12 00 03", "02 01 03 0B", "Meter hall, type 18.3", "already at 3.11"},
      {"00 12 00 03", "02 01 03 0C", "Meter hall, type 18.3", "downgrade 3.12 → 3.11"},
      {"00 01 00 03", "02 01 03 0A", "Meter hall, type 1.3", "not for this device: file is for type 18.3, device is 1.3"},
  };
  // The bin path is set once; each loop's loadSelectedFiles reads it again and makes the plan for
  // the device just chosen.
  globalSelection().BinFileName =
      writeFile(filesDir(), QStringLiteral("meter.bin"), firmwareImage("00 12 00 03", "00 03 00 0B", "00 00 00 00"));
  for (const Case& c : cases) {
    const auto d = record("10.77.1.7", c.type, c.version, "Meter hall");
    form->networkDeviceChosen(*d);
    ASSERT_TRUE(form->loadSelectedFiles());
    // The device line joins the name with the type read from the device, not the file's type, so
    // the foreign case shows 1.3.
    EXPECT_EQ(text("LDevice"), QString::fromLatin1(c.device));
    EXPECT_EQ(text("LPlan"), QString::fromUtf8(c.plan));
  }
  // Without a .bin there is no plan to show.
  QTest::mouseClick(ctl<QPushButton>("BClearBinFile"), Qt::LeftButton);
  EXPECT_TRUE(text("LPlan").isEmpty());
}

TEST_F(FleetWindow, ChoosingAnotherDeviceClearsTheLastRunsColour) {
  createWindows();
  form->show();
  const auto first = record("10.77.1.7", "00 12 00 03", "02 01 03 0A", "A");
  form->networkDeviceChosen(*first);
  UpgradeJob job;
  job.ip = first->ipAddressText;
  // A failed run paints the memo red; the false flag marks a run that wasn't started from this
  // window.
  form->runEnded(summary("10.77.1.7", RunResult::Failed), job, false);
  QPlainTextEdit* memo = ctl<QPlainTextEdit>("MBootLoaderState");
  EXPECT_EQ(memo->palette().color(QPalette::Base), QColor(255, 80, 80));
  const auto second = record("10.77.1.8", "00 12 00 03", "02 01 03 0A", "B");
  // Choosing another device brings back the application palette's base colour instead of keeping
  // the last run's red.
  form->networkDeviceChosen(*second);
  EXPECT_EQ(memo->palette().color(QPalette::Base), QApplication::palette(memo).color(QPalette::Base));
}

// --- The history window ------------------------------------------------------------------

TEST_F(FleetWindow, HistoryWindowFiltersByDeviceDateAndResultAndExportsWhatItShows) {
  application();
  RunSummary old = summary("10.77.1.1", RunResult::Upgraded, "Roof");
  // Fixed UTC dates put the records in a known order: old first, then failed, then recent.
  old.started = QDateTime(QDate(2026, 1, 5), QTime(10, 0), QTimeZone::utc());
  RunSummary failed = summary("10.77.1.2", RunResult::Failed, "Cellar");
  failed.started = QDateTime(QDate(2026, 3, 7), QTime(12, 0), QTimeZone::utc());
  RunSummary recent = summary("10.77.1.1", RunResult::Current, "Roof");
  recent.started = QDateTime(QDate(2026, 3, 8), QTime(9, 0), QTimeZone::utc());
  // Writes each record as one compact JSON line to the history file that the window reads back.
  for (const RunSummary& s : {old, failed, recent}) ASSERT_TRUE(appendHistoryLine(compactJson(historyRecord(s))));

  THistoryForm history;
  history.reload();
  ASSERT_EQ(history.shownRecords().size(), 3);
  // Column 1 holds the address and column 7 the result. The newest record, recent from 8 March,
  // comes first.
  EXPECT_EQ(history.TVHistory->item(0, 1)->text(), "10.77.1.1");  // newest first
  EXPECT_EQ(history.TVHistory->item(0, 7)->text(), "current");
  // The device filter matches the name without regard to case, so "roof" keeps both Roof records.
  history.setDeviceFilter(QStringLiteral("roof"));
  EXPECT_EQ(history.shownRecords().size(), 2);
  // Filters combine: since 1 February only the recent Roof record is left.
  history.setSinceFilter(QDate(2026, 2, 1));
  EXPECT_EQ(history.shownRecords().size(), 1);
  history.setDeviceFilter(QString());
  // The since filter stays on, and the failed record of 7 March passes it.
  history.setResultFilter(QStringLiteral("failed"));
  ASSERT_EQ(history.shownRecords().size(), 1);
  EXPECT_EQ(history.shownRecords()[0].value("ip"), "10.77.1.2");

  const QString path = QDir(filesDir()).filePath(QStringLiteral("history.csv"));
  // The export writes only the rows shown now, so the file holds the header and the single failed
  // row.
  ASSERT_TRUE(history.exportCsv(path));
  QFile csv(path);
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
  const QStringList lines = QString::fromUtf8(csv.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], "Time,Address,Name,MAC,Type,From,To,Result,Seconds,Reason");
  // The time is written in ISO form with a Z suffix, as the record's UTC start.
  EXPECT_TRUE(lines[1].startsWith("2026-03-07T12:00:00Z,10.77.1.2,Cellar,")) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].contains(",failed,")) << lines[1].toStdString();
}

// --- The run settings of the fleet view ----------------------------------------------------

// The fleet view opened from the main window starts from the user's configuration file
// (Jobs, Reflash current, Allow downgrade) and runs with it: the runner gets the jobs, the
// devices the safety choices, and the settings say which file line set each value.
TEST_F(FleetWindow, FleetViewStartsFromTheConfigurationFileAndRunsWithIt) {
  const struct {
    QByteArray config;
    int jobs;
    bool reflash, downgrade;
  } cases[] = {
      {"jobs = 4\nskip-current = yes\nno-downgrade = yes\n", 4, false, false},
      {"jobs = 3\nskip-current = no\nno-downgrade = no\n", 3, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.toStdString());
    // Config is read from a private XDG tree. The system file is pointed at a path that doesn't
    // exist, so only the user's file sets values.
    const QString xdg = QDir(filesDir()).filePath(QStringLiteral("xdg"));
    ASSERT_TRUE(QDir().mkpath(xdg + QStringLiteral("/orvane-upgrader")));
    const QString user = writeFile(xdg + QStringLiteral("/orvane-upgrader"), QStringLiteral("config"), c.config);
    globals_.setEnv("XDG_CONFIG_HOME", xdg.toUtf8());
    globals_.setEnv("ORVANE_SYSTEM_CONFIG", QDir(filesDir()).filePath(QStringLiteral("no-system-config")).toUtf8());
    const RunSettingsLoad loaded = loadRunSettings();
    ASSERT_TRUE(loaded.refusal.isEmpty()) << loaded.refusal.toStdString();
    RunSettings settings = loaded.settings;
    settings.engine = orvane::test::quickSettings(1, 1, 1);  // nothing listens there: a Check ends at once
    createWindows(settings);
    TFleetForm* fleet = form->fleetForm();
    EXPECT_EQ(fleet->SJobs->value(), c.jobs);
    EXPECT_EQ(fleet->CReflash->isChecked(), c.reflash);
    EXPECT_EQ(fleet->CDowngrade->isChecked(), c.downgrade);
    EXPECT_EQ(fleet->SJobs->toolTip(), QStringLiteral("Set by ") + user + QStringLiteral(":1"));

    FleetRow row;
    row.job.ip = QStringLiteral("127.0.0.1");
    fleet->addRows({row});
    QSignalSpy finished(fleet, &TFleetForm::fleetFinished);
    // Starting a check creates the runner, whose settings and jobs show what the run really got.
    fleet->checkClicked();
    ASSERT_NE(fleet->runner(), nullptr);
    const RunSettings& used = fleet->runner()->settings();
    EXPECT_EQ(used.jobs, c.jobs);
    // The runner's skip-current is the opposite of the reflash box, and its refuse-downgrade the
    // opposite of the downgrade box.
    EXPECT_EQ(used.skipCurrentFor(true), !c.reflash);
    EXPECT_EQ(used.noDowngradeFor(true), !c.downgrade);
    EXPECT_EQ(used.origins.value(QStringLiteral("jobs")), user + QStringLiteral(":1"));
    // no-downgrade is on the third line of each config, hence ":3".
    EXPECT_EQ(used.origins.value(QStringLiteral("no-downgrade")), user + QStringLiteral(":3"));
    ASSERT_EQ(fleet->runner()->jobs().size(), 1);
    EXPECT_EQ(fleet->runner()->jobs()[0].options.skipCurrent, !c.reflash);
    EXPECT_EQ(fleet->runner()->jobs()[0].options.refuseDowngrade, !c.downgrade);
    ASSERT_TRUE(finished.wait(20000));

    // A control changed in the window is the window's choice from then on.
    fleet->SJobs->setValue(c.jobs + 1);
    fleet->CReflash->setChecked(!c.reflash);
    // Settings are taken from the controls again. Only the touched controls move their origin to
    // the fleet view; the untouched downgrade box keeps its file and line.
    const std::optional<RunSettings> chosen = fleet->runSettings();
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->jobs, c.jobs + 1);
    EXPECT_EQ(chosen->skipCurrentFor(true), c.reflash);
    EXPECT_EQ(chosen->origins.value(QStringLiteral("jobs")), QStringLiteral("the fleet view"));
    EXPECT_EQ(chosen->origins.value(QStringLiteral("skip-current")), QStringLiteral("the fleet view"));
    EXPECT_EQ(chosen->origins.value(QStringLiteral("no-downgrade")), user + QStringLiteral(":3"));
  }
}

// The site's policy in the fleet view: what the system's file holds cannot be loosened
// with the controls (they stay unticked and disabled, and say why), and the user's file
// that tried is left out.
TEST_F(FleetWindow, FleetViewKeepsWhatTheSitesPolicyHolds) {
  const QString xdg = QDir(filesDir()).filePath(QStringLiteral("xdg"));
  ASSERT_TRUE(QDir().mkpath(xdg + QStringLiteral("/orvane-upgrader")));
  // The user's file tries to turn both safety choices off.
  writeFile(xdg + QStringLiteral("/orvane-upgrader"), QStringLiteral("config"), "no-downgrade = no\nskip-current = no\n");
  const QString system = writeFile(filesDir(), QStringLiteral("system-config"), "no-downgrade = yes\nskip-current = yes\n");
  globals_.setEnv("XDG_CONFIG_HOME", xdg.toUtf8());
  globals_.setEnv("ORVANE_SYSTEM_CONFIG", system.toUtf8());
  const RunSettingsLoad loaded = loadRunSettings();
  ASSERT_TRUE(loaded.refusal.isEmpty()) << loaded.refusal.toStdString();
  // Both of the user's attempts to loosen the system's yes values are refused and reported.
  EXPECT_EQ(loaded.overridesRefused.size(), 2);
  createWindows(loaded.settings);
  TFleetForm* fleet = form->fleetForm();
  for (QCheckBox* box : {fleet->CReflash, fleet->CDowngrade}) {
    EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
    EXPECT_FALSE(box->isEnabled()) << box->objectName().toStdString();
    // The tooltip starts with the reason and the system file's path.
    EXPECT_TRUE(box->toolTip().startsWith(QStringLiteral("Held by the site's policy (") + system))
        << box->toolTip().toStdString();
  }
  // Even with the boxes disabled, the settings taken from the view keep both rules in force.
  const std::optional<RunSettings> run = fleet->runSettings();
  ASSERT_TRUE(run.has_value());
  EXPECT_TRUE(run->noDowngradeFor(true));
  EXPECT_TRUE(run->skipCurrentFor(true));
}

}  // namespace window_fleet_test
