// The main window without a network: layout, loaders and labels, clear buttons, what a
// run's reports do to it, version texts, the Start refusal that needs no device, the close
// question (against a silent TCP listener on loopback), and a batch run (cli/BatchRun)
// that the window watches.
#include "cli/BatchRun.h"
#include "common/History.h"
#include "runs/ExitCodes.h"
#include "runs/RunReport.h"
#include "window_kit.h"

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

namespace window_main_test {

using namespace windowkit;

namespace {

class MainWindow : public WindowFixture {
 protected:
  // The windows with a .web loaded for a "device" at 127.0.0.1 whose ports are `silent`, a
  // loopback listener that never answers: a Start then waits as long as the test needs.
  void windowsAgainstSilentDevice(const QTcpServer& silent) {
    EngineSettings settings;
    settings.commonPort = silent.serverPort();
    settings.filePort = silent.serverPort();
    settings.answerTimeoutMs = 60000;
    createWindows(settings);
    globalSelection().IPAddress = QStringLiteral("127.0.0.1");
    globalSelection().WebFileName = writeFile(filesDir(), QStringLiteral("pages.web"), QByteArray(100, 'w'));
    ASSERT_TRUE(form->loadSelectedFiles());
  }
};

TEST_F(MainWindow, ControlsCarryTheirNamesCaptionsAndInitialTexts) {
  createWindows();
  struct Case {
    const char* name;
    const char* text;
  };
  const Case labels[] = {
      {"LabelIP", "IP address:"},           {"LI2CAddress", "I2C address:"},
      {"LBinFileDef", "Name :"},            {"LBinFile", "---"},
      {"LBinFileLengthDef", "Length :"},    {"LBinFileLength", "0 Bytes"},
      {"LOldVersionDef", "Actual FW/HW version :"}, {"LOldVersion", "--.-- / --.--"},
      {"LNewVersionDef", "New FW version :"}, {"LNewVersion", "--.--"},
      {"LWebFileDef", "Name :"},            {"LWebFile", "---"},
      {"LWebFileLengthDef", "Length :"},    {"LWebFileLength", "0 Bytes"},
      {"LBi2FileDef", "Name :"},            {"LBi2File", "---"},
      {"LBi2FileLengthDef", "Length :"},    {"LBi2FileLength", "0 Bytes"},
      {"LOldI2CVersionDef", "Actual FW/HW version :"}, {"LOldI2CVersion", "--.-- / --.--"},
      {"LNewI2CVersionDef", "New FW version :"}, {"LNewI2CVersion", "--.--"},
  };
  for (const Case& c : labels) {
    QLabel* label = ctl<QLabel>(c.name);
    ASSERT_NE(label, nullptr) << c.name;
    EXPECT_EQ(label->text(), QString::fromLatin1(c.text)) << c.name;
  }
  const Case buttons[] = {
      {"BScan", "Scan..."},
      {"BScanI2CBus", "Scan I2C devices..."},
      {"BOpenFileBin", "Change *.bin file..."},
      {"BClearBinFile", "Clear *.bin file"},
      {"BOpenFileWeb", "Change *.web file..."},
      {"BClearWebFile", "Clear *.web file"},
      {"BOpenFileBi2", "Change *.bi2 file..."},
      {"BClearBi2File", "Clear *.bi2 file"},
      {"BStart", "Start"},
  };
  for (const Case& c : buttons) {
    QPushButton* button = ctl<QPushButton>(c.name);
    ASSERT_NE(button, nullptr) << c.name;
    EXPECT_EQ(button->text(), QString::fromLatin1(c.text)) << c.name;
  }
  EXPECT_TRUE(ctl<QPushButton>("BStart")->font().bold());
  EXPECT_FALSE(ctl<QPushButton>("BScanI2CBus")->isEnabled());
  EXPECT_EQ(ctl<QLineEdit>("EIPAdress")->text(), "192.168.16.100");
  // An address can be typed as well (a routed device that no broadcast reaches).
  EXPECT_FALSE(ctl<QLineEdit>("EIPAdress")->isReadOnly());
  EXPECT_TRUE(ctl<QLineEdit>("EI2CAddress")->text().isEmpty());
  EXPECT_EQ(ctl<QGroupBox>("GBLoadFiles")->title(), "Selected files");
  EXPECT_TRUE(ctl<QPlainTextEdit>("MBootLoaderState")->isReadOnly());
  EXPECT_TRUE(ctl<QPlainTextEdit>("MBootLoaderState")->toPlainText().isEmpty());
  QProgressBar* bar = ctl<QProgressBar>("PBLoadingFiles");
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 100);
  EXPECT_EQ(bar->value(), 0);

