#include "window/Mainform.h"

#include "window/About.h"
#include "window/Controls.h"
#include "window/FileDialogs.h"
#include "window/FleetView.h"
#include "window/HistoryView.h"
#include "runs/FleetPlan.h"
#include "runs/ExitCodes.h"
#include "runs/FirmwareStore.h"
#include "runs/ReleaseVerification.h"
#include "runs/GlobalSelection.h"
#include "window/Scani2c.h"
#include "window/Scanudp.h"
#include "common/Globalfunctions.h"
#include "common/UiHooks.h"
#include "common/Utilsfunctions.h"
#include "engine/FirmwareFile.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QHostAddress>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMutex>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QWaitCondition>
#include <atomic>
#include <cstdio>

namespace {

const QString kSource = QStringLiteral("Mainform");

// The three file groups, from the top of the "Selected files" box down. Fields: kind,
// tag, extension, version tag, clear empties the new version, top, loader, summary.
const FileGroupDesign kBinGroup{orvane::FirmwareKind::Bin, "Bin", "bin", "", true, 20, "TFormMain::loadBinFile",
                                "Bin file not valid."};
const FileGroupDesign kWebGroup{orvane::FirmwareKind::Web, "Web", "web", nullptr, false, 92,
                                "TFormMain::loadWebFile", "Web file not valid."};
// Clearing the .bi2 file leaves its new-version row as it is.
const FileGroupDesign kBi2Group{orvane::FirmwareKind::Bi2, "Bi2", "bi2", "I2C", false, 156,
                                "TFormMain::loadBi2File", "Bi2 file not valid."};

void writeError(int line, const char* function, const QString& text) {
  writeLogEntry(kSource, line, QString::fromLatin1(function), UseConfiguredOutputs, LogLevelError, text);
}

}  // namespace

// The window's answers to a session's questions: a message box on the window's thread,
// while the session's thread waits for the answer. A window that closes meanwhile
// answers No, so that neither side waits for the other.
class WindowQuestions : public OperatorQuestions {
 public:
  explicit WindowQuestions(QObject* window) : window_(window) {}

  bool confirmDowngrade(const QString& text) override {
    auto answer = std::make_shared<Answer>();
    QMetaObject::invokeMethod(
        window_,
        [answer, text] {
          const bool yes = orvane::ui::askYesNo(QStringLiteral("Warning"), text);
          QMutexLocker lock(&answer->mutex);
          answer->given = true;
          answer->yes = yes;
          answer->done.wakeAll();
        },
        Qt::QueuedConnection);
    QMutexLocker lock(&answer->mutex);
    while (!answer->given && !abandoned_.load()) answer->done.wait(&answer->mutex, 100);
    return answer->given && answer->yes;
  }
  // The window goes: a question still open is answered No.
  void abandon() { abandoned_.store(true); }

 private:
  struct Answer {
    QMutex mutex;
    QWaitCondition done;
    bool given = false;
    bool yes = false;
  };
  QObject* window_;
  std::atomic<bool> abandoned_{false};
};

TFormMain::TFormMain(EngineSettings engineSettings, DiscoverySettings discoverySettings, QWidget* parent)
    : QMainWindow(parent), engineSettings_(engineSettings), discoverySettings_(discoverySettings) {
  OpenDialog = [this](const QString& caption, const QString& filter) {
    return filedialogs::openFile(this, caption, filter);
  };
  // Queued, so that an exit requested before the event loop runs still ends the loop
  // once it starts.
  requestExit = [](int exitCode) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
  };

  buildLayout();

  engineCreated_ = UpgradeSession::engineAvailable();
  if (!engineCreated_) {
    writeError(__LINE__, "TFormMain::TFormMain", QStringLiteral("Failed to create ORVCRoVivazava object ! Exiting."));
    return;
  }
  discovery_ = std::make_unique<ORVCScanOrvaneDevice>(kDiscoveryReplyWaitMs, discoverySettings);
  questions_ = std::make_shared<WindowQuestions>(this);
  FormCreate();
}

TFormMain::~TFormMain() { FormClose(); }

TFleetForm* TFormMain::fleetForm() {
  if (!fleetForm_) fleetForm_ = std::make_unique<TFleetForm>(engineSettings_, discoverySettings_);
  return fleetForm_.get();
}

