/*
 * The fleet window: it loads the bin and web files, collects devices (from the scan dialog, typed
 * targets or a targets file, read by a probe on a worker thread), holds the run options and drives
 * runs through a FleetRunner. The runner numbers its jobs 0..n-1, and runRows_ maps each of those
 * numbers to a model row, so every report lands in the right FleetRow. runner_ and probing_ mark
 * the busy states, and updateButtons enables each control from them. Exports write the same report
 * as the command line, and Save writes a targets file.
 */
#include "window/FleetView.h"

#include "common/AtomicFile.h"
#include "common/UiHooks.h"
#include "common/Utilsfunctions.h"
#include "runs/FleetJobs.h"
#include "runs/FleetPlan.h"
#include "runs/FleetReportFile.h"
#include "runs/GlobalSelection.h"
#include "window/FileDialogs.h"
#include "window/FleetScan.h"
#include "window/HistoryView.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTemporaryDir>
#include <QThread>
#include <QVBoxLayout>

namespace {

// The Progress column as a bar while a transfer runs.
class ProgressDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // Draws a progress bar only where PercentRole holds a percentage of at least 0; anything else,
  // such as an idle row's -1, is painted as ordinary text.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const int percent = index.data(FleetModel::PercentRole).toInt();
    if (!index.data(FleetModel::PercentRole).isValid() || percent < 0) {
      QStyledItemDelegate::paint(painter, option, index);
      return;
    }
    QStyleOptionProgressBar bar;
    // The bar is inset by 2 pixels on each side so the grid lines stay visible.
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = percent;
    bar.text = QStringLiteral("%1 %").arg(percent);
    bar.textVisible = true;
    bar.state = option.state | QStyle::State_Horizontal;
    bar.palette = option.palette;
    bar.fontMetrics = option.fontMetrics;
    const QWidget* widget = option.widget;
    // Without a widget in the option, the application's style draws the bar.
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
  }
};

// A button that says what it does to assistive technology as well.
QPushButton* actionButton(QWidget* parent, const char* name, const QString& text, const QString& accessible) {
  // Auto-default is off so that a focused button does not take Enter away from the address field.
  auto* b = new QPushButton(text, parent);
  b->setObjectName(QString::fromLatin1(name));
  b->setAccessibleName(accessible);
  b->setAutoDefault(false);
  return b;
}

// What Retry failed runs again: what --retry does, and the devices that did not answer
// or were busy (nothing was written to them).
bool retryable(RunResult r) { return retriedResult(r) || r == RunResult::Unreachable || r == RunResult::Busy; }

// A targets file's word may hold neither blanks nor '#'.
bool targetsWordSafe(const QString& path) {
  // Any blank, '#' or control character makes the word unsafe, and so does an empty path.
  for (QChar c : path)
    if (c.isSpace() || c == u'#' || c.category() == QChar::Other_Control) return false;
  return !path.isEmpty();
}

}  // namespace

namespace {

// Starts from the built-in settings and replaces only the engine and discovery parts.
RunSettings builtInWith(EngineSettings engine, DiscoverySettings discovery) {
  RunSettings settings = RunSettings::builtIn();
  settings.engine = engine;
  settings.discovery = discovery;
  return settings;
}

// The origin that runSettings records for a setting the operator changed in this window.
const QString kFleetViewOrigin = QStringLiteral("the fleet view");

}  // namespace

// Builds the full settings from the built-in ones and gives the window a firmware store of its
// own.
TFleetForm::TFleetForm(EngineSettings engine, DiscoverySettings discovery, QWidget* parent)
    : TFleetForm(builtInWith(engine, discovery), std::make_shared<FirmwareStore>(), parent) {}

// openDialog and saveDialog are replaceable members; the buttons always go through them. The proxy
// sorts by SortRole, and dynamic sorting is off, so rows do not jump while reports change them.
// The model and proxy must exist before buildLayout, because buildTable attaches the proxy;
// showSettings needs the controls that buildLayout creates.
TFleetForm::TFleetForm(const RunSettings& settings, std::shared_ptr<FirmwareStore> store, QWidget* parent)
    : QWidget(parent, Qt::Window), settings_(settings), store_(std::move(store)) {
  openDialog = [this](const QString& caption, const QString& filter) {
    return filedialogs::openFile(this, caption, filter);
  };
  saveDialog = [this](const QString& caption, const QString& name, const QString& filter) {
    return filedialogs::saveFile(this, caption, name, filter);
  };
  model_ = new FleetModel(this);
  proxy_ = new QSortFilterProxyModel(this);
  proxy_->setSourceModel(model_);
  proxy_->setSortRole(FleetModel::SortRole);
  proxy_->setDynamicSortFilter(false);
  scanForm_ = new TFleetScanForm(this, settings_.discovery);
  connect(scanForm_, &TFleetScanForm::devicesChosen, this, [this](const QList<FleetRow>& rows) { addRows(rows); });
  buildLayout();
  showSettings();
  // The counts line follows the model's countsChanged, which arrives with the rows' refresh.
  connect(model_, &FleetModel::countsChanged, this, [this] { LCounts->setText(model_->countsText()); });
  LCounts->setText(model_->countsText());
  showFiles();
  updateButtons();
}

