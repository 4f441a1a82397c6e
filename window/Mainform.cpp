#include "window/Mainform.h"

#include "window/About.h"
#include "window/Controls.h"
#include "window/ElidedLabel.h"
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
#include <QGridLayout>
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
#include <QVBoxLayout>
#include <QWaitCondition>
#include <atomic>
#include <cstdio>

namespace {

const QString kSource = QStringLiteral("Mainform");

// The three file groups, from the top of the "Selected files" box down. Fields: kind,
// tag, extension, version tag, clear empties the new version, loader, summary.
const FileGroupDesign kBinGroup{orvane::FirmwareKind::Bin, "Bin", "bin", "", true, "TFormMain::loadBinFile",
                                "Bin file not valid."};
const FileGroupDesign kWebGroup{orvane::FirmwareKind::Web, "Web", "web", nullptr, false, "TFormMain::loadWebFile",
                                "Web file not valid."};
// Clearing the .bi2 file leaves its new-version row as it is.
const FileGroupDesign kBi2Group{orvane::FirmwareKind::Bi2, "Bi2", "bi2", "I2C", false, "TFormMain::loadBi2File",
                                "Bi2 file not valid."};

// The client area's size at the desktop's usual font; a larger font makes it larger.
constexpr QSize kClientSize(638, 311);

using controls::keepingRoom;

// Names a control, which keeps its room when hidden (the visibility groups).
template <class Widget>
Widget* named(Widget* widget, const char* name) {
  widget->setObjectName(QString::fromLatin1(name));
  return keepingRoom(widget);
}

// The client area: it opens at the design's size, grown as much as the font is larger
// than the desktop's usual one, and never smaller than its contents need.
class ClientArea : public QWidget {
 public:
  using QWidget::QWidget;
  QSize sizeHint() const override {
    return controls::grown(kClientSize, controls::fontGrowth(font())).expandedTo(minimumSizeHint());
  }
};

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

TFormMain::TFormMain(const RunSettings& settings, QWidget* parent) : QMainWindow(parent), settings_(settings) {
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
  discovery_ = std::make_unique<ORVCScanOrvaneDevice>(settings_.discoveryReplyWaitMs, settings_.discovery);
  questions_ = std::make_shared<WindowQuestions>(this);
  FormCreate();
}

TFormMain::~TFormMain() { FormClose(); }

TFleetForm* TFormMain::fleetForm() {
  if (!fleetForm_) fleetForm_ = std::make_unique<TFleetForm>(settings_, store_);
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
// Layout: client area 638 x 311 at the desktop's usual font; address rows at the top
// left, the file groups below them, the memo, the progress bar and Start at the right.
// Every size follows the desktop's font: a larger font makes the window larger, and room
// the user gives the window goes to the memo and to the file names.

void TFormMain::buildLayout() {
  setObjectName(QStringLiteral("FormMain"));
  setWindowTitle(QStringLiteral("Orvane's products Firmware Upgrader"));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint);
  buildMenu();
  QWidget* client = buildClientArea();
  auto* grid = new QGridLayout(client);
  grid->setContentsMargins(8, 8, 8, 8);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(6);
  grid->addLayout(buildAddressRows(client), 0, 0);
  buildFileGroups(client);
  grid->addWidget(GBLoadFiles, 1, 0);
  grid->addLayout(buildStatusColumn(client), 0, 1, 2, 1);
  // The left column and the right one share extra width as the design shares 638.
  grid->setColumnStretch(0, 434);
  grid->setColumnStretch(1, 180);
  grid->setRowStretch(1, 1);
  setKeyboardOrder();
  fitToFont();
  // Opens at the design size, or larger when the contents need more.
  resize(sizeHint());
  layout()->activate();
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
  MenuAbout->setShortcut(QKeySequence(Qt::Key_F1));
  connect(MenuResetARP, &QAction::triggered, this, [this] { MenuResetARPClick(); });
  connect(MenuAbout, &QAction::triggered, this, [this] { MenuAboutClick(); });
  // F10 opens the menu bar at its first menu, as on the Linux desktops; the arrows and
  // Enter go on from there.
  auto* openMenu = new QAction(this);
  openMenu->setObjectName(QStringLiteral("MenuOpen"));
  openMenu->setShortcut(QKeySequence(Qt::Key_F10));
  openMenu->setShortcutContext(Qt::WindowShortcut);
  addAction(openMenu);
  connect(openMenu, &QAction::triggered, this, [menu] {
    menu->setFocus(Qt::ShortcutFocusReason);
    if (!menu->actions().isEmpty()) menu->setActiveAction(menu->actions().constFirst());
  });
}

QWidget* TFormMain::buildClientArea() {
  auto* client = new ClientArea(this);
  client->setObjectName(QStringLiteral("ClientArea"));
  setCentralWidget(client);
  return client;
}

QLayout* TFormMain::buildAddressRows(QWidget* client) {
  LabelIP = named(new QLabel(QStringLiteral("IP address:"), client), "LabelIP");
  EIPAdress = named(new QLineEdit(QStringLiteral("192.168.16.100"), client), "EIPAdress");
  EIPAdress->setAccessibleName(QStringLiteral("Device IP address"));
  connect(EIPAdress, &QLineEdit::editingFinished, this, [this] { addressTyped(); });
  BScan = keepingRoom(controls::button(client, QStringLiteral("BScan"), QStringLiteral("Scan...")));
  BScan->setAccessibleName(QStringLiteral("Scan the network for devices"));
  connect(BScan, &QPushButton::clicked, this, [this] { BScanClick(); });
  LI2CAddress = named(new QLabel(QStringLiteral("I2C address:"), client), "LI2CAddress");
  EI2CAddress = named(new QLineEdit(client), "EI2CAddress");
  EI2CAddress->setReadOnly(true);
  EI2CAddress->setAccessibleName(QStringLiteral("Device I2C address"));
  BScanI2CBus = keepingRoom(
      controls::button(client, QStringLiteral("BScanI2CBus"), QStringLiteral("Scan I2C devices...")));
  BScanI2CBus->setAccessibleName(QStringLiteral("Scan the I2C bus of the device"));
  connect(BScanI2CBus, &QPushButton::clicked, this, [this] { BScanI2CBusClick(); });
  BScanI2CBus->setEnabled(false);
  LabelIP->setBuddy(EIPAdress);
  LI2CAddress->setBuddy(EI2CAddress);

  for (QLineEdit* edit : {EIPAdress, EI2CAddress}) {
    edit->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    keepingRoom(edit);
  }

  auto* rows = new QGridLayout;
  rows->setHorizontalSpacing(6);
  rows->setVerticalSpacing(4);
  rows->addWidget(LabelIP, 0, 0);
  rows->addWidget(EIPAdress, 0, 1);
  rows->addWidget(BScan, 0, 2);
  rows->addWidget(LI2CAddress, 1, 0);
  rows->addWidget(EI2CAddress, 1, 1);
  rows->addWidget(BScanI2CBus, 1, 2);
  rows->setColumnStretch(3, 1);
  return rows;
}

void TFormMain::buildFileGroups(QWidget* client) {
  GBLoadFiles = named(new QGroupBox(QStringLiteral("Selected files"), client), "GBLoadFiles");
  auto* grid = new QGridLayout(GBLoadFiles);
  grid->setHorizontalSpacing(6);
  grid->setVerticalSpacing(2);
  // The names take the box's extra width.
  grid->setColumnStretch(2, 1);
  int row = 0;
  auto group = [&](const FileGroupDesign& design) {
    auto made = std::make_unique<FileGroup>(GBLoadFiles, grid, row, design);
    row += made->rows();
    // A gap between two groups.
    grid->setRowMinimumHeight(row, 6);
    ++row;
    return made;
  };
  binGroup_ = group(kBinGroup);
  webGroup_ = group(kWebGroup);
  bi2Group_ = group(kBi2Group);
  // Extra height stays under the groups.
  grid->setRowStretch(row - 1, 1);
  auto wire = [this](FileGroup& group, void (TFormMain::*open)(), void (TFormMain::*clear)()) {
    connect(group.openButton(), &QPushButton::clicked, this, [this, open] { (this->*open)(); });
    connect(group.clearButton(), &QPushButton::clicked, this, [this, clear] { (this->*clear)(); });
  };
  wire(*binGroup_, &TFormMain::BOpenFileBinClick, &TFormMain::BClearBinFileClick);
  wire(*webGroup_, &TFormMain::BOpenFileWebClick, &TFormMain::BClearWebFileClick);
  wire(*bi2Group_, &TFormMain::BOpenFileBi2Click, &TFormMain::BClearBi2FileClick);
}

QLayout* TFormMain::buildStatusColumn(QWidget* client) {
  LDevice = named(new ElidedLabel(client), "LDevice");
  LDevice->setAccessibleName(QStringLiteral("Chosen device"));
  LPlan = named(new QLabel(client), "LPlan");
  LPlan->setAccessibleName(QStringLiteral("Upgrade plan"));
  LPlan->setWordWrap(true);
  LPlan->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Two lines of the plan, wrapped in the column's width (which the plan never widens).
  LPlan->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

  MBootLoaderState = named(new QPlainTextEdit(client), "MBootLoaderState");
  MBootLoaderState->setAccessibleName(QStringLiteral("Status messages"));
  MBootLoaderState->setReadOnly(true);
  MBootLoaderState->setTabChangesFocus(true);
  MBootLoaderState->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  MBootLoaderState->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  MBootLoaderState->setAutoFillBackground(true);
  // The memo takes the window's extra room.
  MBootLoaderState->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);