THistoryForm* TFormMain::historyForm() {
  if (!historyForm_) historyForm_ = std::make_unique<THistoryForm>();
  return historyForm_.get();
}

void TFormMain::MenuFleetClick() {
  if (closed_ || !engineCreated_) return;
  TFleetForm* fleet = fleetForm();
  // The files chosen here are the fleet's first files.
  if (!fleet->running() && !fleet->binFile() && binFile()) fleet->loadBinFile(binFile()->path);
  if (!fleet->running() && webFile()) fleet->loadWebFile(webFile()->path);
  fleet->show();
  fleet->raise();
  fleet->activateWindow();
}

void TFormMain::MenuHistoryClick() {
  if (closed_) return;
  THistoryForm* history = historyForm();
  history->reload();
  history->show();
  history->raise();
  history->activateWindow();
}

void TFormMain::attachWindows(TScanUDPForm* scanUdp, TAboutForm* about, TFScanI2C* scanI2c) {
  scanUdpForm_ = scanUdp;
  aboutForm_ = about;
  scanI2cForm_ = scanI2c;
  if (scanUdp) {
    connect(scanUdp, &DeviceListDialog::deviceChosen, this, &TFormMain::networkDeviceChosen);
    connect(scanUdp, &DeviceListDialog::handedBack, this, &QWidget::show);
  }
  if (scanI2c) {
    connect(scanI2c, &DeviceListDialog::deviceChosen, this, &TFormMain::i2cDeviceChosen);
    connect(scanI2c, &DeviceListDialog::handedBack, this, &QWidget::show);
  }
}

// ---------------------------------------------------------------------------------
// Layout: client area 638 x 311; address rows at the top left, the file groups below
// them, the memo, the progress bar and Start at the right.

