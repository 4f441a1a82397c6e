#pragma once

#include "discovery/ScanOrvaneModule.h"
#include "engine/FirmwareFile.h"
#include "runs/RunSettings.h"
#include "runs/UpgradeSession.h"
#include "window/FileGroup.h"
#include "window/Scanudp.h"

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class ORVCOrvaneDevice;
class QAction;
class QGroupBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class TAboutForm;
class TFScanI2C;
class TFleetForm;
class THistoryForm;
class WindowQuestions;

// The window could not create its upgrade engine.
inline constexpr int kExitEngineCreationFailed = 1;

// The program's only permanent window: the chosen target, the chosen files with their
// versions, the status memo, the progress bar and the Start button. It owns the discovery
// engine and the three loaded files; Start runs the upgrade in a session (its engine on a
// thread of its own), whose reports the window shows. A batch run of the command line can
// be shown in it as well (watchBatch).
class TFormMain : public QMainWindow {
  Q_OBJECT

 public:
  // The settings every run of the window starts from: the configuration files' (the
  // fleet view's controls show them), with the waits a test may shorten.
  explicit TFormMain(const RunSettings& settings = RunSettings::builtIn(), QWidget* parent = nullptr);
  ~TFormMain() override;

  // False when the upgrade engine could not be created: the window is unusable and the
  // program ends (the error entry has been written).
  bool engineCreated() const { return engineCreated_; }

  // The dialogs the window opens; they are created after the window. The window takes
  // the records picked in the scan dialogs and shows itself when they hand back.
  void attachWindows(TScanUDPForm* scanUdp, TAboutForm* about, TFScanI2C* scanI2c);

  // An upgrade runs (started here, or the batch run shown here).
  bool upgradeRunning() const { return watched_ && watched_->running(); }
  // Shows the batch run of the command line: its files, its reports, its end; the buttons
  // stay disabled while it runs.
  void watchBatch(UpgradeSession* session);

  ORVCScanOrvaneDevice* discoveryEngine() const { return discovery_.get(); }
  // The discovery engine as the scan dialogs reach it: null once the window has closed.
  DiscoveryAccess discoveryAccess() const {
    return [this] { return discoveryEngine(); };
  }

  // A network device picked in the network scan dialog becomes the target: the global
  // selection, its version row, Start, and the groups it can use.
  void networkDeviceChosen(const ORVCOrvaneDevice& record);
  // An I2C device picked in the I2C scan dialog becomes the target behind the chosen
  // network device.
  void i2cDeviceChosen(const ORVCOrvaneDevice& record);
  // An address typed into the address field (a routed device that no broadcast reaches):
  // the address is asked for the device's identity; a device that answers is chosen as a
  // picked one is, one that does not is still the target (Start pings and connects).
  void addressTyped();

  // The two lines above the memo: the chosen device (name and type) and what Start would
  // do to it with the chosen .bin file ("3.10 → 3.11", "already at 3.11", ...).
  QString deviceLine() const;
  QString planLineText() const;

  // The fleet view and the history window (created when first opened).
  TFleetForm* fleetForm();
  THistoryForm* historyForm();
  void MenuFleetClick();
  void MenuHistoryClick();

  // Visibility groups.
  void showBinGroup(bool visible);
  void showWebGroup(bool visible);
  void showI2CGroups(bool addressVisible, bool bi2Visible);

  // File loaders: true when the file is usable or when none is chosen ("0").
  bool loadBinFile(const QString& path);
  bool loadBi2File(const QString& path);
  bool loadWebFile(const QString& path);
  bool loadSelectedFiles();

  // The loaded files (null when not loaded).
  const FirmwarePtr& binFile() const { return binGroup_->file(); }
  const FirmwarePtr& bi2File() const { return bi2Group_->file(); }
  const FirmwarePtr& webFile() const { return webGroup_->file(); }

  // Asks the operator for one existing file matching the filter (the desktop's dialog,
  // starting in the folder used last); an empty result means cancelled. Tests replace it.
  using FileChooser = std::function<QString(const QString& caption, const QString& filter)>;
  FileChooser OpenDialog;

  // Ends the program with the exit code. The default asks the event loop to end, also
  // when it has not started yet; tests replace it with a recorder.
  using ExitRequest = std::function<void(int exitCode)>;
  ExitRequest requestExit;

  // Event handlers, public so that tests can drive them.
  void BScanClick();
  void BScanI2CBusClick();
  void BOpenFileBinClick();
  void BOpenFileBi2Click();
  void BOpenFileWebClick();
  void BClearBinFileClick();
  void BClearBi2FileClick();
  void BClearWebFileClick();
  void BStartClick();
  void MenuResetARPClick();
  void MenuAboutClick();