  EXPECT_EQ(form->windowTitle(), "Orvane's products Firmware Upgrader");
  EXPECT_EQ(form->centralWidget()->size(), QSize(638, 311));
  QAction* reset = form->findChild<QAction*>(QStringLiteral("MenuResetARP"));
  QAction* aboutItem = form->findChild<QAction*>(QStringLiteral("MenuAbout"));
  ASSERT_NE(reset, nullptr);
  ASSERT_NE(aboutItem, nullptr);
  EXPECT_EQ(reset->text(), "Reset ARP");
  EXPECT_EQ(aboutItem->text(), "About");
  QStringList topMenus;
  for (QAction* a : form->menuBar()->actions()) topMenus << a->text();
  EXPECT_EQ(topMenus, (QStringList{"Connection", "&Fleet", "About"}));
}

TEST_F(MainWindow, IdleWindowShowsOnlyTheAddressRowTheBoxTheMemoAndStart) {
  createWindows();
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  // The client area opens at 638 x 311 under the menu bar; the window can be made larger,
  // and smaller down to what its contents need.
  EXPECT_EQ(form->centralWidget()->size(), QSize(638, 311));
  EXPECT_LT(form->minimumSize().width(), form->maximumSize().width());
  EXPECT_LE(form->centralWidget()->minimumSizeHint().width(), 638);
  EXPECT_LE(form->centralWidget()->minimumSizeHint().height(), 311);
  for (const char* name : {"LabelIP", "EIPAdress", "BScan", "GBLoadFiles", "MBootLoaderState", "PBLoadingFiles",
                           "BStart"})
    EXPECT_TRUE(ctl<QWidget>(name)->isVisible()) << name;
  for (const char* name : {"LI2CAddress", "EI2CAddress", "BScanI2CBus", "BOpenFileBin", "LBinFile", "LOldVersion",
                           "LNewVersion", "BOpenFileWeb", "LWebFileLength", "BOpenFileBi2", "LBi2File",
                           "LOldI2CVersion", "LNewI2CVersion"})
    EXPECT_FALSE(ctl<QWidget>(name)->isVisible()) << name;
  // No device chosen: the address edits are emptied, Start and the I2C scan are off.
  EXPECT_TRUE(ctl<QLineEdit>("EIPAdress")->text().isEmpty());
  EXPECT_FALSE(ctl<QPushButton>("BStart")->isEnabled());
  EXPECT_FALSE(ctl<QPushButton>("BScanI2CBus")->isEnabled());
  EXPECT_TRUE(exitCodes.isEmpty());
}

TEST_F(MainWindow, VisibilityGroupsSwitchTheirControls) {
  createWindows();
  form->show();
  form->showBinGroup(true);
  form->showWebGroup(true);
  form->showI2CGroups(true, false);
  for (const char* name : {"BOpenFileBin", "BClearBinFile", "LBinFileDef", "LBinFile", "LBinFileLengthDef",
                           "LBinFileLength", "LOldVersionDef", "LOldVersion", "LNewVersionDef", "LNewVersion",
                           "BOpenFileWeb", "BClearWebFile", "LWebFileDef", "LWebFile", "LWebFileLengthDef",
                           "LWebFileLength", "BScanI2CBus", "EI2CAddress", "LI2CAddress"})
    EXPECT_TRUE(ctl<QWidget>(name)->isVisible()) << name;
  for (const char* name : {"BOpenFileBi2", "BClearBi2File", "LBi2FileDef", "LBi2File", "LBi2FileLengthDef",
                           "LBi2FileLength", "LOldI2CVersionDef", "LOldI2CVersion", "LNewI2CVersionDef",
                           "LNewI2CVersion"})
    EXPECT_FALSE(ctl<QWidget>(name)->isVisible()) << name;
  form->showI2CGroups(false, true);
  EXPECT_FALSE(ctl<QWidget>("BScanI2CBus")->isVisible());
  EXPECT_TRUE(ctl<QWidget>("LNewI2CVersion")->isVisible());
  form->showBinGroup(false);
  EXPECT_FALSE(ctl<QWidget>("LOldVersion")->isVisible());
  EXPECT_TRUE(ctl<QWidget>("LWebFile")->isVisible());
}

TEST_F(MainWindow, ShowingTheWindowDisplaysTheSelection) {
  createWindows();
  struct Case {
    const char* ip;
    const char* i2c;
    const char* shownIp;
    const char* shownI2c;
    bool scanI2cEnabled;
  };
  const Case cases[] = {
      {"10.77.1.1", "-1", "10.77.1.1", "", true},
      {"10.77.1.2", "80", "10.77.1.2", "80", true},
      {"0", "80", "", "", false},
  };
  for (const Case& c : cases) {
    globalSelection().IPAddress = QString::fromLatin1(c.ip);
    globalSelection().I2CAddress = QString::fromLatin1(c.i2c);
    form->hide();
    form->show();
    EXPECT_EQ(ctl<QLineEdit>("EIPAdress")->text(), QString::fromLatin1(c.shownIp)) << c.ip;
    EXPECT_EQ(ctl<QLineEdit>("EI2CAddress")->text(), QString::fromLatin1(c.shownI2c)) << c.ip;
    EXPECT_TRUE(ctl<QLineEdit>("EI2CAddress")->isReadOnly());
    EXPECT_EQ(ctl<QPushButton>("BScanI2CBus")->isEnabled(), c.scanI2cEnabled) << c.ip;
  }
}

// --- Loaders ----------------------------------------------------------------------

// The loaded file carries the identification that a Start hands to the engine's network set.
TEST_F(MainWindow, BinLoaderFillsLabelsAndTheFileIdentification) {
  createWindows();
  struct Case {
    const char* newWord;
    const char* minWord;
    const char* label;
    qint32 version, maxHw, minFw, minHw;
  };
  const Case cases[] = {
      {"00 02 00 0F", "00 01 00 05", "2.15", 0x0002000F, -1, 0x00010005, -1},
      {"03 02 02 0F", "01 00 01 05", "2.15  (For Hw 1.0 to 3.2)", 0x0002000F, 0x00030002, 0x00010005, 0x00010000},
      // Only one hardware bound: the label shows the version alone, the engine keeps it.
      {"03 02 02 0F", "00 01 00 05", "2.15", 0x0002000F, 0x00030002, 0x00010005, -1},
  };
  for (const Case& c : cases) {
    const QByteArray image = firmwareImage("00 12 00 03", c.newWord, c.minWord, QByteArray(100, 'x'));
    const QString path = writeFile(filesDir(), QStringLiteral("fw.bin"), image);
    ASSERT_TRUE(form->loadBinFile(path)) << c.label;
    EXPECT_EQ(text("LBinFile"), "fw.bin");
    EXPECT_EQ(text("LBinFileLength"), QStringLiteral("%1 Bytes").arg(image.size()));
    EXPECT_EQ(text("LNewVersion"), QString::fromLatin1(c.label));
    ASSERT_NE(form->binFile(), nullptr);
    EXPECT_EQ(form->binFile()->kind, orvane::FirmwareKind::Bin);
    EXPECT_EQ(form->binFile()->path, path);
    EXPECT_EQ(form->binFile()->firmware.content, image);
    const orvane::FileIdentification& set = form->binFile()->firmware.identification;
    EXPECT_EQ(set.fileFirmwareType, 0x00120003);
    EXPECT_EQ(set.fileFirmwareVersion, c.version) << c.label;
    EXPECT_EQ(set.fileMaxHardware, c.maxHw) << c.label;
    EXPECT_EQ(set.fileMinDeviceFirmware, c.minFw) << c.label;
    EXPECT_EQ(set.fileMinHardware, c.minHw) << c.label;
  }
}

TEST_F(MainWindow, Bi2AndWebLoadersFillTheirOwnLabels) {
  createWindows();
  const QByteArray bi2 = firmwareImage("00 05 00 01", "00 01 00 03", "00 01 00 00", QByteArray(10, 'y'));
  const QByteArray web(300, 'w');
  ASSERT_TRUE(form->loadBi2File(writeFile(filesDir(), QStringLiteral("sensor.bi2"), bi2)));
  ASSERT_TRUE(form->loadWebFile(writeFile(filesDir(), QStringLiteral("pages.web"), web)));
  EXPECT_EQ(text("LBi2File"), "sensor.bi2");
  EXPECT_EQ(text("LBi2FileLength"), QStringLiteral("%1 Bytes").arg(bi2.size()));
  EXPECT_EQ(text("LNewI2CVersion"), "1.3");
  EXPECT_EQ(text("LWebFile"), "pages.web");
  EXPECT_EQ(text("LWebFileLength"), "300 Bytes");
  ASSERT_NE(form->bi2File(), nullptr);
  ASSERT_NE(form->webFile(), nullptr);
  EXPECT_EQ(form->bi2File()->firmware.content, bi2);
  EXPECT_EQ(form->bi2File()->firmware.identification.fileFirmwareType, 0x00050001);
  EXPECT_EQ(form->bi2File()->firmware.identification.fileFirmwareVersion, 0x00010003);
  EXPECT_EQ(form->webFile()->firmware.content, web);
  // The .bin side is untouched.
  EXPECT_EQ(text("LBinFile"), "---");
  EXPECT_EQ(text("LNewVersion"), "--.--");
  EXPECT_FALSE(form->binFile());
}

TEST_F(MainWindow, RefusedFilesAreLoggedAndTheirLabelsGoWithTheData) {
  createWindows();
  const QString good = writeFile(filesDir(), QStringLiteral("good.bin"),
                                 firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00"));
  ASSERT_TRUE(form->loadBinFile(good));
  struct Case {
    const char* file;
    QByteArray bytes;
    const char* message;
  };
  const Case cases[] = {
      {"FIRMWARE.BIN", firmwareImage("00 01 00 01", "00 03 00 01", "00 00 00 00"), "Wrong file extension."},
      {"caps.bin", firmwareImage("00 01 00 01", "00 03 00 01", "00 00 00 00", QByteArray(8, 'z'), "ORVANE"),
       "This file is not valid !"},
      {"short.bin", QByteArray(20, 'O'), "This file is not valid !"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(form->loadBinFile(good));
    ASSERT_EQ(text("LBinFile"), "good.bin");
    clearLog();
    globalSelection().BinFileName = writeFile(filesDir(), QString::fromLatin1(c.file), c.bytes);
    EXPECT_FALSE(form->loadSelectedFiles()) << c.file;
    const QString log = logText();
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.message))) << c.file << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Bin file not valid."))) << c.file;
    EXPECT_LT(log.indexOf(QString::fromLatin1(c.message)), log.indexOf(QStringLiteral("Bin file not valid.")));
    EXPECT_FALSE(form->binFile()) << c.file;
    // No content, so no name, length or version of one either.
    EXPECT_EQ(text("LBinFile"), "---") << c.file;
    EXPECT_EQ(text("LBinFileLength"), "0 Bytes") << c.file;
    EXPECT_EQ(text("LNewVersion"), "--.--") << c.file;
  }
  // Nothing of it appears in the window.
  EXPECT_TRUE(memoLines(*form).isEmpty());
}