void TFormMain::buildLayout() {
  setObjectName(QStringLiteral("FormMain"));
  setWindowTitle(QStringLiteral("Orvane's products Firmware Upgrader"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  buildMenu();
  QWidget* client = buildClientArea();
  buildAddressRows(client);
  buildFileGroups(client);
  buildStatusColumn(client);
}

void TFormMain::buildMenu() {
  auto* menu = menuBar();
  menu->setObjectName(QStringLiteral("MainMenu"));
  QMenu* connection = menu->addMenu(QStringLiteral("Connection"));
  MenuResetARP = connection->addAction(QStringLiteral("Reset ARP"));
  MenuResetARP->setObjectName(QStringLiteral("MenuResetARP"));
  QMenu* fleet = menu->addMenu(QStringLiteral("&Fleet"));
  MenuFleet = fleet->addAction(QStringLiteral("&Fleet view..."));
  MenuFleet->setObjectName(QStringLiteral("MenuFleet"));
  MenuFleet->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
  MenuHistory = fleet->addAction(QStringLiteral("&History..."));
  MenuHistory->setObjectName(QStringLiteral("MenuHistory"));
  MenuHistory->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
  connect(MenuFleet, &QAction::triggered, this, [this] { MenuFleetClick(); });
  connect(MenuHistory, &QAction::triggered, this, [this] { MenuHistoryClick(); });
  MenuAbout = menu->addAction(QStringLiteral("About"));
  MenuAbout->setObjectName(QStringLiteral("MenuAbout"));
  connect(MenuResetARP, &QAction::triggered, this, [this] { MenuResetARPClick(); });
  connect(MenuAbout, &QAction::triggered, this, [this] { MenuAboutClick(); });
}

QWidget* TFormMain::buildClientArea() {
  auto* client = new QWidget(this);
  client->setObjectName(QStringLiteral("ClientArea"));
  client->setFixedSize(638, 311);
  QFont font = client->font();
  font.setPointSize(8);
  client->setFont(font);
  setCentralWidget(client);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  return client;
}

void TFormMain::buildAddressRows(QWidget* client) {
  auto readOnlyEdit = [client](const char* name, const QString& text, QRect geometry) {
    auto* e = controls::placed(new QLineEdit(text, client), QString::fromLatin1(name), geometry);
    e->setReadOnly(true);
    return e;
  };
  LabelIP = controls::placed(new QLabel(QStringLiteral("IP address:"), client), QStringLiteral("LabelIP"),
                             {8, 11, 76, 18});
  EIPAdress = controls::placed(new QLineEdit(QStringLiteral("192.168.16.100"), client), QStringLiteral("EIPAdress"),
                               {86, 8, 124, 23});
  EIPAdress->setAccessibleName(QStringLiteral("Device IP address"));
  connect(EIPAdress, &QLineEdit::editingFinished, this, [this] { addressTyped(); });
  BScan = controls::button(client, QStringLiteral("BScan"), QStringLiteral("Scan..."), {218, 7, 128, 25});
  connect(BScan, &QPushButton::clicked, this, [this] { BScanClick(); });
  LI2CAddress = controls::placed(new QLabel(QStringLiteral("I2C address:"), client), QStringLiteral("LI2CAddress"),
                                 {8, 39, 76, 18});
  EI2CAddress = readOnlyEdit("EI2CAddress", QString(), {86, 36, 124, 23});
  BScanI2CBus = controls::button(client, QStringLiteral("BScanI2CBus"), QStringLiteral("Scan I2C devices..."),
                                 {218, 35, 128, 25});
  connect(BScanI2CBus, &QPushButton::clicked, this, [this] { BScanI2CBusClick(); });
  BScanI2CBus->setEnabled(false);
}

void TFormMain::buildFileGroups(QWidget* client) {
  GBLoadFiles = controls::placed(new QGroupBox(QStringLiteral("Selected files"), client),
                                 QStringLiteral("GBLoadFiles"), {8, 66, 434, 238});
  binGroup_ = std::make_unique<FileGroup>(GBLoadFiles, kBinGroup);
  webGroup_ = std::make_unique<FileGroup>(GBLoadFiles, kWebGroup);
  bi2Group_ = std::make_unique<FileGroup>(GBLoadFiles, kBi2Group);
  auto wire = [this](FileGroup& group, void (TFormMain::*open)(), void (TFormMain::*clear)()) {
    connect(group.openButton(), &QPushButton::clicked, this, [this, open] { (this->*open)(); });
    connect(group.clearButton(), &QPushButton::clicked, this, [this, clear] { (this->*clear)(); });
  };
  wire(*binGroup_, &TFormMain::BOpenFileBinClick, &TFormMain::BClearBinFileClick);
  wire(*webGroup_, &TFormMain::BOpenFileWebClick, &TFormMain::BClearWebFileClick);
  wire(*bi2Group_, &TFormMain::BOpenFileBi2Click, &TFormMain::BClearBi2FileClick);
}

void TFormMain::buildStatusColumn(QWidget* client) {
  LDevice = controls::placed(new QLabel(client), QStringLiteral("LDevice"), {450, 4, 180, 16});
  LPlan = controls::placed(new QLabel(client), QStringLiteral("LPlan"), {450, 20, 180, 30});
  LPlan->setWordWrap(true);
  LPlan->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QFont planFont = LPlan->font();
  planFont.setBold(true);
  LPlan->setFont(planFont);
  MBootLoaderState = controls::placed(new QPlainTextEdit(client), QStringLiteral("MBootLoaderState"),
                                      {450, 52, 180, 170});
  MBootLoaderState->setReadOnly(true);
  MBootLoaderState->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MBootLoaderState->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  MBootLoaderState->setAutoFillBackground(true);

  PBLoadingFiles = controls::placed(new QProgressBar(client), QStringLiteral("PBLoadingFiles"), {450, 228, 180, 18});
  PBLoadingFiles->setRange(0, 100);
  PBLoadingFiles->setValue(0);
  PBLoadingFiles->setTextVisible(false);
  progressPaint_.setSingleShot(true);
  progressPaint_.setInterval(kProgressPaintMs);
  connect(&progressPaint_, &QTimer::timeout, this, [this] { PBLoadingFiles->setUpdatesEnabled(true); });

  BStart = controls::button(client, QStringLiteral("BStart"), QStringLiteral("Start"), {450, 252, 180, 51});
  connect(BStart, &QPushButton::clicked, this, [this] { BStartClick(); });
  QFont startFont = BStart->font();
  startFont.setPointSize(14);
  startFont.setBold(true);
  BStart->setFont(startFont);
}

// ---------------------------------------------------------------------------------
// Visibility groups

void TFormMain::showBinGroup(bool visible) { binGroup_->setVisible(visible); }

void TFormMain::showWebGroup(bool visible) { webGroup_->setVisible(visible); }

void TFormMain::showI2CGroups(bool addressVisible, bool bi2Visible) {
  for (QWidget* w : std::initializer_list<QWidget*>{BScanI2CBus, EI2CAddress, LI2CAddress})
    w->setVisible(addressVisible);
  bi2Group_->setVisible(bi2Visible);
}

void TFormMain::setUserButtonsEnabled(bool enabled) {
  for (QPushButton* b : {BStart, BScan, BScanI2CBus, binGroup_->openButton(), bi2Group_->openButton(),
                         webGroup_->openButton(), binGroup_->clearButton(), bi2Group_->clearButton(),
                         webGroup_->clearButton()})
    b->setEnabled(enabled);
  // While a run goes, its target stays as it is.
  EIPAdress->setReadOnly(!enabled);
  MenuFleet->setEnabled(enabled);
}

// ---------------------------------------------------------------------------------
// The targets picked in the scan dialogs

void TFormMain::networkDeviceChosen(const ORVCOrvaneDevice& record) {
  GlobalSelection& selection = globalSelection();
  selection.IPAddress = record.ipAddressText;
  selection.I2CAddress = QStringLiteral("-1");
  chosenIp_ = record.ipAddressText;
  chosenName_ = record.nameRead ? record.deviceName : QString();
  chosenMac_ = record.macAddressText;
  chosenTypeText_ = record.typeRead ? record.typeText : QString();
  chosenType_ = record.typeNumber();
  chosenFirmware_ = record.fwVersionNumber();
  chosenHardware_ = record.hwVersionNumber();
  // The colour of the last run's end belongs to the device it ran on.
  setMemoTone(MemoTone::Normal);
  binGroup_->showDeviceVersion(record.versionPairText());
  BStart->setEnabled(true);
  showBinGroup(true);
  showWebGroup(true);
  // Only gateways can have I2C devices behind them.
  showI2CGroups(record.isGateway(), false);
  EIPAdress->setText(record.ipAddressText);
  showPlan();
}

void TFormMain::addressTyped() {
  if (closed_ || !engineCreated_ || EIPAdress->isReadOnly()) return;
  const QString typed = EIPAdress->text().trimmed();
  GlobalSelection& selection = globalSelection();
  if (typed == selection.IPAddress || typed.isEmpty()) return;
  if (!isValidIpText(typed) || QHostAddress(typed).protocol() != QAbstractSocket::IPv4Protocol) {
    LDevice->clear();
    LPlan->setText(QStringLiteral("not an IPv4 address: ") + typed);
    return;
  }
  LDevice->setText(QStringLiteral("Asking ") + typed + QStringLiteral("..."));
  LPlan->clear();
  LDevice->repaint();
  // An engine of its own: the records of the scan dialog's list stay valid.
  ORVCScanOrvaneDevice probe(kDiscoveryReplyWaitMs, discoverySettings_);
  probe.scanAddresses({QHostAddress(typed).toIPv4Address()});
  for (const auto& record : probe.networkDevices())
    if (record->ipAddressText == typed) {
      networkDeviceChosen(*record);
      FormShow();
      return;
    }
  // No answer to the discovery request: still the target (a firewall may let only the
  // upgrade ports through); its type and versions are read when Start runs.
  selection.IPAddress = typed;
  selection.I2CAddress = QStringLiteral("-1");
  chosenIp_ = typed;
  chosenName_.clear();
  chosenMac_.clear();
  chosenTypeText_.clear();
  chosenType_.reset();
  chosenFirmware_.reset();
  chosenHardware_.reset();
  setMemoTone(MemoTone::Normal);
  binGroup_->showDeviceVersion(QStringLiteral("--.-- / --.--"));
  BStart->setEnabled(true);
  showBinGroup(true);
  showWebGroup(true);
  showI2CGroups(true, false);
  FormShow();
  showPlan();
}

QString TFormMain::deviceLine() const {
  if (chosenIp_.isEmpty() || globalSelection().IPAddress != chosenIp_) return QString();
  if (!chosenType_) return QStringLiteral("no answer to the discovery request");
  const QString type = QStringLiteral("type ") + orvane::proto::versionText(qint32(*chosenType_));
  return chosenName_.trimmed().isEmpty() ? type : printableText(chosenName_.trimmed()) + QStringLiteral(", ") + type;
}

QString TFormMain::planLineText() const {
  if (chosenIp_.isEmpty() || globalSelection().IPAddress != chosenIp_ || !binFile()) return QString();
  if (!chosenType_) return QStringLiteral("versions are read at Start");
  return planLine(scannedPlan(chosenType_, chosenFirmware_, chosenHardware_, binFile()->firmware.identification));
}

void TFormMain::showPlan() {
  LDevice->setText(deviceLine());
  LDevice->setToolTip(LDevice->text());
  LPlan->setText(planLineText());
  LPlan->setToolTip(LPlan->text());
}

void TFormMain::i2cDeviceChosen(const ORVCOrvaneDevice& record) {
  showI2CGroups(true, true);
  globalSelection().I2CAddress = QString::number(record.i2cAddress);
  bi2Group_->showDeviceVersion(record.versionPairText());
}

// ---------------------------------------------------------------------------------
// Window events

void TFormMain::FormCreate() {
  showBinGroup(false);
  showWebGroup(false);
  showI2CGroups(false, false);
}

void TFormMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Restoring a minimised window is not a new showing.
  if (event->spontaneous()) return;
  if (!shownOnce_) {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      move(frame.topLeft());
    }
  }
  FormShow();
}