TFleetForm::~TFleetForm() {
  // A fleet still going ends with its runner (each session's destructor ends its run).
  runner_.reset();
}

// Closing this window alone does not quit the application. buildTable must run before
// buildOptionsRow, which spaces its controls using table_'s font.
void TFleetForm::buildLayout() {
  setObjectName(QStringLiteral("FleetForm"));
  setWindowTitle(QStringLiteral("Firmware upgrader - Fleet"));
  setAttribute(Qt::WA_QuitOnClose, false);

  QLayout* files = buildFileRows();
  QLayout* devices = buildDeviceRow();
  buildTable();
  LCounts = new QLabel(this);
  LCounts->setObjectName(QStringLiteral("LFleetCounts"));
  LCounts->setAccessibleName(QStringLiteral("Counts"));
  QFont bold = LCounts->font();
  bold.setBold(true);
  LCounts->setFont(bold);
  LState = new QLabel(this);
  LState->setObjectName(QStringLiteral("LFleetState"));
  LState->setWordWrap(true);

  QLayout* options = buildOptionsRow();
  QLayout* actions = buildActionRow();

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(files);
  layout->addLayout(devices);
  layout->addWidget(table_, 1);
  layout->addWidget(LCounts);
  layout->addWidget(LState);
  layout->addLayout(options);
  layout->addLayout(actions);

  connectActions();

  // The window is at least 150 digit widths wide and 40 text lines high, or larger if its layout
  // asks for more.
  const QSize hint = sizeHint();
  const QFontMetrics fm = table_->fontMetrics();
  resize(qMax(hint.width(), fm.horizontalAdvance(QLatin1Char('0')) * 150), qMax(hint.height(), fm.height() * 40));
}

// A grid keeps the two file labels aligned; column 1 takes the spare width.
QLayout* TFleetForm::buildFileRows() {
  auto* files = new QGridLayout;
  BOpenBin = actionButton(this, "BFleetOpenBin", QStringLiteral("Open *.&bin file..."), QStringLiteral("Open firmware file"));
  BOpenWeb = actionButton(this, "BFleetOpenWeb", QStringLiteral("Open *.&web file..."), QStringLiteral("Open web file"));
  LBinFile = new QLabel(this);
  LBinFile->setObjectName(QStringLiteral("LFleetBinFile"));
  LWebFile = new QLabel(this);
  LWebFile->setObjectName(QStringLiteral("LFleetWebFile"));
  files->addWidget(BOpenBin, 0, 0);
  files->addWidget(LBinFile, 0, 1);
  files->addWidget(BOpenWeb, 1, 0);
  files->addWidget(LWebFile, 1, 1);
  files->setColumnStretch(1, 1);

  return files;
}

QLayout* TFleetForm::buildDeviceRow() {
  auto* devices = new QHBoxLayout;
  BScanDevices = actionButton(this, "BFleetScan", QStringLiteral("&Scan devices..."), QStringLiteral("Scan devices"));
  EAddress = new QLineEdit(this);
  EAddress->setObjectName(QStringLiteral("EFleetAddress"));
  EAddress->setPlaceholderText(QStringLiteral("Address, range or block, e.g. 10.1.2.3, 10.1.2.0/24"));
  EAddress->setAccessibleName(QStringLiteral("Device address, range or block"));
  BAddAddress = actionButton(this, "BFleetAdd", QStringLiteral("A&dd"), QStringLiteral("Add the typed devices"));
  BOpenTargets = actionButton(this, "BFleetOpenTargets", QStringLiteral("Open &targets file..."),
                              QStringLiteral("Open targets file"));
  BSaveTargets = actionButton(this, "BFleetSaveTargets", QStringLiteral("Save as targets &file..."),
                              QStringLiteral("Save as targets file"));
  BClear = actionButton(this, "BFleetClear", QStringLiteral("Remove a&ll"), QStringLiteral("Remove all devices"));
  devices->addWidget(BScanDevices);
  devices->addWidget(EAddress, 1);
  devices->addWidget(BAddAddress);
  devices->addWidget(BOpenTargets);
  devices->addWidget(BSaveTargets);
  devices->addWidget(BClear);

  return devices;
}

