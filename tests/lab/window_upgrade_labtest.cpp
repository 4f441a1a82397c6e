// Upgrades started from the real main window against the device simulator, inside the
// network lab, with shortened engine waits: Start without a file, a successful upgrade,
// a failed one, and the close question while an upgrade runs.
#include "support/EngineProbe.h"
#include "support/Lab.h"
#include "unit/window_kit.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProgressBar>
#include <QSignalSpy>
#include <QTest>

namespace window_upgrade_labtest {

using namespace windowkit;
using namespace orvane::test;

namespace {

// The gateway flashes in 200 ms.
QJsonObject gateway(const QJsonObject& faults = {}) { return gatewayConfig(200, faults); }

// Fixture for the four upgrade tests; each test starts its own Simulator with the device it needs
// before it builds the window.
class WindowUpgradeLab : public WindowFixture {
 protected:
  // The lab check comes ahead of the base fixture's setup.
  void SetUp() override {
    ORVANE_REQUIRE_LAB();
    WindowFixture::SetUp();
  }

  // Builds the windows with the shortened engine waits and points the global selection at the
  // device before showing. Both file groups are shown so their buttons can be clicked, and the
  // wait for exposure makes clicks reach a shown window.
  void startWindowOn(const QString& ip) {
    createWindows(quickSettings());
    globalSelection().IPAddress = ip;
    form->show();
    form->showBinGroup(true);
    form->showWebGroup(true);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  }

  // A .bin for the gateway (type 1.3) carrying version 3.11.
  QString newerBin() {
    return writeFile(filesDir(), QStringLiteral("gateway.bin"),
                     firmwareImage("00 01 00 03", "00 03 00 0B", "00 00 00 00", QByteArray(700, '\x42')));
  }

  // True as soon as the memo's last line is either final line, so callers must check which one it
  // was; an empty memo never counts; false only when the timeout passes.
  bool waitForEndLine(int timeoutMs) {
    return QTest::qWaitFor(
        [this] {
          const QStringList lines = memoLines(*form);
          return !lines.isEmpty() && (lines.last() == "Upgrade finished successfully." ||
                                      lines.last() == "Upgrade failed.");
        },
        timeoutMs);
  }

  // True only when every button in kUserButtons matches `enabled`; a single mismatch gives false.
  bool buttonsEnabled(bool enabled) {
    for (const char* name : kUserButtons)
      if (ctl<QPushButton>(name)->isEnabled() != enabled) return false;
    return true;
  }
};

// No file is chosen: the session itself must refuse, with exactly these three memo lines, the memo
// turned red and both lines in the log.
TEST_F(WindowUpgradeLab, StartWithoutAFileIsRefusedByTheEngine) {
  Simulator sim(gateway());
  ASSERT_TRUE(sim.started());
  startWindowOn(labDeviceAddress(0));
  QTest::mouseClick(ctl<QPushButton>("BStart"), Qt::LeftButton);
  // The session's reports come after Start returned.
  ASSERT_TRUE(waitForEndLine(10000)) << memoLines(*form).join(" | ").toStdString();
  EXPECT_EQ(memoLines(*form), (QStringList{"Start upgrade.", "No bin, nor bi2, nor web file has been selected.",
                                           "Upgrade failed."}));
  EXPECT_FALSE(form->upgradeRunning());
  EXPECT_EQ(ctl<QPlainTextEdit>("MBootLoaderState")->palette().color(QPalette::Base), QColor(255, 80, 80));
  EXPECT_TRUE(buttonsEnabled(true));
  const QString log = logText();
  EXPECT_TRUE(log.contains(QStringLiteral("No bin, nor bi2, nor web file has been selected.")));
  EXPECT_TRUE(log.contains(QStringLiteral("Upgrade failed.")));
}

// LOldVersion is set by hand to 3.10 so the test can see it replaced by the 3.11 read back after
// flashing, with the second part kept.
TEST_F(WindowUpgradeLab, SuccessfulUpgradeShowsProgressThenTheNewVersion) {
  Simulator sim(gateway());
  ASSERT_TRUE(sim.started());
  startWindowOn(labDeviceAddress(0));
  nextChosenFile = newerBin();
  QTest::mouseClick(ctl<QPushButton>("BOpenFileBin"), Qt::LeftButton);
  ASSERT_EQ(text("LNewVersion"), "3.11");
  ctl<QLabel>("LOldVersion")->setText(QStringLiteral("3.10 / 2.1"));

  QProgressBar* bar = ctl<QProgressBar>("PBLoadingFiles");
  QList<int> progress;
  // Records every value the bar takes, since the bar is back at 0 when the upgrade ends and only
  // this list shows it reached 100.
  QObject::connect(bar, &QProgressBar::valueChanged, [&progress](int v) { progress << v; });
  QTest::mouseClick(ctl<QPushButton>("BStart"), Qt::LeftButton);
  EXPECT_TRUE(buttonsEnabled(false));
  ASSERT_TRUE(waitForEndLine(30000)) << memoLines(*form).join(" | ").toStdString();

  const QStringList lines = memoLines(*form);
  EXPECT_EQ(lines.first(), "Start upgrade.");
  EXPECT_EQ(lines.last(), "Upgrade finished successfully.") << lines.join(" | ").toStdString();
  EXPECT_FALSE(lines.contains(QStringLiteral("Upgrade failed.")));
  EXPECT_TRUE(progress.contains(100));
  EXPECT_EQ(bar->value(), 0);
  EXPECT_TRUE(buttonsEnabled(true));
  EXPECT_EQ(text("LOldVersion"), "3.11 / 2.1");
  EXPECT_EQ(text("LNewVersion"), "3.11");
  EXPECT_EQ(ctl<QPlainTextEdit>("MBootLoaderState")->palette().color(QPalette::Base), QColor(170, 230, 170));
  // The simulator's "flashed" record may come after the window's last line, hence the 2 s wait.
  EXPECT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return r.value("event") == "flashed"; }, 2000));
  EXPECT_TRUE(sim.violations().isEmpty()) << sim.violations().join('\n').toStdString();
  EXPECT_FALSE(logText().contains(QStringLiteral("Upgrade failed.")));
}