void TFormMain::FormShow() {
  const GlobalSelection& selection = globalSelection();
  if (selection.IPAddress != QLatin1String("0")) {
    EIPAdress->setText(selection.IPAddress);
    BScanI2CBus->setEnabled(true);
    EI2CAddress->setText(selection.I2CAddress == QLatin1String("-1") ? QString() : selection.I2CAddress);
  } else {
    EIPAdress->clear();
    EI2CAddress->clear();
    BStart->setEnabled(false);
    BScanI2CBus->setEnabled(false);
  }
  shownOnce_ = true;
  EI2CAddress->setReadOnly(true);
}

void TFormMain::closeEvent(QCloseEvent* event) {
  if (!FormCloseQuery()) {
    event->ignore();
    return;
  }
  event->accept();
  FormClose();
  requestExit(0);
}

bool TFormMain::FormCloseQuery() {
  if (!upgradeRunning()) return true;
  return orvane::ui::askYesNo(
      QStringLiteral("Close application"),
      QStringLiteral("The Firmware update process is not finished,\nAre you sur you want to close application ?"));
}

void TFormMain::FormClose() {
  if (closed_) return;
  closed_ = true;
  // The dialogs hold references to the discovery engine's records: put them away first.
  for (QWidget* w : {static_cast<QWidget*>(scanUdpForm_.data()), static_cast<QWidget*>(aboutForm_.data()),
                     static_cast<QWidget*>(scanI2cForm_.data())})
    if (w) w->hide();
  if (scanUdpForm_) scanUdpForm_->clearList();
  if (scanI2cForm_) scanI2cForm_->clearList();
  // A run still going ends with its session (the operator agreed to close); a question
  // it asks meanwhile is answered No.
  if (questions_) questions_->abandon();
  watched_ = nullptr;
  session_.reset();
  fleetForm_.reset();
  historyForm_.reset();
  for (FileGroup* group : {binGroup_.get(), bi2Group_.get(), webGroup_.get()}) group->forgetContent();
  discovery_.reset();
}