// ProgressDelegate is a child of table_ and is drawn only in the Progress column. Sorting goes
// through the proxy, so model rows and view rows can differ.
void TFleetForm::buildTable() {
  table_ = new QTableView(this);
  table_->setObjectName(QStringLiteral("TVFleet"));
  table_->setAccessibleName(QStringLiteral("Fleet devices"));
  table_->setModel(proxy_);
  table_->setSortingEnabled(true);
  table_->sortByColumn(FleetModel::Address, Qt::AscendingOrder);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setAlternatingRowColors(true);
  table_->verticalHeader()->setVisible(false);
  // Rows as high as their text needs: more devices in sight.
  table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // The row height is the text height plus 8 pixels of padding.
  table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 8);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  table_->setItemDelegateForColumn(FleetModel::Progress, new ProgressDelegate(table_));
  const QFontMetrics fm = table_->fontMetrics();
  // Widths are counted in widths of the digit '0', one per column in Column order; for example,
  // Address gets 13 of them.
  const int widths[FleetModel::ColumnCount] = {13, 14, 18, 5, 8, 10, 11, 12, 11, 11, 7, 16};
  for (int c = 0; c < FleetModel::ColumnCount; ++c)
    table_->setColumnWidth(c, fm.horizontalAdvance(QLatin1Char('0')) * widths[c]);
}

// Jobs runs from 1 to kFleetJobsMax. Canary runs from 0 to 1000, and 0 is shown as "none".
QLayout* TFleetForm::buildOptionsRow() {
  auto* options = new QHBoxLayout;
  SJobs = new QSpinBox(this);
  SJobs->setObjectName(QStringLiteral("SFleetJobs"));
  SJobs->setRange(1, kFleetJobsMax);
  SJobs->setValue(kFleetJobsDefault);
  SJobs->setAccessibleName(QStringLiteral("Devices at a time"));
  auto* jobsLabel = new QLabel(QStringLiteral("&Jobs:"), this);
  jobsLabel->setBuddy(SJobs);
  CReflash = new QCheckBox(QStringLiteral("&Reflash current"), this);
  CReflash->setObjectName(QStringLiteral("CFleetReflash"));
  CDowngrade = new QCheckBox(QStringLiteral("Allow do&wngrade"), this);
  CDowngrade->setObjectName(QStringLiteral("CFleetDowngrade"));
  SCanary = new QSpinBox(this);
  SCanary->setObjectName(QStringLiteral("SFleetCanary"));
  SCanary->setRange(0, 1000);
  SCanary->setSpecialValueText(QStringLiteral("none"));
  SCanary->setAccessibleName(QStringLiteral("Canary devices"));
  SCanary->setToolTip(QStringLiteral("The first devices run alone; the rest start only when each of them ended "
                                     "upgraded or current."));
  auto* canaryLabel = new QLabel(QStringLiteral("Ca&nary:"), this);
  canaryLabel->setBuddy(SCanary);
  EWaves = new QLineEdit(this);
  EWaves->setObjectName(QStringLiteral("EFleetWaves"));
  EWaves->setPlaceholderText(QStringLiteral("e.g. 1,10%,100%"));
  EWaves->setAccessibleName(QStringLiteral("Waves"));
  EWaves->setToolTip(QStringLiteral("Batches, each a share of the fleet; each starts when the one before has ended."));
  auto* wavesLabel = new QLabel(QStringLiteral("Wa&ves:"), this);
  wavesLabel->setBuddy(EWaves);
  EMaxFailures = new QLineEdit(this);
  EMaxFailures->setObjectName(QStringLiteral("EFleetMaxFailures"));
  EMaxFailures->setPlaceholderText(QStringLiteral("e.g. 2 or 5%"));
  EMaxFailures->setAccessibleName(QStringLiteral("Failure limit"));
  EMaxFailures->setToolTip(QStringLiteral("Once this many devices failed, no further device starts."));
  auto* failuresLabel = new QLabel(QStringLiteral("Failure &limit:"), this);
  failuresLabel->setBuddy(EMaxFailures);
  options->addWidget(jobsLabel);
  options->addWidget(SJobs);
  options->addWidget(CReflash);
  options->addWidget(CDowngrade);
  options->addSpacing(table_->fontMetrics().horizontalAdvance(QLatin1Char('0')) * 2);
  options->addWidget(canaryLabel);
  options->addWidget(SCanary);
  options->addWidget(wavesLabel);
  options->addWidget(EWaves);
  options->addWidget(failuresLabel);
  options->addWidget(EMaxFailures);
  options->addStretch(1);

  return options;
}

// Start is bold as the main action; History sits apart at the right end.
QLayout* TFleetForm::buildActionRow() {
  auto* actions = new QHBoxLayout;
  BCheck = actionButton(this, "BFleetCheck", QStringLiteral("&Check"), QStringLiteral("Check the plan"));
  BStart = actionButton(this, "BFleetStart", QStringLiteral("St&art"), QStringLiteral("Start the fleet upgrade"));
  BStop = actionButton(this, "BFleetStop", QStringLiteral("St&op"), QStringLiteral("Stop the fleet"));
  BRetry = actionButton(this, "BFleetRetry", QStringLiteral("Retry &failed"), QStringLiteral("Retry failed devices"));
  BExport = actionButton(this, "BFleetExport", QStringLiteral("&Export report..."), QStringLiteral("Export report"));
  BHistory = actionButton(this, "BFleetHistory", QStringLiteral("&History..."), QStringLiteral("Show the history"));
  QFont startFont = BStart->font();
  startFont.setBold(true);
  BStart->setFont(startFont);
  for (QPushButton* b : {BCheck, BStart, BStop, BRetry, BExport}) actions->addWidget(b);
  actions->addStretch(1);
  actions->addWidget(BHistory);

  return actions;
}

