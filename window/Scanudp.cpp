#include "window/Scanudp.h"

#include "discovery/ScanOrvaneModule.h"
#include "runs/ScanJob.h"
#include "window/Controls.h"

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QEventLoop>
#include <QHeaderView>
#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QTreeWidget>

bool DeviceListItem::operator<(const QTreeWidgetItem& other) const {
  return DeviceListDialog::LVDevicesCompare(text(0), other.text(0)) < 0;
}

int DeviceListDialog::LVDevicesCompare(const QString& first, const QString& second) {
  // Case-sensitive QString comparison is by UTF-16 code units: by character codes.
  const int result = QString::compare(first, second, Qt::CaseSensitive);
  return result > 0 ? 1 : (result < 0 ? -1 : 0);
}

DeviceListDialog::DeviceListDialog(QWidget* centreOn, DiscoveryAccess discovery, const QString& caption,
                                   const QString& listTitle, int scanButtonX, const QStringList& columns,
                                   const QList<int>& widths, const QStringList& widestTexts, QRect listGeometry)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint),
      centreOn_(centreOn),
      discovery_(std::move(discovery)),
      columnWidths_(widths),
      widestTexts_(widestTexts) {
  setWindowTitle(caption);
  // Closing a dialog hands control back to the main window; it never ends the program.
  setAttribute(Qt::WA_QuitOnClose, false);

  // The labels are as large as their texts (placeForFont).
  auto label = [this](const char* name, const QString& text, QPoint at) {
    auto* l = new QLabel(text, this);
    l->setObjectName(QString::fromLatin1(name));
    l->move(at);
    return l;
  };
  label("Label2", QStringLiteral("IP Scan address: "), {11, 8});
  // The values stand a little further right than 100, and further still when the font
  // makes the captions wider (placeForFont), so that they never touch their captions.
  LIPScan = label("LIPScan", QStringLiteral("----"), {112, 8});
  label("Label3", QStringLiteral("State UDP :"), {11, 32});
  LStateUDP = label("LStateUDP", QStringLiteral("----"), {112, 32});
  label("Label1", listTitle, {11, 64});

  BScan = controls::button(this, QStringLiteral("BScan"), QStringLiteral("Scan"), {scanButtonX, 8, 94, 33});
  BScan->setAccessibleName(QStringLiteral("Scan again"));
  LIPScan->setAccessibleName(QStringLiteral("Scanned address"));
  LStateUDP->setAccessibleName(QStringLiteral("Scan state"));
  connect(BScan, &QPushButton::clicked, this, [this] { scanButtonClicked(); });
  scan_ = new ScanJob(this);
  connect(scan_, &ScanJob::deviceFound, this, [this](const ORVCOrvaneDevice& record) {
    if (columnsOf_) LVDevices->addTopLevelItem(new DeviceListItem(columnsOf_(record), &record));
  });
  connect(scan_, &ScanJob::finished, this, [this](bool, bool cancelled) {
    listRecords();
    endScan(cancelled);
  });

  buildList(listTitle, columns, listGeometry);
  // Enter on an entry picks it (itemActivated); Escape closes the dialog as its close
  // button does. Tab goes from Scan to the list.
  auto* close = new QAction(this);
  close->setShortcut(QKeySequence(Qt::Key_Escape));
  close->setShortcutContext(Qt::WindowShortcut);
  addAction(close);
  connect(close, &QAction::triggered, this, &QWidget::close);
  setTabOrder(BScan, LVDevices);
  places_.remember(this);
}