  PBLoadingFiles = named(new QProgressBar(client), "PBLoadingFiles");
  PBLoadingFiles->setAccessibleName(QStringLiteral("Upgrade progress"));
  PBLoadingFiles->setRange(0, 100);
  PBLoadingFiles->setValue(0);
  PBLoadingFiles->setTextVisible(false);
  PBLoadingFiles->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  progressPaint_.setSingleShot(true);
  progressPaint_.setInterval(kProgressPaintMs);
  connect(&progressPaint_, &QTimer::timeout, this, [this] { PBLoadingFiles->setUpdatesEnabled(true); });

  BStart = keepingRoom(controls::button(client, QStringLiteral("BStart"), QStringLiteral("Start")));
  BStart->setAccessibleName(QStringLiteral("Start the upgrade"));
  connect(BStart, &QPushButton::clicked, this, [this] { BStartClick(); });
  BStart->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);

  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  column->addWidget(LDevice);
  column->addWidget(LPlan);
  column->addWidget(MBootLoaderState, 1);
  column->addWidget(PBLoadingFiles);
  column->addWidget(BStart);
  return column;
}

// The sizes that follow from the window's font (the desktop's), again whenever it changes.
void TFormMain::fitToFont() {
  const QFont base = font();
  // The edits hold the longest address; the two scan buttons have one width.
  for (QLineEdit* edit : {EIPAdress, EI2CAddress}) {
    const QFontMetrics metrics(edit->font());
    edit->setMinimumWidth(metrics.horizontalAdvance(QStringLiteral("255.255.255.255")) +
                          4 * metrics.averageCharWidth());
  }
  for (QPushButton* b : {BScan, BScanI2CBus}) b->setMinimumWidth(0);
  const int buttonWidth = qMax(BScan->sizeHint().width(), BScanI2CBus->sizeHint().width());
  for (QPushButton* b : {BScan, BScanI2CBus}) b->setMinimumWidth(buttonWidth);

  QFont planFont = base;
  planFont.setBold(true);
  LPlan->setFont(planFont);
  LPlan->setFixedHeight(2 * QFontMetrics(planFont).lineSpacing());

  // The memo needs a few words' width and a few lines.
  const QFontMetrics memo(MBootLoaderState->font());
  MBootLoaderState->setMinimumSize(memo.averageCharWidth() * 26, memo.lineSpacing() * 4);

  // Start: large and bold, the desktop's font half as large again.
  QFont startFont = base;
  startFont.setBold(true);
  startFont.setPointSizeF(base.pointSizeF() * 1.5);
  BStart->setFont(startFont);
  BStart->setMinimumWidth(0);
  BStart->setMinimumWidth(BStart->sizeHint().width());
  BStart->setFixedHeight(2 * QFontMetrics(startFont).height() + 8);
}