// An empty path means the dialog was cancelled, and nothing happens. Inserted rows and a reset
// both change which actions apply, so both call updateButtons.
void TFleetForm::connectActions() {
  connect(BOpenBin, &QPushButton::clicked, this, [this] {
    const QString path = openDialog(QStringLiteral("Open"), QStringLiteral("Bin files (*.bin)"));
    if (!path.isEmpty()) loadBinFile(path);
  });
  connect(BOpenWeb, &QPushButton::clicked, this, [this] {
    const QString path = openDialog(QStringLiteral("Open"), QStringLiteral("Web files (*.web)"));
    if (!path.isEmpty()) loadWebFile(path);
  });
  connect(BScanDevices, &QPushButton::clicked, this, [this] { openScan(); });
  connect(BAddAddress, &QPushButton::clicked, this, [this] { addTargetsText(EAddress->text()); });
  connect(EAddress, &QLineEdit::returnPressed, this, [this] { addTargetsText(EAddress->text()); });
  connect(BOpenTargets, &QPushButton::clicked, this, [this] {
    const QString path = openDialog(QStringLiteral("Open targets file"), QStringLiteral("Targets files (*.txt);;All files (*)"));
    if (!path.isEmpty()) addTargetsFile(path);
  });
  connect(BSaveTargets, &QPushButton::clicked, this, [this] {
    const QString path = saveDialog(QStringLiteral("Save as targets file"), QStringLiteral("targets.txt"),
                                    QStringLiteral("Targets files (*.txt)"));
    if (!path.isEmpty()) saveTargets(path);
  });
  connect(BClear, &QPushButton::clicked, this, [this] { clearDevices(); });
  connect(BCheck, &QPushButton::clicked, this, [this] { checkClicked(); });
  connect(BStart, &QPushButton::clicked, this, [this] { startClicked(); });
  connect(BStop, &QPushButton::clicked, this, [this] { stopClicked(); });
  connect(BRetry, &QPushButton::clicked, this, [this] { retryFailedClicked(); });
  connect(BExport, &QPushButton::clicked, this, [this] {
    const QString path = saveDialog(QStringLiteral("Export report"), QStringLiteral("fleet-report.csv"),
                                    QStringLiteral("CSV report (*.csv);;JSON report (*.json)"));
    if (!path.isEmpty()) exportReport(path);
  });
  connect(BHistory, &QPushButton::clicked, this, [this] { openHistory(); });
  connect(model_, &QAbstractItemModel::rowsInserted, this, [this] { updateButtons(); });
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { updateButtons(); });
}

// ---------------------------------------------------------------------------------
// Files and devices

bool TFleetForm::loadBinFile(const QString& path) {
  // On refusal the message names the file, and the previous bin stays loaded.
  const FirmwareLoadResult loaded = store_->load(path, orvane::FirmwareKind::Bin);
  if (!loaded) {
    orvane::ui::showMessageBox(QStringLiteral("Firmware file"), loaded.refusal.text + QStringLiteral(" (") + path + u')',
                               orvane::ui::BoxIcon::Warning);
    return false;
  }
  bin_ = loaded.file;
  binPath_ = path;
  // Rows without files of their own take the new bin and are planned again; the scan dialog plans
  // its next listing with it.
  model_->setFiles(bin_, web_);
  scanForm_->setFile(bin_);
  showFiles();
  return true;
}

// Only the model gets the web file; the scan dialog plans from the bin alone.
bool TFleetForm::loadWebFile(const QString& path) {
  const FirmwareLoadResult loaded = store_->load(path, orvane::FirmwareKind::Web);
  if (!loaded) {
    orvane::ui::showMessageBox(QStringLiteral("Web file"), loaded.refusal.text + QStringLiteral(" (") + path + u')',
                               orvane::ui::BoxIcon::Warning);
    return false;
  }
  web_ = loaded.file;
  webPath_ = path;
  model_->setFiles(bin_, web_);
  showFiles();
  return true;
}

// The bin label gives the file's name, its new version and the device type it is for.
void TFleetForm::showFiles() {
  LBinFile->setText(bin_ ? QStringLiteral("%1  (version %2, for type %3)")
                               .arg(bin_->firmware.nameText, bin_->firmware.newVersionText,
                                    orvane::proto::versionText(bin_->firmware.identification.fileFirmwareType))
                         : QStringLiteral("no firmware file"));
  LWebFile->setText(web_ ? web_->firmware.nameText : QStringLiteral("no web file"));
  updateButtons();
}

// Rows without their own files take the files open now. The model drops addresses it already has,
// so the message reports how many rows were really added; it can be 0.
void TFleetForm::addRows(const QList<FleetRow>& rows) {
  QList<FleetRow> withFiles = rows;
  for (FleetRow& row : withFiles) {
    if (row.ownFiles) continue;
    row.job.bin = bin_;
    row.job.web = web_;
  }
  const int added = model_->addRows(withFiles);
  LState->setText(QStringLiteral("%1 devices added.").arg(added));
  updateButtons();
}