  // What a run's reports do to the window (public so that tests can drive them): a
  // progress value, and the end of a run (`own`: started by Start here, whose failure the
  // window logs; a batch run logs its own).
  void showProgress(int value);
  void runEnded(const RunSummary& summary, const UpgradeJob& job, bool own);
  // The session of the last Start (null before the first); for tests that wait for it.
  UpgradeSession* lastSession() const { return session_.get(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void FormCreate();
  void FormShow();
  bool FormCloseQuery();
  void FormClose();
  void setUserButtonsEnabled(bool enabled);
  // The memo's background: the window's normal one, calm green after a success, light
  // red after a failure.
  enum class MemoTone { Normal, Succeeded, Failed };
  void setMemoTone(MemoTone tone);
  MemoTone memoTone_ = MemoTone::Normal;
  void addMemoLine(const QString& line);
  void chooseFile(QString& selection, const QString& caption, const QString& filter);
  // Shows the session's reports; `own`: started by Start here (its failure is logged here).
  void watchSession(UpgradeSession* session, bool own);
  bool releasePolicyAllows(UpgradeJob& job);
  void buildLayout();
  void buildMenu();
  QWidget* buildClientArea();
  QLayout* buildAddressRows(QWidget* client);
  void buildFileGroups(QWidget* client);
  QLayout* buildStatusColumn(QWidget* client);
  void setKeyboardOrder();
  void fitToFont();

  const RunSettings settings_;
  // The files the window and its fleet view load (a chosen file is read again at every
  // choice; the fleet view shares what the main window loaded).
  const std::shared_ptr<FirmwareStore> store_ = std::make_shared<FirmwareStore>();
  bool engineCreated_ = false;
  std::unique_ptr<ORVCScanOrvaneDevice> discovery_;
  // The operator's answers to the running session's questions (a message box here).
  std::shared_ptr<WindowQuestions> questions_;
  // The upgrade started by Start (the last one, until the next Start).
  std::unique_ptr<UpgradeSession> session_;
  // The session whose reports the window shows; null once it is gone (a batch run's
  // session belongs to the run, which may end before the window does).
  QPointer<UpgradeSession> watched_;
  // What the scan dialog said of the chosen device, for the run's record.
  QString chosenIp_, chosenName_, chosenMac_;
  // What it said of its type and versions, for the plan line; empty when not told.
  QString chosenTypeText_;
  std::optional<quint32> chosenType_, chosenFirmware_, chosenHardware_;
  void showPlan();
  // Checks and loads one file into its group; a refusal is logged under the group's loader.
  bool loadFile(FileGroup& group, const QString& path);
  // Clears one group: its selected name becomes "0", its content and labels go.
  void clearFile(FileGroup& group, QString& selection);

  // The three file groups with their loaded contents (BinFileData, WebFileData,
  // Bi2FileData).
  std::unique_ptr<FileGroup> binGroup_;
  std::unique_ptr<FileGroup> webGroup_;
  std::unique_ptr<FileGroup> bi2Group_;

  // Not owned; they may go before this window does.
  QPointer<TScanUDPForm> scanUdpForm_;
  QPointer<TAboutForm> aboutForm_;
  QPointer<TFScanI2C> scanI2cForm_;

  bool shownOnce_ = false;
  bool closed_ = false;
  // Holds the progress bar's paints back to the display's pace (showProgress).
  static constexpr int kProgressPaintMs = 40;
  QTimer progressPaint_;

  QLabel* LabelIP = nullptr;
  QLineEdit* EIPAdress = nullptr;
  QPushButton* BScan = nullptr;
  QLabel* LI2CAddress = nullptr;
  QLineEdit* EI2CAddress = nullptr;
  QPushButton* BScanI2CBus = nullptr;
  QGroupBox* GBLoadFiles = nullptr;
  QPlainTextEdit* MBootLoaderState = nullptr;
  QProgressBar* PBLoadingFiles = nullptr;
  QPushButton* BStart = nullptr;
  QAction* MenuResetARP = nullptr;
  QAction* MenuAbout = nullptr;
  QAction* MenuFleet = nullptr;
  QAction* MenuHistory = nullptr;
  QLabel* LDevice = nullptr;
  QLabel* LPlan = nullptr;
  std::unique_ptr<TFleetForm> fleetForm_;
  std::unique_ptr<THistoryForm> historyForm_;
};