// A refused file's group shows no file, as its clear button would (the .bi2 group keeps
// its version row, the .web group has none); the groups loaded before it keep theirs.
TEST_F(MainWindow, ARefusedFileClearsTheLabelsOfItsGroup) {
  createWindows();
  GlobalSelection& selection = globalSelection();
  const QString bin = writeFile(filesDir(), QStringLiteral("fw.bin"),
                                firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00"));
  const QString bi2 = writeFile(filesDir(), QStringLiteral("sensor.bi2"),
                                firmwareImage("00 05 00 01", "00 01 00 03", "00 01 00 00", QByteArray(10, 'y')));
  const QString web = writeFile(filesDir(), QStringLiteral("pages.web"), QByteArray(300, 'w'));
  const QString missing = QDir(filesDir()).filePath(QStringLiteral("missing"));
  const struct {
    QString GlobalSelection::*name;
    const char* extension;
    const char* fileLabel;
    const char* lengthLabel;
    const char* versionLabel;  // null: no version row
    const char* versionAfter;
    const char* loadedBefore;  // the group read before the refused one, null for none
  } cases[] = {
      {&GlobalSelection::BinFileName, ".bin", "LBinFile", "LBinFileLength", "LNewVersion", "--.--", nullptr},
      {&GlobalSelection::Bi2FileName, ".bi2", "LBi2File", "LBi2FileLength", "LNewI2CVersion", "1.3", "LBinFile"},
      {&GlobalSelection::WebFileName, ".web", "LWebFile", "LWebFileLength", nullptr, nullptr, "LBi2File"},
  };
  for (const auto& c : cases) {
    selection.BinFileName = bin;
    selection.Bi2FileName = bi2;
    selection.WebFileName = web;
    ASSERT_TRUE(form->loadSelectedFiles()) << c.extension;
    const QString before = c.loadedBefore ? text(c.loadedBefore) : QString();
    selection.*c.name = missing + QString::fromLatin1(c.extension);
    EXPECT_FALSE(form->loadSelectedFiles()) << c.extension;
    EXPECT_EQ(text(c.fileLabel), "---") << c.extension;
    EXPECT_EQ(text(c.lengthLabel), "0 Bytes") << c.extension;
    if (c.versionLabel) {
      EXPECT_EQ(text(c.versionLabel), c.versionAfter) << c.extension;
    }
    if (c.loadedBefore) {
      EXPECT_EQ(text(c.loadedBefore), before) << c.extension;
    }
  }
  EXPECT_TRUE(form->bi2File()) << "read before the refused .web";
  EXPECT_FALSE(form->webFile());
}

// The loaders refuse a file in the window's own name: the entry of the loader of that
// kind ("Mainform", the loader, the refusal), then the summary of loadSelectedFiles.
TEST_F(MainWindow, RefusalsAreLoggedUnderTheLoaderOfTheirKindThenSummarised) {
  createWindows();
  const QByteArray bin = firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00");
  const QByteArray caps = firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00", QByteArray(8, 'z'), "ORVANE");
  ASSERT_TRUE(QDir(filesDir()).mkpath(QStringLiteral("folder.bi2")));
  struct Case {
    QString GlobalSelection::*member;
    const char* file;
    std::optional<QByteArray> bytes;  // none: the file is not written
    const char* loader;
    const char* text;  // %1: the path
    const char* summary;
  };
  const Case cases[] = {
      {&GlobalSelection::BinFileName, "absent.bin", std::nullopt, "TFormMain::loadBinFile",
       "The *.bin file does not exist.", "Bin file not valid."},
      {&GlobalSelection::BinFileName, "caps.bin", caps, "TFormMain::loadBinFile", "This file is not valid !",
       "Bin file not valid."},
      {&GlobalSelection::Bi2FileName, "fw.BI2", bin, "TFormMain::loadBi2File", "Wrong file extension.",
       "Bi2 file not valid."},
      {&GlobalSelection::Bi2FileName, "folder.bi2", std::nullopt, "TFormMain::loadBi2File",
       "Cannot read the file %1 : it is not a regular file.", "Bi2 file not valid."},
      {&GlobalSelection::WebFileName, "empty.web", QByteArray(), "TFormMain::loadWebFile", "The *.web file is empty.",
       "Web file not valid."},
      {&GlobalSelection::WebFileName, "absent.web", std::nullopt, "TFormMain::loadWebFile",
       "The *.web file does not exist.", "Web file not valid."},
  };
  auto entry = [](const char* function, const QString& text) {
    return QRegularExpression(QStringLiteral("\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d\\d\\d Mainform \\d+ ") +
                              QRegularExpression::escape(QString::fromLatin1(function)) + QStringLiteral("\r\n") +
                              QRegularExpression::escape(text) + QStringLiteral("\r\n\r\n"));
  };
  for (const Case& c : cases) {
    globalSelection() = GlobalSelection();
    clearLog();
    const QString path = QDir(filesDir()).filePath(QString::fromLatin1(c.file));
    if (c.bytes) {
      ASSERT_EQ(writeFile(filesDir(), QString::fromLatin1(c.file), *c.bytes), path);
    }
    globalSelection().*(c.member) = path;
    EXPECT_FALSE(form->loadSelectedFiles()) << c.file;
    const QString log = logText();
    const QString text = QString::fromLatin1(c.text).replace(QStringLiteral("%1"), path);
    const QRegularExpressionMatch refusal = entry(c.loader, text).match(log);
    const QRegularExpressionMatch summary = entry("TFormMain::loadSelectedFiles", QString::fromLatin1(c.summary)).match(log);
    ASSERT_TRUE(refusal.hasMatch()) << c.file << "\n" << log.toStdString();
    ASSERT_TRUE(summary.hasMatch()) << c.file << "\n" << log.toStdString();
    EXPECT_LT(refusal.capturedStart(), summary.capturedStart()) << c.file;
    EXPECT_EQ(log.count(QStringLiteral(" Mainform ")), 2) << c.file << "\n" << log.toStdString();
  }
}

TEST_F(MainWindow, MissingFilesAreNamedByKind) {
  createWindows();
  struct Case {
    QString GlobalSelection::*member;
    const char* missing;
    const char* summary;
  };
  const Case cases[] = {
      {&GlobalSelection::BinFileName, "The *.bin file does not exist.", "Bin file not valid."},
      {&GlobalSelection::Bi2FileName, "The *.bi2 file does not exist.", "Bi2 file not valid."},
      {&GlobalSelection::WebFileName, "The *.web file does not exist.", "Web file not valid."},
  };
  for (const Case& c : cases) {
    globalSelection() = GlobalSelection();
    clearLog();
    globalSelection().*(c.member) = QDir(filesDir()).filePath(QStringLiteral("absent.file"));
    EXPECT_FALSE(form->loadSelectedFiles());
    const QString log = logText();
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.missing))) << c.summary;
    EXPECT_TRUE(log.contains(QString::fromLatin1(c.summary))) << c.summary;
    EXPECT_TRUE(log.contains(QStringLiteral("Mainform"))) << c.summary;
  }
}