void TFleetForm::addTargetsText(const QString& text) {
  const QString target = text.trimmed();
  // Ignored while a probe runs, so only one probe runs at a time.
  if (target.isEmpty() || probing_) return;
  // The typed target is read as a line of a targets file: one reader for both.
  auto dir = std::make_shared<QTemporaryDir>();
  const QString path = dir->filePath(QStringLiteral("typed-targets.txt"));
  QFile file(path);
  // A folder that cannot be made, or a write that fails, ends here with the file's error text.
  if (!dir->isValid() || !file.open(QIODevice::WriteOnly) || file.write(target.toUtf8() + '\n') < 0) {
    LState->setText(QStringLiteral("The typed target could not be read: ") + file.errorString());
    return;
  }
  file.close();
  // The folder goes once the probe has read the file.
  connect(this, &TFleetForm::devicesAdded, this, [dir] {}, Qt::SingleShotConnection);
  // addTargetsFile emits devicesAdded on every path, including its early refusal, so the
  // connection above always fires once and lets go of the last reference to the folder.
  addTargetsFile(path);
}

void TFleetForm::addTargetsFile(const QString& path) {
  // While probing_ is set, the add controls are disabled and a second call does nothing.
  if (probing_) return;
  if (!bin_ && !web_) {
    LState->setText(QStringLiteral("Open a firmware file first: the devices are listed with the files they get."));
    emit devicesAdded();
    return;
  }
  // probing_ stays set until the probe's result is handled on this thread; updateButtons disables
  // the add and run controls meanwhile.
  probing_ = true;
  updateButtons();
  LState->setText(QStringLiteral("Asking the addresses..."));
  GlobalSelection selection;
  selection.BinFileName = bin_ ? binPath_ : QStringLiteral("0");
  selection.WebFileName = web_ ? webPath_ : QStringLiteral("0");
  FleetJobOptions options;
  options.fleet = QFileInfo(path).absoluteFilePath();
  options.settings = settings_;
  options.store = store_.get();
  // The probe waits for the devices' answers on a thread of its own; its result comes back
  // to this window's thread.
  QPointer<TFleetForm> self(this);
  // The worker gets copies of the selection and options. Capturing store keeps the FirmwareStore
  // alive even if the window is destroyed first, because options.store is only a raw pointer into
  // it.
  QThread* thread = QThread::create([self, selection, options, store = store_] {
    FleetJobList list = buildFleetJobs(selection, options);
    // The result is queued to qApp's thread. The QPointer check drops it if the window was
    // destroyed while the probe ran.
    QMetaObject::invokeMethod(qApp, [self, list] {
      if (!self) return;
      self->probing_ = false;
      QList<FleetRow> rows;
      for (const UpgradeJob& job : list.jobs) {
        FleetRow row;
        row.job = job;
        // Jobs from a targets file name their own files, so setFiles later leaves them alone.
        row.ownFiles = true;
        rows.append(row);
      }
      if (!list.ok())
        self->LState->setText(list.error);
      else {
        self->addRows(rows);
        self->EAddress->clear();
        // Devices of a range or block that no file fits are left out, as a fleet run does.
        if (!list.skipped.isEmpty()) {
          QStringList ips;
          for (const RunSummary& s : list.skipped) ips << s.ip;
          self->LState->setText(self->LState->text() +
                                QStringLiteral(" %1 of another type left out: %2.").arg(ips.size()).arg(ips.join(u' ')));
        }
        const QStringList notes = list.notes.lines();
        if (!notes.isEmpty()) self->LState->setText(self->LState->text() + u' ' + notes.join(u' '));
      }
      self->updateButtons();
      emit self->devicesAdded();
    });
  });
  // The thread deletes itself once the probe function has returned.
  connect(thread, &QThread::finished, thread, &QObject::deleteLater);
  thread->start();
}

// Rows cannot be removed during a run, because the runner's jobs are mapped to rows through
// runRows_.
void TFleetForm::clearDevices() {
  if (running()) return;
  model_->clear();
  LState->clear();
}

// The scan dialog gets the current bin each time it opens, so its plans match.
void TFleetForm::openScan() {
  scanForm_->setFile(bin_);
  scanForm_->show();
  scanForm_->raise();
  scanForm_->activateWindow();
  // Deferred to the event loop, so the dialog is on screen before the scan starts; a scan already
  // running is left alone.
  QTimer::singleShot(0, scanForm_, [this] {
    if (!scanForm_->scanning()) scanForm_->BScanClick();
  });
}

// The form is created on first use and reloaded each time it is shown.
void TFleetForm::openHistory() {
  if (!history_) {
    history_ = new THistoryForm(this);
    history_->setAttribute(Qt::WA_DeleteOnClose);
  }
  history_->reload();
  history_->show();
  history_->raise();
}

// ---------------------------------------------------------------------------------
// Runs