// The list of the devices found, in the order of the captions.
void DeviceListDialog::buildList(const QString& listTitle, const QStringList& columns, QRect listGeometry) {
  LVDevices = new QTreeWidget(this);
  LVDevices->setObjectName(QStringLiteral("LVDevices"));
  LVDevices->setAccessibleName(listTitle.chopped(1));
  LVDevices->setGeometry(listGeometry);
  LVDevices->setRootIsDecorated(false);
  LVDevices->setItemsExpandable(false);
  LVDevices->setUniformRowHeights(true);
  LVDevices->setSelectionMode(QAbstractItemView::SingleSelection);
  LVDevices->setSelectionBehavior(QAbstractItemView::SelectRows);
  LVDevices->setAllColumnsShowFocus(true);
  LVDevices->setHeaderLabels(columns);
  // The column widths follow the font (placeForFont).
  // Clicking a column header does nothing: the order is always that of the captions.
  LVDevices->setSortingEnabled(true);
  LVDevices->sortByColumn(0, Qt::AscendingOrder);
  LVDevices->header()->setSectionsClickable(false);
  LVDevices->header()->setSortIndicatorShown(false);
  // The columns fill the list exactly; the last one takes what the frame leaves, so no
  // horizontal scroll bar is needed.
  LVDevices->header()->setStretchLastSection(true);
  LVDevices->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(LVDevices, &QTreeWidget::itemClicked, this, [this] { LVDevicesClick(); });
  connect(LVDevices, &QTreeWidget::itemActivated, this, [this] { LVDevicesClick(); });
}

void DeviceListDialog::placeForFont(QSize drawnSize) {
  drawnSize_ = drawnSize;
  const QSizeF growth = controls::fontGrowth(font());
  listAnchored_ = false;
  places_.apply(growth);
  // The values keep room for "Start scanning..." and an address.
  for (QLabel* value : {LIPScan, LStateUDP}) value->setMinimumWidth(int(200 * growth.width() + 0.5));
  for (QLabel* l : findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
    l->resize(l->sizeHint().width() + 4, l->sizeHint().height());
  const int captionsEnd = qMax(findChild<QLabel*>(QStringLiteral("Label2"))->geometry().right(),
                               findChild<QLabel*>(QStringLiteral("Label3"))->geometry().right());
  const int valuesX = captionsEnd + 1 + fontMetrics().averageCharWidth();
  for (QLabel* value : {LIPScan, LStateUDP})
    if (value->x() < valuesX) value->move(valuesX, value->y());

  // The columns grow as the places do, and hold at least their title and their widest
  // text (a MAC or an IP address) with the item's margins.
  const QFontMetrics metrics(LVDevices->font());
  const QFontMetrics titleMetrics = LVDevices->header()->fontMetrics();
  const int margins = 2 * metrics.averageCharWidth();
  for (int i = 0; i < columnWidths_.size(); ++i) {
    int width = int(columnWidths_[i] * growth.width() + 0.5);
    width = qMax(width, titleMetrics.horizontalAdvance(LVDevices->headerItem()->text(i)) +
                            titleMetrics.averageCharWidth());
    width = qMax(width, metrics.horizontalAdvance(widestTexts_.value(i)) + margins);
    LVDevices->setColumnWidth(i, width);
  }
  sizeForFont(controls::grown(drawnSize, growth));
}

void DeviceListDialog::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The desktop changed its font while the program runs.
  if (event->type() == QEvent::FontChange && drawnSize_.isValid()) placeForFont(drawnSize_);
}

void DeviceListDialog::clearList() { LVDevices->clear(); }

void DeviceListDialog::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;
  // Centred on the main window (which hides itself meanwhile but keeps its place).
  if (centreOn_) {
    QRect frame = frameGeometry();
    frame.moveCenter(centreOn_->frameGeometry().center());
    move(frame.topLeft());
  }
  // The scan starts once the dialog is on the screen.
  QTimer::singleShot(0, this, [this] {
    if (isVisible() && !scanning()) FormShow();
  });
}

void DeviceListDialog::closeEvent(QCloseEvent* event) {
  event->accept();
  FormClose();
}

void DeviceListDialog::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  cancelScan();
}

bool DeviceListDialog::scanning() const { return scan_->running(); }

void DeviceListDialog::cancelScan() { scan_->cancel(); }

void DeviceListDialog::scanButtonClicked() {
  if (scanning()) {
    cancelScan();
    return;
  }
  BScanClick();
  if (!scanning()) return;
  QEventLoop loop;
  connect(scan_, &ScanJob::finished, &loop, &QEventLoop::quit);
  // The dialog may go while the loop runs (its scan then ends with it).
  connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
  loop.exec();
}