TEST_F(MainWindow, LoadSelectedFilesStopsAtTheFirstBadFileAndForgetsAllContents) {
  createWindows();
  globalSelection().Bi2FileName = writeFile(filesDir(), QStringLiteral("ok.bi2"),
                                            firmwareImage("00 05 00 01", "00 01 00 03", "00 00 00 00"));
  globalSelection().WebFileName = writeFile(filesDir(), QStringLiteral("ok.web"), QByteArray(30, 'w'));
  ASSERT_TRUE(form->loadSelectedFiles());
  ASSERT_TRUE(form->bi2File());
  ASSERT_TRUE(form->webFile());

  clearLog();
  globalSelection().BinFileName = writeFile(filesDir(), QStringLiteral("bad.bin"),
                                            firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00",
                                                          QByteArray(4, 'p'), "orvane"));
  EXPECT_FALSE(form->loadSelectedFiles());
  EXPECT_FALSE(form->binFile());
  EXPECT_FALSE(form->bi2File());
  EXPECT_FALSE(form->webFile());
  const QString log = logText();
  EXPECT_EQ(log.count(QStringLiteral("Bin file not valid.")), 1);
  EXPECT_FALSE(log.contains(QStringLiteral("Bi2 file not valid.")));
  EXPECT_FALSE(log.contains(QStringLiteral("Web file not valid.")));
  // Their labels still show the names chosen earlier.
  EXPECT_EQ(text("LBi2File"), "ok.bi2");
  EXPECT_EQ(text("LWebFile"), "ok.web");
}

TEST_F(MainWindow, NothingChosenLoadsNothingAndSucceeds) {
  createWindows();
  EXPECT_TRUE(form->loadSelectedFiles());
  EXPECT_FALSE(form->binFile());
  EXPECT_FALSE(form->bi2File());
  EXPECT_FALSE(form->webFile());
  EXPECT_TRUE(logText().isEmpty());
}

// --- File buttons -----------------------------------------------------------------