// ---------------------------------------------------------------------------------
// Buttons and menu

void TFormMain::BScanClick() {
  if (!scanUdpForm_ || closed_) return;
  scanUdpForm_->show();
  hide();
}

void TFormMain::BScanI2CBusClick() {
  const QString& ip = globalSelection().IPAddress;
  if (ip == QLatin1String("0") || !scanI2cForm_ || closed_) return;
  scanI2cForm_->ScanAddress = ip;
  scanI2cForm_->show();
  hide();
}

void TFormMain::chooseFile(QString& selection, const QString& caption, const QString& filter) {
  const QString chosen = OpenDialog ? OpenDialog(caption, filter) : QString();
  if (!chosen.isEmpty()) selection = chosen;
  // Confirmed or cancelled: every chosen file is read again from disk.
  loadSelectedFiles();
}

void TFormMain::BOpenFileBinClick() {
  chooseFile(globalSelection().BinFileName, QStringLiteral("Open"), QStringLiteral("Bin files (*.bin)"));
}

void TFormMain::BOpenFileBi2Click() {
  chooseFile(globalSelection().Bi2FileName, QStringLiteral("Open"),
             QStringLiteral("I2C devices bin files (*.bi2)"));
}

void TFormMain::BOpenFileWebClick() {
  chooseFile(globalSelection().WebFileName, QStringLiteral("Open"), QStringLiteral("Web files (*.web)"));
}