void TFormMain::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // The desktop changed its font or colours while the program runs.
  if (event->type() == QEvent::FontChange && BStart) fitToFont();
  if (event->type() == QEvent::PaletteChange && MBootLoaderState) setMemoTone(memoTone_);
}

// Tab goes from the address to the scans, through the file buttons to Start, then to the
// memo (to read it with the keyboard).
void TFormMain::setKeyboardOrder() {
  QList<QWidget*> chain{EIPAdress, BScan, EI2CAddress, BScanI2CBus};
  for (FileGroup* group : {binGroup_.get(), webGroup_.get(), bi2Group_.get()})
    chain << group->openButton() << group->clearButton();
  chain << BStart << MBootLoaderState;
  for (qsizetype i = 1; i < chain.size(); ++i) setTabOrder(chain[i - 1], chain[i]);
  // The labels, the bar and the plan are read by a screen reader, never stopped at.
  for (QWidget* w : {static_cast<QWidget*>(PBLoadingFiles), static_cast<QWidget*>(LDevice),
                     static_cast<QWidget*>(LPlan)})
    w->setFocusPolicy(Qt::NoFocus);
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
  ORVCScanOrvaneDevice probe(settings_.discoveryReplyWaitMs, settings_.discovery);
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
  // The configuration's safety choices (the site's policy among them) hold here too; unset,
  // the window flashes what the checks allow and asks before a downgrade, as it always did.
  job.options.skipCurrent = settings_.skipCurrentFor(false);
  job.options.refuseDowngrade = settings_.noDowngradeFor(false);
  if (selection.IPAddress == chosenIp_) {
    job.name = chosenName_;
    job.mac = chosenMac_;
  }
  if (!releasePolicyAllows(job)) return;
  watched_ = nullptr;
  session_ = std::make_unique<UpgradeSession>(job, settings_, questions_);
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
    if (!refusedByPolicy(signature, settings_.release)) continue;
    const QString line = signatureLine(group->file()->path, signature, settings_.release);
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
  const FirmwareLoadResult loaded = store_->load(path, group.design().kind);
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
  group.showSignature(ReleaseVerifier(settings_.release).check(*loaded.file));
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
  memoTone_ = tone;
  // The desktop's colours, except for the two light backgrounds, which carry dark text
  // also under a dark desktop theme.
  const QPalette desktop = QApplication::palette(MBootLoaderState);
  QColor colour = desktop.color(QPalette::Base);
  QColor text = desktop.color(QPalette::Text);
  if (tone == MemoTone::Succeeded) colour = QColor(170, 230, 170);
  if (tone == MemoTone::Failed) colour = QColor(255, 80, 80);
  if (tone != MemoTone::Normal) text = Qt::black;
  QPalette palette = MBootLoaderState->palette();
  palette.setColor(QPalette::Base, colour);
  palette.setColor(QPalette::Text, text);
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