// The HTTP 404 fault makes the device's readback fail; the file is loaded through the selection
// instead of the dialog, and LOldVersion must keep the 3.10 set by hand.
TEST_F(WindowUpgradeLab, FailedReadbackEndsInRedWithControlsBackOn) {
  Simulator sim(gateway(QJsonObject{{"http", "404"}}));
  ASSERT_TRUE(sim.started());
  startWindowOn(labDeviceAddress(0));
  globalSelection().BinFileName = newerBin();
  ASSERT_TRUE(form->loadSelectedFiles());
  ctl<QLabel>("LOldVersion")->setText(QStringLiteral("3.10 / 2.1"));
  QTest::mouseClick(ctl<QPushButton>("BStart"), Qt::LeftButton);
  ASSERT_TRUE(waitForEndLine(30000)) << memoLines(*form).join(" | ").toStdString();
  const QStringList lines = memoLines(*form);
  EXPECT_EQ(lines.last(), "Upgrade failed.");
  EXPECT_FALSE(lines.contains(QStringLiteral("Upgrade finished successfully.")));
  EXPECT_EQ(ctl<QPlainTextEdit>("MBootLoaderState")->palette().color(QPalette::Base), QColor(255, 80, 80));
  EXPECT_EQ(ctl<QProgressBar>("PBLoadingFiles")->value(), 0);
  EXPECT_TRUE(buttonsEnabled(true));
  EXPECT_EQ(text("LOldVersion"), "3.10 / 2.1");
  EXPECT_TRUE(logText().contains(QStringLiteral("Upgrade failed.")));
}

TEST_F(WindowUpgradeLab, ClosingWhileAnUpgradeRunsAsksFirst) {
  // The device accepts the connection to its common port but never answers.
  Simulator sim(gateway(QJsonObject{{"silentPorts", QJsonArray{8010}}}));
  ASSERT_TRUE(sim.started());
  startWindowOn(labDeviceAddress(0));
  globalSelection().BinFileName = newerBin();
  ASSERT_TRUE(form->loadSelectedFiles());
  QTest::mouseClick(ctl<QPushButton>("BStart"), Qt::LeftButton);
  ASSERT_TRUE(form->upgradeRunning());
  // The engine has reached the device, which keeps silent.
  ASSERT_TRUE(QTest::qWaitFor([this] { return memoLines(*form).size() > 1; }, 10000));
  ASSERT_TRUE(form->upgradeRunning()) << memoLines(*form).join(" | ").toStdString();

  // With answerYes false, the question is recorded as "title|text" and the close is refused while
  // the upgrade and its disabled buttons stay as they were.
  answerYes = false;
  EXPECT_FALSE(form->close());
  ASSERT_EQ(questions.size(), 1);
  EXPECT_EQ(questions[0], QStringLiteral("Close application|The Firmware update process is not finished,\n"
                                         "Are you sur you want to close application ?"));
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->upgradeRunning());
  EXPECT_TRUE(buttonsEnabled(false));

  // A yes ends the session: no last session remains and exit code 0 is recorded once.
  answerYes = true;
  EXPECT_TRUE(form->close());
  EXPECT_FALSE(form->upgradeRunning());
  EXPECT_EQ(form->lastSession(), nullptr);
  EXPECT_EQ(exitCodes, QList<int>{0});
}

}  // namespace

}  // namespace window_upgrade_labtest