TEST_F(MainWindow, ChangeButtonsUseTheirFilterStoreThePathAndReloadEverything) {
  createWindows();
  struct Case {
    const char* button;
    const char* filter;
    const char* file;
    QString GlobalSelection::*member;
    const char* nameLabel;
  };
  const Case cases[] = {
      {"BOpenFileBin", "Bin files (*.bin)", "a.bin", &GlobalSelection::BinFileName, "LBinFile"},
      {"BOpenFileBi2", "I2C devices bin files (*.bi2)", "b.bi2", &GlobalSelection::Bi2FileName, "LBi2File"},
      {"BOpenFileWeb", "Web files (*.web)", "c.web", &GlobalSelection::WebFileName, "LWebFile"},
  };
  for (const Case& c : cases) {
    dialogFilters.clear();
    nextChosenFile = writeFile(filesDir(), QString::fromLatin1(c.file),
                               firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00"));
    QTest::mouseClick(ctl<QPushButton>(c.button), Qt::LeftButton);
    EXPECT_EQ(dialogFilters, QStringList{QString::fromLatin1(c.filter)}) << c.button;
    EXPECT_EQ(globalSelection().*(c.member), nextChosenFile) << c.button;
    EXPECT_EQ(text(c.nameLabel), QString::fromLatin1(c.file)) << c.button;
  }
  EXPECT_TRUE(form->binFile() && form->bi2File() && form->webFile());
}

TEST_F(MainWindow, CancellingAFileDialogStillReloadsEveryChosenFile) {
  createWindows();
  const QString path = writeFile(filesDir(), QStringLiteral("fw.bin"),
                                 firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00"));
  globalSelection().BinFileName = path;
  ASSERT_TRUE(form->loadSelectedFiles());
  EXPECT_EQ(text("LNewVersion"), "2.15");
  // The file changes on disk; a cancelled dialog (empty answer) keeps the selection and
  // reads it again.
  writeFile(filesDir(), QStringLiteral("fw.bin"),
            firmwareImage("00 01 00 01", "00 02 00 10", "00 00 00 00", QByteArray(500, 'q')));
  nextChosenFile.clear();
  form->BOpenFileWebClick();
  EXPECT_EQ(globalSelection().BinFileName, path);
  EXPECT_EQ(globalSelection().WebFileName, "0");
  EXPECT_EQ(text("LNewVersion"), "2.16");
  EXPECT_EQ(form->binFile()->firmware.content.size(), 34 + 500);
}

TEST_F(MainWindow, ClearButtonsResetSelectionContentAndLabelsWithoutReloading) {
  createWindows();
  globalSelection().BinFileName = writeFile(filesDir(), QStringLiteral("fw.bin"),
                                            firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00"));
  globalSelection().Bi2FileName = writeFile(filesDir(), QStringLiteral("fw.bi2"),
                                            firmwareImage("00 05 00 01", "00 01 00 03", "00 00 00 00"));
  globalSelection().WebFileName = writeFile(filesDir(), QStringLiteral("fw.web"), QByteArray(12, 'w'));
  ASSERT_TRUE(form->loadSelectedFiles());

  QTest::mouseClick(ctl<QPushButton>("BClearBinFile"), Qt::LeftButton);
  EXPECT_EQ(globalSelection().BinFileName, "0");
  EXPECT_FALSE(form->binFile());
  EXPECT_EQ(text("LBinFile"), "---");
  EXPECT_EQ(text("LNewVersion"), "--.--");
  EXPECT_EQ(text("LBinFileLength"), "0 Bytes");
  // The other contents stay loaded: the clear buttons do not reload.
  EXPECT_TRUE(form->bi2File());
  EXPECT_TRUE(form->webFile());

  QTest::mouseClick(ctl<QPushButton>("BClearBi2File"), Qt::LeftButton);
  EXPECT_EQ(globalSelection().Bi2FileName, "0");
  EXPECT_FALSE(form->bi2File());
  EXPECT_EQ(text("LBi2File"), "---");
  EXPECT_EQ(text("LBi2FileLength"), "0 Bytes");
  EXPECT_EQ(text("LNewI2CVersion"), "1.3");  // kept

  QTest::mouseClick(ctl<QPushButton>("BClearWebFile"), Qt::LeftButton);
  EXPECT_EQ(globalSelection().WebFileName, "0");
  EXPECT_FALSE(form->webFile());
  EXPECT_EQ(text("LWebFile"), "---");
  EXPECT_EQ(text("LWebFileLength"), "0 Bytes");
  EXPECT_TRUE(dialogFilters.isEmpty());
}

// --- Reports of a run ----------------------------------------------------------------

void setButtons(TFormMain& form, bool enabled) {
  for (const char* name : kUserButtons) child<QPushButton>(&form, name)->setEnabled(enabled);
}

bool allButtons(TFormMain& form, bool enabled) {
  for (const char* name : kUserButtons)
    if (child<QPushButton>(&form, name)->isEnabled() != enabled) return false;
  return true;
}

// The summary a run ends with, for the window to show.
RunSummary endedWith(RunResult result) {
  RunSummary summary;
  setResult(summary, result, succeeded(result) ? QString() : QStringLiteral("as the test says"));
  return summary;
}

// The job a Start would make of the files the window holds.
UpgradeJob jobOfLoadedFiles(const TFormMain& form) {
  UpgradeJob job;
  job.bin = form.binFile();
  job.bi2 = form.bi2File();
  job.web = form.webFile();
  return job;
}

const QColor kGreen(170, 230, 170), kRed(255, 80, 80);

// The session's reports reach the memo and the bar; those of a session the window no
// longer shows are dropped. The session here is never started: the test says what its
// thread would.
TEST_F(MainWindow, SessionMessagesAndProgressGoToMemoAndBar) {
  createWindows();
  UpgradeSession earlier(UpgradeJob{}, RunSettings::builtIn());
  UpgradeSession shown(UpgradeJob{}, RunSettings::builtIn());
  form->watchBatch(&earlier);
  form->watchBatch(&shown);
  emit shown.message(QStringLiteral("Check actual firmware version."));
  emit earlier.message(QStringLiteral("from a run no longer shown"));
  emit shown.message(QStringLiteral("Upload file."));
  EXPECT_EQ(memoLines(*form), (QStringList{"Check actual firmware version.", "Upload file."}));
  QProgressBar* bar = ctl<QProgressBar>("PBLoadingFiles");
  for (int value : {1, 42, 100}) {
    emit shown.progress(value);
    EXPECT_EQ(bar->value(), value);
  }
  emit earlier.progress(7);
  EXPECT_EQ(bar->value(), 100);
  EXPECT_TRUE(allButtons(*form, false));
  emit earlier.finished(endedWith(RunResult::Failed));
  EXPECT_EQ(memoLines(*form).size(), 2);
  EXPECT_TRUE(allButtons(*form, false)) << "the end of a run no longer shown";
  // The shown run's end: a batch run, whose failure the run logs itself.
  emit shown.finished(endedWith(RunResult::Failed));
  EXPECT_EQ(memoLines(*form).last(), "Upgrade failed.");
  EXPECT_TRUE(allButtons(*form, true));
  EXPECT_EQ(bar->value(), 0);
  EXPECT_TRUE(logText().isEmpty()) << logText().toStdString();
}

// A transfer reports a hundred values in a fraction of a second: the bar takes each at
// once but is painted at the display's pace, not once per value, and ends up painted.
TEST_F(MainWindow, ProgressPaintsFollowTheDisplaysPace) {
  createWindows();
  form->show();
  QProgressBar* bar = ctl<QProgressBar>("PBLoadingFiles");
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.get()));
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  bar->installEventFilter(&counter);
  for (int value = 1; value <= 100; ++value) {
    form->showProgress(value);
    ASSERT_EQ(bar->value(), value);
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0 && bar->updatesEnabled(); }, 2000));
  EXPECT_LT(counter.paints, 10);
  bar->removeEventFilter(&counter);
}