void TFormMain::clearFile(FileGroup& group, QString& selection) {
  selection = QStringLiteral("0");
  group.forgetContent();
  group.showNoFile();
}

void TFormMain::BClearBinFileClick() {
  clearFile(*binGroup_, globalSelection().BinFileName);
  showPlan();
}

void TFormMain::BClearBi2FileClick() { clearFile(*bi2Group_, globalSelection().Bi2FileName); }

void TFormMain::BClearWebFileClick() { clearFile(*webGroup_, globalSelection().WebFileName); }

void TFormMain::BStartClick() {
  MBootLoaderState->clear();
  PBLoadingFiles->setValue(0);
  setUserButtonsEnabled(false);
  addMemoLine(QStringLiteral("Start upgrade."));
  setMemoTone(MemoTone::Normal);
  if (!engineCreated_ || closed_) return;
  const GlobalSelection& selection = globalSelection();
  UpgradeJob job;
  job.mode = RunMode::Upgrade;
  job.ip = selection.IPAddress;
  job.i2cAddress = i2cAddressNumber(selection.I2CAddress);
  job.bin = binFile();
  job.bi2 = bi2File();
  job.web = webFile();
  if (selection.IPAddress == chosenIp_) {
    job.name = chosenName_;
    job.mac = chosenMac_;
  }
  if (!releasePolicyAllows(job)) return;
  watched_ = nullptr;
  session_ = std::make_unique<UpgradeSession>(job, engineSettings_, discoverySettings_, questions_);
  watchSession(session_.get(), true);
  session_->start();
}

// Puts each file's release checks into the job. Under --require-signature a file that is
// not signed refuses Start before anything is sent: the memo names the file, the check
// that failed and the key id, and the buttons come back.
bool TFormMain::releasePolicyAllows(UpgradeJob& job) {
  for (FileGroup* group : {binGroup_.get(), webGroup_.get(), bi2Group_.get()}) {
    if (!group->file() || !group->signature()) continue;
    const FileSignature& signature = *group->signature();
    job.setSignature(group->design().kind, signature);
    if (!refusedByPolicy(signature, releasePolicy())) continue;
    const QString line = signatureLine(group->file()->path, signature, releasePolicy());
    writeError(__LINE__, "TFormMain::BStartClick", line);
    addMemoLine(line);
    addMemoLine(QStringLiteral("Upgrade refused: only signed files may be flashed."));
    setMemoTone(MemoTone::Failed);
    setUserButtonsEnabled(true);
    return false;
  }
  return true;
}

void TFormMain::watchBatch(UpgradeSession* session) {
  setUserButtonsEnabled(false);
  const UpgradeJob& job = session->job();
  for (auto [group, file] : {std::pair{binGroup_.get(), job.bin}, std::pair{bi2Group_.get(), job.bi2},
                             std::pair{webGroup_.get(), job.web}}) {
    if (!file) continue;
    group->showFile(file->firmware);
    group->setFile(file);
  }
  for (auto [group, signature] : {std::pair{binGroup_.get(), job.binSignature}, std::pair{bi2Group_.get(), job.bi2Signature},
                                  std::pair{webGroup_.get(), job.webSignature}})
    if (signature) group->showSignature(*signature);
  watchSession(session, false);
}

void TFormMain::watchSession(UpgradeSession* session, bool own) {
  watched_ = session;
  // Queued from the session's thread; a report of a session the window no longer shows
  // (it closed, or a later Start replaced it) is dropped. A report still queued when its
  // session went is recognised by the guard, even when a later session took its address.
  const QPointer<UpgradeSession> from(session);
  auto shown = [this, from] { return from && watched_.data() == from.data(); };
  connect(session, &UpgradeSession::message, this, [this, shown](const QString& text) {
    if (shown()) addMemoLine(text);
  });
  connect(session, &UpgradeSession::progress, this, [this, shown](int percent) {
    if (shown()) showProgress(percent);
  });
  connect(session, &UpgradeSession::finished, this, [this, shown, from, own](const RunSummary& summary) {
    if (shown()) runEnded(summary, from->job(), own);
  });
}