void DeviceListDialog::anchorListToAllSides() {
  const QRect list = LVDevices->geometry();
  listMargins_ = QMargins(list.left(), list.top(), width() - list.right() - 1, height() - list.bottom() - 1);
  listAnchored_ = true;
}

void DeviceListDialog::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (listAnchored_) LVDevices->setGeometry(rect().marginsRemoved(listMargins_));
}

void DeviceListDialog::FormClose() {
  handBack();
  LVDevices->clear();
}

void DeviceListDialog::handBack() {
  emit handedBack();
  hide();
}

void DeviceListDialog::LVDevicesClick() {
  const QList<QTreeWidgetItem*> selected = LVDevices->selectedItems();
  if (selected.isEmpty()) return;
  // The "Processing..." entry has no record.
  const auto* item = dynamic_cast<const DeviceListItem*>(selected.constFirst());
  if (!item || !item->record) return;
  emit deviceChosen(*item->record);
  handBack();
}

void DeviceListDialog::beginScan(const QString& scannedAddress) {
  LStateUDP->setText(QStringLiteral("Start scanning..."));
  LIPScan->setText(scannedAddress);
  LVDevices->clear();
  BScan->setText(QStringLiteral("Cancel"));
  BScan->setAccessibleName(QStringLiteral("Cancel the scan"));
  LVDevices->addTopLevelItem(new DeviceListItem({QStringLiteral("Processing...")}, nullptr));
}

void DeviceListDialog::fillList(const std::vector<std::unique_ptr<ORVCOrvaneDevice>>& records,
                                QStringList (*columnsOf)(const ORVCOrvaneDevice&)) {
  LVDevices->clear();
  for (const auto& record : records) LVDevices->addTopLevelItem(new DeviceListItem(columnsOf(*record), record.get()));
}

void DeviceListDialog::endScan(bool cancelled) {
  BScan->setText(QStringLiteral("Scan"));
  BScan->setAccessibleName(QStringLiteral("Scan again"));
  BScan->setEnabled(true);
  LStateUDP->setText(cancelled ? QStringLiteral("Scan cancelled") : QStringLiteral("Scan finished"));
  emit scanFinished();
}

// ---------------------------------------------------------------------------------

namespace {

QStringList networkColumns(const ORVCOrvaneDevice& record) {
  return {record.macAddressText, record.ipAddressText, record.typeText,
          record.fwVersionText,  record.hwVersionText, record.deviceName};
}

}  // namespace

TScanUDPForm::TScanUDPForm(QWidget* centreOn, DiscoveryAccess discovery)
    : DeviceListDialog(centreOn, std::move(discovery), QStringLiteral("Firmware upgrader - Scan devices"),
                       QStringLiteral("List of connected devices:"), 474,
                       {QStringLiteral("MAC Address"), QStringLiteral("IP Address"), QStringLiteral("Type"),
                        QStringLiteral("Ver FW"), QStringLiteral("Ver HW"), QStringLiteral("Name")},
                       {120, 100, 40, 50, 50, 200},
                       {QStringLiteral("0A-1B-2C-3D-4E-5F"), QStringLiteral("255.255.255.255")},
                       QRect(8, 80, 560, 185)) {
  setObjectName(QStringLiteral("ScanUDPForm"));
  setColumns(&networkColumns);
  placeForFont({576, 273});
}

void TScanUDPForm::sizeForFont(QSize size) { setFixedSize(size); }

void TScanUDPForm::FormShow() { BScanClick(); }

void TScanUDPForm::BScanClick() {
  ORVCScanOrvaneDevice* engine = discovery();
  if (!engine) return;
  beginScan(QStringLiteral("255.255.255.255"));
  scanJob().startNetworkScan(*engine);
}

void TScanUDPForm::listRecords() {
  if (ORVCScanOrvaneDevice* engine = discovery()) fillList(engine->networkDevices(), &networkColumns);
}