TEST_F(MainWindow, SuccessShowsTheVersionsReadBackOfTheRunsKindsOnly) {
  createWindows();
  globalSelection().BinFileName = writeFile(filesDir(), QStringLiteral("fw.bin"),
                                            firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00"));
  ASSERT_TRUE(form->loadSelectedFiles());
  ctl<QLabel>("LOldI2CVersion")->setText(QStringLiteral("untouched"));
  RunSummary summary = endedWith(RunResult::Upgraded);
  summary.network.to = 0x0002000F;
  summary.network.hardware = orvane::proto::kNoVersion;
  // Versions of a device that had no file in the run are not shown.
  summary.i2c.to = 0x00090009;
  summary.i2c.hardware = 0x00010001;
  setButtons(*form, false);
  form->showProgress(100);
  form->runEnded(summary, jobOfLoadedFiles(*form), true);
  EXPECT_EQ(memoLines(*form), QStringList{"Upgrade finished successfully."});
  EXPECT_EQ(ctl<QPlainTextEdit>("MBootLoaderState")->palette().color(QPalette::Base), kGreen);
  EXPECT_EQ(ctl<QProgressBar>("PBLoadingFiles")->value(), 0);
  EXPECT_TRUE(allButtons(*form, true));
  EXPECT_EQ(text("LOldVersion"), "2.15 / NA");
  EXPECT_EQ(text("LOldI2CVersion"), "untouched");
  EXPECT_EQ(text("LNewVersion"), "2.15");
  EXPECT_TRUE(exitCodes.isEmpty());
  EXPECT_TRUE(logText().isEmpty());

  // With a .bi2 in the run and no .bin, only the I2C label changes.
  form->BClearBinFileClick();
  globalSelection().Bi2FileName = writeFile(filesDir(), QStringLiteral("fw.bi2"),
                                            firmwareImage("00 05 00 01", "00 01 00 03", "00 00 00 00"));
  ASSERT_TRUE(form->loadSelectedFiles());
  summary.i2c.to = 0x00010003;
  summary.i2c.hardware = 0x00020001;
  summary.network.to = 0x00090009;
  form->runEnded(summary, jobOfLoadedFiles(*form), true);
  EXPECT_EQ(text("LOldI2CVersion"), "1.3 / 2.1");
  EXPECT_EQ(text("LOldVersion"), "2.15 / NA");
}

// Every result that did what was asked ends green; every other one red, with the error
// entry "Upgrade failed." for a run started here (a batch run shown here logs its own).
TEST_F(MainWindow, EveryOtherEndPaintsTheMemoRedAndLogsUpgradeFailed) {
  createWindows();
  for (RunResult result : {RunResult::Upgraded, RunResult::Current, RunResult::Checked, RunResult::Match}) {
    setButtons(*form, false);
    form->runEnded(endedWith(result), UpgradeJob{}, true);
    EXPECT_EQ(memoLines(*form).last(), "Upgrade finished successfully.") << toString(result).toStdString();
    EXPECT_EQ(ctl<QPlainTextEdit>("MBootLoaderState")->palette().color(QPalette::Base), kGreen);
    EXPECT_TRUE(allButtons(*form, true));
  }
  EXPECT_TRUE(logText().isEmpty());
  const RunResult failures[] = {RunResult::Failed,       RunResult::Mismatch,    RunResult::Refused,
                                RunResult::Unreachable,  RunResult::Incompatible, RunResult::FileRefused,
                                RunResult::Unconfirmed,  RunResult::Cancelled};
  for (RunResult result : failures) {
    const std::string word = toString(result).toStdString();
    for (bool own : {true, false}) {
      clearLog();
      form->runEnded(endedWith(RunResult::Upgraded), UpgradeJob{}, own);  // green before
      setButtons(*form, false);
      ctl<QProgressBar>("PBLoadingFiles")->setValue(55);
      const int before = int(memoLines(*form).size());
      form->runEnded(endedWith(result), UpgradeJob{}, own);
      const QStringList lines = memoLines(*form);
      ASSERT_EQ(lines.size(), before + 1) << word;
      EXPECT_EQ(lines.last(), "Upgrade failed.") << word;
      EXPECT_EQ(ctl<QPlainTextEdit>("MBootLoaderState")->palette().color(QPalette::Base), kRed) << word;
      EXPECT_EQ(ctl<QProgressBar>("PBLoadingFiles")->value(), 0) << word;
      EXPECT_TRUE(allButtons(*form, true)) << word;
      EXPECT_EQ(logText().count(QStringLiteral("Upgrade failed.")), own ? 1 : 0) << word << " own " << own;
    }
  }
  EXPECT_TRUE(exitCodes.isEmpty());
}

// The memo shows how the last upgrade ended: calm green, light red, and the window's
// normal colour again from the next Start on. The Start here waits on a loopback
// listener that never answers.
TEST_F(MainWindow, MemoColourFollowsTheEndOfTheLastUpgrade) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  ASSERT_NO_FATAL_FAILURE(windowsAgainstSilentDevice(silent));
  QPlainTextEdit* memo = ctl<QPlainTextEdit>("MBootLoaderState");
  const QColor normal = QApplication::palette(memo).color(QPalette::Base);
  ASSERT_NE(normal, kGreen);
  EXPECT_EQ(memo->palette().color(QPalette::Base), normal) << "a new window";
  const struct {
    RunResult result;
    QColor colour;
  } ends[] = {{RunResult::Upgraded, kGreen}, {RunResult::Failed, kRed}, {RunResult::Upgraded, kGreen}};
  for (const auto& end : ends) {
    const std::string word = toString(end.result).toStdString();
    form->runEnded(endedWith(end.result), UpgradeJob{}, true);
    EXPECT_EQ(memo->palette().color(QPalette::Base), end.colour) << word;
    UpgradeSession* before = form->lastSession();
    form->BStartClick();
    ASSERT_NE(form->lastSession(), nullptr);
    EXPECT_NE(form->lastSession(), before) << "every Start runs a session of its own";
    EXPECT_EQ(memo->palette().color(QPalette::Base), normal) << "Start after " << word;
    // The run goes on: the engine speaks, then waits on the device that never answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return memoLines(*form).size() > 1; }, 10000)) << word;
    EXPECT_TRUE(form->upgradeRunning()) << memoLines(*form).join('|').toStdString();
    EXPECT_FALSE(memoLines(*form).contains(QStringLiteral("Upgrade failed.")));
    EXPECT_EQ(memo->palette().color(QPalette::Base), normal);
  }
}

TEST_F(MainWindow, UpgradedVersionTextTable) {
  struct Case {
    qint32 firmware, hardware;
    const char* text;
  };
  const Case cases[] = {
      {0x0002000F, -1, "2.15 / NA"},
      {0x0002000F, 0, "2.15 / NA"},
      {0x0003000A, 0x00020001, "3.10 / 2.1"},
      // Above 0, each number is the low 8 bits of its half.
      {0x0001012C, 0x00010002, "1.44 / 1.2"},
      {0x01020304, 0x01050106, "2.4 / 5.6"},
      // Without hardware the halves are shown whole.
      {0x0001012C, -1, "1.300 / NA"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(upgradedVersionText(c.firmware, c.hardware), QString::fromLatin1(c.text)) << c.text;
}

// The refusal comes from the session's thread: the memo holds "Start upgrade." alone
// when Start returns, then the engine's reason and the end.
TEST_F(MainWindow, StartRefusedByTheEngineShowsReasonAndOneFailureLine) {
  createWindows();
  // An address text that fails the check: the engine refuses before any network use.
  globalSelection().IPAddress = QStringLiteral("192.168.16.300");
  ctl<QPlainTextEdit>("MBootLoaderState")->appendPlainText(QStringLiteral("earlier run"));
  ctl<QProgressBar>("PBLoadingFiles")->setValue(30);
  form->BStartClick();
  EXPECT_EQ(memoLines(*form), QStringList{"Start upgrade."});
  EXPECT_TRUE(allButtons(*form, false));
  ASSERT_NE(form->lastSession(), nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return memoLines(*form).contains(QStringLiteral("Upgrade failed.")); }, 10000))
      << memoLines(*form).join('|').toStdString();
  EXPECT_EQ(memoLines(*form), (QStringList{"Start upgrade.", "IP address 192.168.16.300 not valid.",
                                           "Upgrade failed."}));
  EXPECT_EQ(ctl<QPlainTextEdit>("MBootLoaderState")->palette().color(QPalette::Base), kRed);
  EXPECT_EQ(ctl<QProgressBar>("PBLoadingFiles")->value(), 0);
  EXPECT_TRUE(allButtons(*form, true));
  EXPECT_FALSE(form->upgradeRunning());
  EXPECT_FALSE(form->lastSession()->running());
  const QString log = logText();
  EXPECT_TRUE(log.contains(QStringLiteral("IP address 192.168.16.300 not valid.")));
  EXPECT_EQ(log.count(QStringLiteral("Upgrade failed.")), 1) << log.toStdString();
  // The attempt is in the upgrade history.
  const QList<QJsonObject> history = readHistory(historyFilePath(), QDateTime());
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(history[0].value(QStringLiteral("ip")).toString(), "192.168.16.300");
  EXPECT_EQ(history[0].value(QStringLiteral("result")).toString(), toString(RunResult::Failed));
}