void TFormMain::MenuResetARPClick() { resetArpEntry(globalSelection().IPAddress); }

void TFormMain::MenuAboutClick() {
  if (!aboutForm_) return;
  aboutForm_->show();
  aboutForm_->raise();
  aboutForm_->activateWindow();
}

// ---------------------------------------------------------------------------------
// Loaders

bool TFormMain::loadFile(FileGroup& group, const QString& path) {
  if (path == QLatin1String("0")) return true;
  const FirmwareLoadResult loaded = FirmwareStore::shared().load(path, group.design().kind);
  if (!loaded) {
    writeError(__LINE__, group.design().loaderName, loaded.refusal.text);
    // A refused file leaves no content behind that a later Start could upload, nor
    // labels that would name an earlier file: the group shows no file, as its clear
    // button would.
    group.forgetContent();
    group.showNoFile();
    return false;
  }
  group.showFile(loaded.file->firmware);
  group.setFile(loaded.file);
  // The release checks run at every choice: a manifest or key changed meanwhile counts.
  group.showSignature(ReleaseVerifier().check(*loaded.file));
  return true;
}

bool TFormMain::loadBinFile(const QString& path) { return loadFile(*binGroup_, path); }

bool TFormMain::loadBi2File(const QString& path) { return loadFile(*bi2Group_, path); }

bool TFormMain::loadWebFile(const QString& path) { return loadFile(*webGroup_, path); }

bool TFormMain::loadSelectedFiles() {
  for (FileGroup* group : {binGroup_.get(), bi2Group_.get(), webGroup_.get()}) group->forgetContent();
  const GlobalSelection& selection = globalSelection();
  // After the loader's own entry, a summary entry names the kind that stopped the load.
  auto refused = [](const FileGroup& group) {
    writeError(__LINE__, "TFormMain::loadSelectedFiles", QString::fromLatin1(group.design().notValidText));
    return false;
  };
  if (!loadBinFile(selection.BinFileName)) {
    showPlan();
    return refused(*binGroup_);
  }
  if (!loadBi2File(selection.Bi2FileName)) return refused(*bi2Group_);
  if (!loadWebFile(selection.WebFileName)) return refused(*webGroup_);
  showPlan();
  return true;
}

// ---------------------------------------------------------------------------------
// Reports of the run

void TFormMain::addMemoLine(const QString& line) { MBootLoaderState->appendPlainText(line); }

void TFormMain::setMemoTone(MemoTone tone) {
  QColor colour = QApplication::palette(MBootLoaderState).color(QPalette::Base);
  if (tone == MemoTone::Succeeded) colour = QColor(170, 230, 170);
  if (tone == MemoTone::Failed) colour = QColor(255, 80, 80);
  QPalette palette = MBootLoaderState->palette();
  palette.setColor(QPalette::Base, colour);
  MBootLoaderState->setPalette(palette);
}

// The bar takes the value at once and shows it at most every kProgressPaintMs. QProgressBar
// repaints itself on the spot for every step it can show: during a transfer that is a
// paint of the window between two exchanges with the device, a hundred times a second.
// Values set meanwhile (also by setValue) wait for the paint the timer lets through.
void TFormMain::showProgress(int value) {
  if (PBLoadingFiles->value() == value) return;
  PBLoadingFiles->setUpdatesEnabled(false);
  PBLoadingFiles->setValue(value);
  if (!progressPaint_.isActive()) progressPaint_.start();   // then updates on: one paint
}

void TFormMain::runEnded(const RunSummary& summary, const UpgradeJob& job, bool own) {
  if (succeeded(summary.result)) {
    addMemoLine(QStringLiteral("Upgrade finished successfully."));
    setMemoTone(MemoTone::Succeeded);
    if (job.bin) binGroup_->showDeviceVersion(upgradedVersionText(summary.network.to, summary.network.hardware));
    if (job.bi2) bi2Group_->showDeviceVersion(upgradedVersionText(summary.i2c.to, summary.i2c.hardware));
  } else {
    addMemoLine(QStringLiteral("Upgrade failed."));
    setMemoTone(MemoTone::Failed);
    // A batch run's failure is logged by the run itself.
    if (own) writeError(__LINE__, "TFormMain::onUpgradeStatus", QStringLiteral("Upgrade failed."));
  }
  setUserButtonsEnabled(true);
  PBLoadingFiles->setValue(0);
}