UpgradeJob TFleetForm::jobFor(const FleetRow& row, RunMode mode) const {
  // Everything starts from the row's job, including its files.
  UpgradeJob job = row.job;
  job.mode = mode;
  // A device run again after an upgrade attempt carries the attempt's number.
  job.attempt = row.result && row.result->mode == RunMode::Upgrade ? row.result->attempt + 1 : 1;
  job.readFirst = true;
  job.batch = true;
  job.options.skipCurrent = !CReflash->isChecked();
  job.options.refuseDowngrade = !CDowngrade->isChecked();
  // The rest of the run's settings go with the runner (runSettings).
  return job;
}

// Checks every row; run refuses while a run is going.
void TFleetForm::checkClicked() {
  QList<int> rows;
  for (int r = 0; r < model_->rowCount(); ++r) rows << r;
  run(RunMode::Check, rows);
}

// Counts come from each row's current plan and the two checkboxes. For example, 10 rows with 6
// Upgrade, 2 Same (Reflash unchecked) and 2 NotChecked read "6 upgrades, 0 reflashes, 0
// downgrades", then 2 left and 2 not checked.
QString TFleetForm::startQuestion() const {
  int upgrades = 0, reflashes = 0, downgrades = 0, left = 0, unread = 0;
  for (const FleetRow& row : model_->rows()) {
    switch (row.plan.relation) {
      case DeviceRelation::Upgrade: ++upgrades; break;
      case DeviceRelation::Same: CReflash->isChecked() ? ++reflashes : ++left; break;
      case DeviceRelation::Downgrade: CDowngrade->isChecked() ? ++downgrades : ++left; break;
      case DeviceRelation::Incompatible: ++left; break;
      case DeviceRelation::NotChecked: ++unread; break;
    }
  }
  QString text = QStringLiteral("Upgrade %1 devices?\n\n%2 upgrades, %3 reflashes, %4 downgrades.")
                     .arg(model_->rowCount())
                     .arg(upgrades)
                     .arg(reflashes)
                     .arg(downgrades);
  if (left > 0) text += QStringLiteral("\n%1 left as they are (current, downgrade not allowed, or incompatible).").arg(left);
  if (unread > 0)
    text += QStringLiteral("\n%1 not checked yet: each is read first and left alone when the plan says so.").arg(unread);
  return text;
}

// Starts only after the operator agrees, and always with every row.
void TFleetForm::startClicked() {
  if (running() || model_->rowCount() == 0) return;
  if (!orvane::ui::askYesNo(QStringLiteral("Start fleet upgrade"), startQuestion())) return;
  QList<int> rows;
  for (int r = 0; r < model_->rowCount(); ++r) rows << r;
  run(RunMode::Upgrade, rows);
}

// Only rows whose last run was an Upgrade, ending in a result that retryable accepts.
QList<int> TFleetForm::failedRows() const {
  QList<int> rows;
  for (int r = 0; r < model_->rowCount(); ++r) {
    const FleetRow& row = model_->row(r);
    if (row.result && row.result->mode == RunMode::Upgrade && retryable(row.result->result)) rows << r;
  }
  return rows;
}

void TFleetForm::retryFailedClicked() {
  const QList<int> rows = failedRows();
  if (running() || rows.isEmpty()) return;
  run(RunMode::Upgrade, rows);
}

// Empty fields keep the default waves and no failure limit. A parse error is shown in the state
// line, and nullopt stops the run before anything changes.
std::optional<RolloutPolicy> TFleetForm::rolloutPolicy() {
  RolloutPolicy policy;
  policy.canary = SCanary->value();
  QString error;
  if (!EWaves->text().trimmed().isEmpty()) {
    const std::optional<QList<FleetShare>> waves = parseWaves(EWaves->text().trimmed(), &error);
    if (!waves) {
      LState->setText(QStringLiteral("Waves: ") + error);
      return std::nullopt;
    }
    policy.waves = *waves;
  }
  if (!EMaxFailures->text().trimmed().isEmpty()) {
    const std::optional<FleetShare> limit = parseFleetShare(EMaxFailures->text().trimmed(), &error);
    if (!limit) {
      LState->setText(QStringLiteral("Failure limit: ") + error);
      return std::nullopt;
    }
    policy.maxFailures = *limit;
  }
  return policy;
}