TEST_F(MainWindow, ScanI2CBusDoesNothingWithoutAnAddress) {
  createWindows();
  form->show();
  form->BScanI2CBusClick();
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(scanI2c->isVisible());
  EXPECT_TRUE(scanI2c->ScanAddress.isEmpty());
}

TEST_F(MainWindow, AboutMenuShowsTheAboutBoxWithoutModality) {
  createWindows();
  form->show();
  form->findChild<QAction*>(QStringLiteral("MenuAbout"))->trigger();
  EXPECT_TRUE(about->isVisible());
  EXPECT_FALSE(about->isModal());
  EXPECT_TRUE(form->isVisible());
}

// --- Closing ----------------------------------------------------------------------

TEST_F(MainWindow, IdleWindowClosesWithoutAQuestionAndReleasesEverything) {
  createWindows();
  globalSelection().BinFileName = writeFile(filesDir(), QStringLiteral("fw.bin"),
                                            firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00"));
  ASSERT_TRUE(form->loadSelectedFiles());
  form->show();
  EXPECT_TRUE(form->close());
  EXPECT_TRUE(questions.isEmpty());
  EXPECT_FALSE(form->binFile());
  EXPECT_FALSE(form->upgradeRunning());
  EXPECT_EQ(form->lastSession(), nullptr);
  EXPECT_EQ(form->discoveryEngine(), nullptr);
  EXPECT_EQ(exitCodes, QList<int>{0});
}

// An upgrade that waits for a device which never answers: a TCP listener on loopback
// stands in for the common port.
TEST_F(MainWindow, ClosingDuringAnUpgradeAsksAndNoKeepsWindowAndUpgrade) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  ASSERT_NO_FATAL_FAILURE(windowsAgainstSilentDevice(silent));
  form->show();
  form->runEnded(endedWith(RunResult::Failed), UpgradeJob{}, true);  // an earlier failure
  form->BStartClick();
  ASSERT_TRUE(form->upgradeRunning()) << memoLines(*form).join('|').toStdString();
  EXPECT_TRUE(allButtons(*form, false));
  // Start gives the memo its normal background again.
  QPlainTextEdit* memo = ctl<QPlainTextEdit>("MBootLoaderState");
  EXPECT_EQ(memo->palette().color(QPalette::Base), QApplication::palette(memo).color(QPalette::Base));
  EXPECT_NE(memo->palette().color(QPalette::Base), kRed);
  EXPECT_EQ(memoLines(*form).first(), "Start upgrade.");
  // The engine has reached the device, which keeps silent.
  ASSERT_TRUE(QTest::qWaitFor([&] { return memoLines(*form).size() > 1; }, 10000));

  answerYes = false;
  EXPECT_FALSE(form->close());
  ASSERT_EQ(questions.size(), 1);
  EXPECT_EQ(questions[0], QStringLiteral("Close application|The Firmware update process is not finished,\n"
                                         "Are you sur you want to close application ?"));
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->upgradeRunning());
  EXPECT_NE(form->lastSession(), nullptr);
  EXPECT_TRUE(allButtons(*form, false));
  EXPECT_TRUE(exitCodes.isEmpty());

  // Yes ends the run at once (not after the engine's minute of waiting) and waits for
  // its thread.
  answerYes = true;
  QElapsedTimer closing;
  closing.start();
  EXPECT_TRUE(form->close());
  EXPECT_LT(closing.elapsed(), 10000);
  EXPECT_EQ(questions.size(), 2);
  EXPECT_FALSE(form->upgradeRunning());
  EXPECT_EQ(form->lastSession(), nullptr);
  EXPECT_FALSE(form->webFile());
  EXPECT_EQ(exitCodes, QList<int>{0});
  // The end of the run that was ended reaches no window that has closed.
  QCoreApplication::processEvents();
  EXPECT_FALSE(memoLines(*form).contains(QStringLiteral("Upgrade failed.")));
}

// The window's own exit request is queued: asked for before the event loop runs (the
// window closed at once), it still ends the loop once the loop starts.
TEST_F(MainWindow, ExitRequestedBeforeTheEventLoopRunsIsNotLost) {
  form = std::make_unique<TFormMain>();  // the shipped exit request
  ASSERT_TRUE(form->engineCreated());
  // Only the window's request may end the loop here.
  const bool quitOnLastWindow = QGuiApplication::quitOnLastWindowClosed();
  QGuiApplication::setQuitOnLastWindowClosed(false);
  form->show();
  ASSERT_TRUE(form->close());  // asks for the exit here, before exec() runs
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
  guard.start(20000);
  const int exitCode = QCoreApplication::exec();
  QGuiApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
  EXPECT_EQ(exitCode, 0);
}

// --- Batch run (cli/BatchRun) with the window watching ---------------------------------

class BatchInWindow : public MainWindow {
 protected:
  // The batch's selection: the device and the files of the command line.
  GlobalSelection batchSelection(const QString& ip) {
    GlobalSelection selection;
    selection.BatchMode = true;
    selection.IPAddress = ip;
    return selection;
  }
  // Shows the window and makes it watch the batch's session as the program does.
  void watch(BatchRun& batch) {
    form->show();
    QObject::connect(&batch, &BatchRun::sessionStarting, form.get(), &TFormMain::watchBatch);
  }
};

// A refused file ends the batch before any session: exit 5, said within start() (the
// program's event loop may not run yet), logged under the loaders, in the history.
TEST_F(BatchInWindow, ARefusedFileEndsWithCodeFiveBeforeAnySession) {
  createWindows();
  GlobalSelection selection = batchSelection(QStringLiteral("10.77.1.1"));
  selection.BinFileName = QDir(filesDir()).filePath(QStringLiteral("missing.bin"));
  BatchRun batch(selection, ScriptOptions{}, RunSettings::builtIn());
  watch(batch);
  QSignalSpy ended(&batch, &BatchRun::ended);
  QSignalSpy starting(&batch, &BatchRun::sessionStarting);
  batch.start();
  ASSERT_EQ(ended.size(), 1);
  EXPECT_EQ(ended[0][0].toInt(), kExitFileRefused);
  EXPECT_EQ(batch.exitCode(), kExitFileRefused);
  EXPECT_TRUE(starting.isEmpty());
  const QString log = logText();
  EXPECT_TRUE(log.contains(QStringLiteral("The *.bin file does not exist."))) << log.toStdString();
  EXPECT_TRUE(log.contains(QStringLiteral("Bin file not valid."))) << log.toStdString();
  EXPECT_LT(log.indexOf(QStringLiteral("The *.bin file does not exist.")),
            log.indexOf(QStringLiteral("Bin file not valid.")));
  EXPECT_FALSE(log.contains(QStringLiteral("Upgrade failed.")));
  const QList<QJsonObject> history = readHistory(historyFilePath(), QDateTime());
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(history[0].value(QStringLiteral("result")).toString(), toString(RunResult::FileRefused));
  // The window has no run to show.
  QCoreApplication::processEvents();
  EXPECT_EQ(ended.size(), 1);
  EXPECT_FALSE(form->upgradeRunning());
  EXPECT_TRUE(memoLines(*form).isEmpty());
  EXPECT_TRUE(exitCodes.isEmpty()) << "the batch ends the program, not the window";
}

// The engine refuses the address before any network use: exit 1, once, and one error
// entry "Upgrade failed." (the batch's; the window adds none). The window shows the run's
// file at once and its lines as they come.
TEST_F(BatchInWindow, RefusedByTheEngineEndsWithCodeOneOnce) {
  createWindows();
  GlobalSelection selection = batchSelection(QStringLiteral("10.77.1.300"));
  selection.WebFileName = writeFile(filesDir(), QStringLiteral("pages.web"), QByteArray(10, 'w'));
  BatchRun batch(selection, ScriptOptions{}, RunSettings::builtIn());
  watch(batch);
  QSignalSpy ended(&batch, &BatchRun::ended);
  batch.start();
  // The session's reports reach the window queued: none yet.
  EXPECT_TRUE(ended.isEmpty());
  EXPECT_TRUE(allButtons(*form, false));
  EXPECT_EQ(text("LWebFile"), "pages.web");
  EXPECT_EQ(text("LWebFileLength"), "10 Bytes");
  EXPECT_TRUE(memoLines(*form).isEmpty());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !ended.isEmpty() && memoLines(*form).contains(QStringLiteral("Upgrade failed.")); }, 10000))
      << memoLines(*form).join('|').toStdString();
  EXPECT_EQ(ended[0][0].toInt(), kExitFailed);
  EXPECT_EQ(batch.exitCode(), kExitFailed);
  EXPECT_EQ(memoLines(*form), (QStringList{"IP address 10.77.1.300 not valid.", "Upgrade failed."}));
  EXPECT_EQ(ctl<QPlainTextEdit>("MBootLoaderState")->palette().color(QPalette::Base), kRed);
  EXPECT_FALSE(form->upgradeRunning());
  const QString log = logText();
  EXPECT_TRUE(log.contains(QStringLiteral("IP address 10.77.1.300 not valid."))) << log.toStdString();
  EXPECT_EQ(log.count(QStringLiteral("Upgrade failed.")), 1) << log.toStdString();
  QCoreApplication::processEvents();
  EXPECT_EQ(ended.size(), 1);
  EXPECT_TRUE(exitCodes.isEmpty());
}

// While the batch waits on a device that keeps silent (a loopback listener), the window
// shows its lines and keeps every button off; the end gives them back.
TEST_F(BatchInWindow, TheWindowHoldsItsButtonsUntilTheBatchEnds) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  createWindows();
  GlobalSelection selection = batchSelection(QStringLiteral("127.0.0.1"));
  selection.BinFileName = writeFile(filesDir(), QStringLiteral("fw.bin"),
                                    firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00"));
  EngineSettings settings;
  settings.commonPort = silent.serverPort();
  settings.filePort = silent.serverPort();
  settings.answerTimeoutMs = 3000;
  BatchRun batch(selection, ScriptOptions{}, withEngine(settings));
  watch(batch);
  QSignalSpy ended(&batch, &BatchRun::ended);
  batch.start();
  EXPECT_TRUE(allButtons(*form, false));
  EXPECT_EQ(text("LBinFile"), "fw.bin");
  EXPECT_EQ(text("LNewVersion"), "2.15");
  ASSERT_NE(form->binFile(), nullptr);
  EXPECT_EQ(form->binFile()->path, selection.BinFileName);
  EXPECT_TRUE(form->upgradeRunning());

  // The engine is connected and waits for the answer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return silent.hasPendingConnections() && !memoLines(*form).isEmpty(); }, 10000))
      << memoLines(*form).join('|').toStdString();
  EXPECT_TRUE(ended.isEmpty());
  EXPECT_TRUE(form->upgradeRunning());
  EXPECT_TRUE(allButtons(*form, false));
  EXPECT_FALSE(memoLines(*form).contains(QStringLiteral("Upgrade failed.")));

  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !ended.isEmpty() && memoLines(*form).contains(QStringLiteral("Upgrade failed.")); }, 20000))
      << memoLines(*form).join('|').toStdString();
  EXPECT_EQ(ended[0][0].toInt(), kExitUnreachable);
  EXPECT_EQ(batch.exitCode(), kExitUnreachable);
  EXPECT_TRUE(memoLines(*form).contains(QStringLiteral("No answer from device on TCP port %1 within 3 s.")
                                            .arg(silent.serverPort())))
      << memoLines(*form).join('|').toStdString();
  EXPECT_EQ(memoLines(*form).last(), "Upgrade failed.");
  EXPECT_FALSE(form->upgradeRunning());
  EXPECT_TRUE(allButtons(*form, true));
  EXPECT_EQ(logText().count(QStringLiteral("Upgrade failed.")), 1);
}

// The window closed while the batch still waits on its device: the run ends there with its
// own result (stopped before anything was written), recorded and never a success.
TEST_F(BatchInWindow, AnInterruptedBatchEndsWithItsOwnResult) {
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  createWindows();
  GlobalSelection selection = batchSelection(QStringLiteral("127.0.0.1"));
  selection.BinFileName = writeFile(filesDir(), QStringLiteral("fw.bin"),
                                    firmwareImage("00 01 00 01", "00 02 00 0F", "00 00 00 00"));
  EngineSettings settings;
  settings.commonPort = silent.serverPort();
  settings.filePort = silent.serverPort();
  BatchRun batch(selection, ScriptOptions{}, withEngine(settings));
  watch(batch);
  QSignalSpy ended(&batch, &BatchRun::ended);
  batch.start();
  ASSERT_TRUE(QTest::qWaitFor([&] { return silent.hasPendingConnections(); }, 10000));
  EXPECT_FALSE(batch.hasEnded());
  batch.interrupt();  // returns once the session's thread is gone
  ASSERT_EQ(ended.size(), 1);
  EXPECT_EQ(batch.exitCode(), kExitInterrupted);
  const QList<QJsonObject> history = readHistory(historyFilePath(), QDateTime());
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(history[0].value(QStringLiteral("result")).toString(), toString(RunResult::Cancelled));
  EXPECT_FALSE(history[0].value(QStringLiteral("written")).toBool());
}

}  // namespace

}  // namespace window_main_test