// The controls show the starting settings.
void TFleetForm::showSettings() {
  // A value a configuration file set says so in its control's tooltip: the operator sees
  // why it is not the built-in one.
  const auto origin = [this](QWidget* control, const char* key) {
    const QString where = settings_.origins.value(QLatin1String(key));
    if (where.isEmpty()) return;
    const QString from = QStringLiteral("Set by %1").arg(where);
    control->setToolTip(control->toolTip().isEmpty() ? from : control->toolTip() + u'\n' + from);
  };
  origin(SJobs, "jobs");
  origin(CReflash, "skip-current");
  origin(CDowngrade, "no-downgrade");
  // What the site's policy holds cannot be loosened here either.
  for (auto [control, key] : {std::pair<QCheckBox*, const char*>{CReflash, "skip-current"}, {CDowngrade, "no-downgrade"}}) {
    const QString held = settings_.locked.value(QLatin1String(key));
    if (held.isEmpty()) continue;
    control->setToolTip(QStringLiteral("Held by the site's policy (%1)").arg(held));
  }
  // The values are set after the tooltips. A checkbox is checked when the setting does not skip or
  // refuse; for example, skipCurrentFor(true) true leaves Reflash unchecked.
  SJobs->setValue(settings_.jobs);
  CReflash->setChecked(!settings_.skipCurrentFor(true));
  CDowngrade->setChecked(!settings_.noDowngradeFor(true));
  const RolloutPolicy& rollout = settings_.rollout;
  SCanary->setValue(rollout.canary);
  QStringList waves;
  for (const FleetShare& share : rollout.waves) waves << share.text();
  EWaves->setText(waves.join(u','));
  EMaxFailures->setText(rollout.maxFailures ? rollout.maxFailures->text() : QString());
}

// Marks a setting as coming from this window only when its control differs from the starting
// settings. For example, jobs 4 in the settings with 8 in the spin box records the fleet view as
// the origin of jobs. A checkbox differs when its checked state equals the setting it negates.
std::optional<RunSettings> TFleetForm::runSettings() {
  const std::optional<RolloutPolicy> rollout = rolloutPolicy();
  if (!rollout) return std::nullopt;
  RunSettings s = settings_;
  const auto fromControl = [&s](const char* key, bool changed) {
    if (changed) s.setBy(QLatin1String(key), kFleetViewOrigin);
  };
  fromControl("jobs", SJobs->value() != s.jobs);
  fromControl("skip-current", CReflash->isChecked() == s.skipCurrentFor(true));
  fromControl("no-downgrade", CDowngrade->isChecked() == s.noDowngradeFor(true));
  s.jobs = SJobs->value();
  s.skipCurrent = !CReflash->isChecked();
  s.noDowngrade = !CDowngrade->isChecked();
  s.rollout = *rollout;
  return s;
}

// The order matters: the settings are checked first, so an invalid waves text leaves the last
// results in place, and jobs are built before resetRuns, because jobFor reads each row's last
// result to number the attempt.
void TFleetForm::run(RunMode mode, const QList<int>& rows) {
  if (running() || rows.isEmpty()) return;
  const std::optional<RunSettings> settings = runSettings();
  if (!settings) return;
  QList<UpgradeJob> jobs;
  for (int r : rows) jobs << jobFor(model_->row(r), mode);
  model_->resetRuns(rows);
  // runRows_[i] is the model row of the runner's job i, and ended_ holds the jobs that have
  // reported their end.
  runRows_ = rows;
  ended_.clear();
  started_ = QDateTime::currentDateTimeUtc();
  lastStopped_ = false;
  runner_ = std::make_unique<FleetRunner>(jobs, *settings);
  FleetRunner* runner = runner_.get();
  stopDetail_.clear();
  connect(runner, &FleetRunner::stopped, this, [this](FleetStopReason, const QString& detail) { stopDetail_ = detail; });
  // The runner's index is not a model row. For example, a retry of rows 3 and 7 makes job 1 report
  // to row 7.
  connect(runner, &FleetRunner::deviceStarted, this, [this](int i) { model_->deviceStarted(runRows_[i]); });
  connect(runner, &FleetRunner::deviceStage, this,
          [this](int i, orvane::engine::UpgradeStage s) { model_->deviceStage(runRows_[i], s); });
  connect(runner, &FleetRunner::deviceProgress, this, [this](int i, int p) { model_->deviceProgress(runRows_[i], p); });
  connect(runner, &FleetRunner::deviceFinished, this, [this](int i, const RunSummary& s) {
    ended_.insert(i);
    model_->deviceFinished(runRows_[i], s);
  });
  // Queued: the runner is let go once its own call has returned.
  connect(runner, &FleetRunner::finished, this, &TFleetForm::runnerFinished, Qt::QueuedConnection);
  // The message uses the spin box's value as the number of devices at a time.
  LState->setText(mode == RunMode::Check ? QStringLiteral("Checking: every device is read, nothing is written.")
                                         : QStringLiteral("Upgrading %1 devices, %2 at a time.")
                                               .arg(rows.size())
                                               .arg(SJobs->value()));
  updateButtons();
  // Started only after every signal is connected, so no early report is lost.
  runner->start();
}

void TFleetForm::stopClicked() {
  // A second Stop while stopping does nothing.
  if (!runner_ || runner_->stopping()) return;
  LState->setText(QStringLiteral("Stopping: no further device starts; running devices stop at a safe point, "
                                 "activated ones finish their restart and verification."));
  runner_->requestStop(QStringLiteral("the window's Stop button"));
  updateButtons();
}

// Jobs that never reported an end (those a stop left out) still get their summary here. The stop
// state is read before the runner is released, and the flush shows the last changes at once
// instead of at the next tick.
void TFleetForm::runnerFinished() {
  if (!runner_) return;
  // Devices left out by a stop have their summary, but no report of their own.
  const QList<RunSummary> results = runner_->results();
  for (int i = 0; i < results.size() && i < runRows_.size(); ++i)
    if (!ended_.contains(i)) model_->deviceFinished(runRows_[i], results[i]);
  lastStopped_ = runner_->stopping();
  lastStopReason_ = runner_->stopReason();
  runner_.reset();
  model_->flush();
  // Wall time from the run's start to now, in seconds, shown with one decimal.
  lastSeconds_ = started_.msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0;
  QString state = (lastStopped_ ? QStringLiteral("Stopped after %1 s.") : QStringLiteral("Done in %1 s."))
                      .arg(lastSeconds_, 0, 'f', 1);
  if (!stopDetail_.isEmpty()) state += QStringLiteral(" The run stopped starting devices: ") + stopDetail_ + u'.';
  LState->setText(state);
  updateButtons();
  emit fleetFinished();
}

void TFleetForm::updateButtons() {
  // A probe counts as busy too, so rows cannot be run, cleared or changed while devices are still
  // being added.
  const bool busy = running() || probing_;
  const bool any = model_->rowCount() > 0;
  const bool files = bin_ || web_;
  bool ownFiles = false;
  for (const FleetRow& row : model_->rows()) ownFiles = ownFiles || row.ownFiles;
  // Check and Start need at least one row, plus an open file or a row that names its own files.
  BCheck->setEnabled(!busy && any && (files || ownFiles));
  BStart->setEnabled(!busy && any && (files || ownFiles));
  BStop->setEnabled(running() && !runner_->stopping());
  BRetry->setEnabled(!busy && !failedRows().isEmpty());
  bool results = false;
  for (const FleetRow& row : model_->rows()) results = results || row.result.has_value();
  // Export stays off while running, so the report never has a run half done.
  BExport->setEnabled(!running() && results);
  BSaveTargets->setEnabled(any);
  for (QWidget* w : std::initializer_list<QWidget*>{BScanDevices, BAddAddress, BOpenTargets, BClear, BOpenBin, BOpenWeb,
                                                    SJobs, SCanary, EWaves, EMaxFailures})
    w->setEnabled(!busy);
  // A choice the site's policy holds stays as the site set it.
  CReflash->setEnabled(!busy && !settings_.locked.contains(QStringLiteral("skip-current")));
  CDowngrade->setEnabled(!busy && !settings_.locked.contains(QStringLiteral("no-downgrade")));
}

// ---------------------------------------------------------------------------------
// Reports

bool TFleetForm::exportReport(const QString& path) {
  QList<RunSummary> devices;
  // The report's mode is Check only when every result came from a Check and there is at least one;
  // a mix, or no results, counts as Upgrade.
  bool plan = true;
  for (const FleetRow& row : model_->rows())
    if (row.result) {
      devices.append(*row.result);
      plan = plan && row.result->mode == RunMode::Check;
    }
  // The same report as the command line's --report: --retry reads it back.
  const QJsonObject summary =
      fleetSummaryEvent(devices, plan && !devices.isEmpty() ? RunMode::Check : RunMode::Upgrade, lastSeconds_, started_,
                        lastStopped_, FleetProbeNotes{}, lastStopReason_);
  const QString error = writeFleetReport(path, devices, summary);
  if (!error.isEmpty()) {
    LState->setText(QStringLiteral("The report could not be written to %1: %2").arg(path, error));
    return false;
  }
  LState->setText(QStringLiteral("Report written to %1.").arg(path));
  return true;
}

bool TFleetForm::saveTargets(const QString& path) {
  // Each line has the form "address bin=path web=path  # name". A path with a blank or '#' cannot
  // be written as a word, so a comment saying so takes its place.
  QByteArray text = "# Devices of a fleet, one a line: the address and the files it gets.\n";
  for (const FleetRow& row : model_->rows()) {
    QString line = row.job.ip;
    for (auto [key, file] : {std::pair{"bin=", row.job.bin}, std::pair{"web=", row.job.web}}) {
      if (!file) continue;
      if (targetsWordSafe(file->path))
        line += u' ' + QString::fromLatin1(key) + file->path;
      else
        line += QStringLiteral("  # ") + QString::fromLatin1(key) + QStringLiteral(" has a blank or '#' in its path: "
                                                                                   "give it on the command line");
    }
    // The name goes only into the trailing comment, after printableText.
    if (!row.job.name.isEmpty()) line += QStringLiteral("  # ") + printableText(row.job.name);
    text += line.toUtf8() + '\n';
  }
  // The file is written whole or not at all; the error text goes to the state line.
  if (const QString problem = orvane::writeFileAtomically(path, text); !problem.isEmpty()) {
    LState->setText(QStringLiteral("The targets file could not be written to %1: %2").arg(path, problem));
    return false;
  }
  LState->setText(QStringLiteral("Targets file written to %1.").arg(path));
  return true;
}
