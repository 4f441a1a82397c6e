/*
 * A dialog that finds devices for the fleet and lets the operator pick some of them. A ScanJob
 * runs the discovery on this dialog's own engine (discovery_). When it ends, listRecords turns
 * each record into a FleetRow kept in listed_, plus a checkable tree item that stores its index
 * into listed_. The type and text filters hide items, and the pick buttons check or uncheck only
 * the items that are shown. Add emits chosenRows and closes the dialog. setFile must come before
 * listing, because plans are made only when the records are listed.
 */
#include "window/FleetScan.h"

#include "runs/FleetPlan.h"
#include "runs/ScanJob.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHideEvent>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// The order must match the header labels set in buildList, since items are built column by column
// in this order.
enum ListColumn { Address, Name, Mac, Type, Version, Plan, ListColumns };
// The index into listed_ of an entry.
constexpr int kRowRole = Qt::UserRole;

// Sorts addresses by their number, the rest as text.
class ScanItem : public QTreeWidgetItem {
 public:
  using QTreeWidgetItem::QTreeWidgetItem;
  bool operator<(const QTreeWidgetItem& other) const override {
    const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
    if (column == Address)
      return QHostAddress(text(Address)).toIPv4Address() < QHostAddress(other.text(Address)).toIPv4Address();
    return QTreeWidgetItem::operator<(other);
  }
};

}  // namespace

// The build order matters: the list must exist before the layout adds it, connectControls needs
// every widget it connects, and updateCount needs LCount from buildPickRow.
TFleetScanForm::TFleetScanForm(QWidget* parent, DiscoverySettings discovery)
    : QDialog(parent), discovery_(std::make_unique<ORVCScanOrvaneDevice>(kDiscoveryReplyWaitMs, discovery)) {
  setObjectName(QStringLiteral("FleetScanForm"));
  setWindowTitle(QStringLiteral("Firmware upgrader - Scan devices for a fleet"));
  auto* top = new QHBoxLayout;
  BScan = new QPushButton(QStringLiteral("&Scan"), this);
  BScan->setObjectName(QStringLiteral("BFleetScan"));
  LState = new QLabel(this);
  LState->setObjectName(QStringLiteral("LFleetScanState"));
  top->addWidget(BScan);
  top->addWidget(LState, 1);

  QLayout* filters = buildFilterRow();
  buildList();
  QLayout* picks = buildPickRow();
  auto* buttons = new QDialogButtonBox(this);
  QPushButton* add = buttons->addButton(QStringLiteral("A&dd to the fleet"), QDialogButtonBox::AcceptRole);
  add->setObjectName(QStringLiteral("BAddToFleet"));
  buttons->addButton(QDialogButtonBox::Cancel);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(filters);
  layout->addWidget(LVDevices, 1);
  layout->addLayout(picks);
  layout->addWidget(buttons);

  connectControls(buttons);
  // The dialog opens at least 720 by 420, or larger when its contents ask for more.
  resize(sizeHint().expandedTo(QSize(720, 420)));
  updateCount();
}


// Each label is the buddy of its control, so its mnemonic (Alt+T, Alt+I) moves focus to that
// control.
QLayout* TFleetScanForm::buildFilterRow() {
  auto* filters = new QHBoxLayout;
  CBType = new QComboBox(this);
  CBType->setObjectName(QStringLiteral("CBType"));
  CBType->setAccessibleName(QStringLiteral("Device type filter"));
  EFilter = new QLineEdit(this);
  EFilter->setObjectName(QStringLiteral("EFilter"));
  EFilter->setPlaceholderText(QStringLiteral("Filter by address, name or MAC"));
  EFilter->setAccessibleName(QStringLiteral("Text filter"));
  EFilter->setClearButtonEnabled(true);
  auto* typeLabel = new QLabel(QStringLiteral("&Type:"), this);
  typeLabel->setBuddy(CBType);
  auto* textLabel = new QLabel(QStringLiteral("F&ilter:"), this);
  textLabel->setBuddy(EFilter);
  filters->addWidget(typeLabel);
  filters->addWidget(CBType);
  filters->addWidget(textLabel);
  filters->addWidget(EFilter, 1);

  return filters;
}

// Checking or unchecking a box emits itemChanged, so the count follows each click. Bulk changes
// block that signal and update the count once at the end.
void TFleetScanForm::buildList() {
  LVDevices = new QTreeWidget(this);
  LVDevices->setObjectName(QStringLiteral("LVFleetDevices"));
  LVDevices->setAccessibleName(QStringLiteral("Devices found"));
  LVDevices->setRootIsDecorated(false);
  LVDevices->setUniformRowHeights(true);
  LVDevices->setHeaderLabels({QStringLiteral("Address"), QStringLiteral("Name"), QStringLiteral("MAC"),
                              QStringLiteral("Type"), QStringLiteral("Version"), QStringLiteral("Plan")});
  LVDevices->setSortingEnabled(true);
  // Items are sorted from the start, so an item's position never tells its index into listed_;
  // kRowRole carries that index instead.
  LVDevices->sortByColumn(Address, Qt::AscendingOrder);
  LVDevices->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  connect(LVDevices, &QTreeWidget::itemChanged, this, [this] { updateCount(); });
}

// With auto-default off, Enter goes to the dialog's default button (Add) even while a pick button
// has focus.
QLayout* TFleetScanForm::buildPickRow() {
  auto* picks = new QHBoxLayout;
  BOutdated = new QPushButton(QStringLiteral("Select &outdated"), this);
  BOutdated->setObjectName(QStringLiteral("BSelectOutdated"));
  BAll = new QPushButton(QStringLiteral("&All"), this);
  BAll->setObjectName(QStringLiteral("BSelectAll"));
  BNone = new QPushButton(QStringLiteral("&None"), this);
  BNone->setObjectName(QStringLiteral("BSelectNone"));
  LCount = new QLabel(this);
  LCount->setObjectName(QStringLiteral("LFleetCount"));
  // The same auto-default rule applies to all three pick buttons.
  for (QPushButton* b : {BOutdated, BAll, BNone}) {
    b->setAutoDefault(false);
    picks->addWidget(b);
  }
  picks->addWidget(LCount, 1);

  return picks;
}

// scan_ is created here with this dialog as its parent. While a discovery runs, found_ counts each
// answer, and finished passes on only whether the scan was cancelled.
void TFleetScanForm::connectControls(QDialogButtonBox* buttons) {
  scan_ = new ScanJob(this);
  connect(scan_, &ScanJob::deviceFound, this, [this] {
    LState->setText(QStringLiteral("Scanning: %1 device(s) answered so far").arg(++found_));
  });
  connect(scan_, &ScanJob::finished, this, [this](bool, bool cancelled) { scanEnded(cancelled); });
  // The one button starts a scan or cancels the running one; BScanClick and scanEnded switch its
  // label between the two.
  connect(BScan, &QPushButton::clicked, this, [this] {
    if (scanning())
      cancelScan();
    else
      BScanClick();
  });
  connect(BOutdated, &QPushButton::clicked, this, [this] { selectOutdated(); });
  connect(BAll, &QPushButton::clicked, this, [this] { selectAll(); });
  connect(BNone, &QPushButton::clicked, this, [this] { selectNone(); });
  connect(CBType, &QComboBox::currentIndexChanged, this, [this] { applyFilters(); });
  connect(EFilter, &QLineEdit::textChanged, this, [this] { applyFilters(); });
  // The rows are emitted before accept closes the dialog.
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    emit devicesChosen(chosenRows());
    accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// The discovery goes before the engine it fills.
TFleetScanForm::~TFleetScanForm() { delete scan_; }

// This only affects the next listing; entries already listed keep the plan they were given.
void TFleetScanForm::setFile(FirmwarePtr file) { file_ = std::move(file); }

// The answer counter starts over for each scan. Devices are keyed by address.
void TFleetScanForm::BScanClick() {
  LState->setText(QStringLiteral("Start scanning..."));
  BScan->setText(QStringLiteral("Cancel"));
  found_ = 0;
  scan_->startNetworkScan(*discovery_, DeviceKey::Address);
}

bool TFleetScanForm::scanning() const { return scan_->running(); }

void TFleetScanForm::cancelScan() { scan_->cancel(); }

// Hiding or closing the dialog ends the discovery it started.
void TFleetScanForm::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  cancelScan();
}

// The list is rebuilt from every record the engine holds, even after a cancel, so whatever
// answered before the cancel is listed.
void TFleetScanForm::scanEnded(bool cancelled) {
  std::vector<const ORVCOrvaneDevice*> records;
  for (const auto& d : discovery_->networkDevices()) records.push_back(d.get());
  listRecords(records);
  BScan->setText(QStringLiteral("&Scan"));
  BScan->setEnabled(true);
  LState->setText(cancelled ? QStringLiteral("Scan cancelled") : QStringLiteral("Scan finished"));
  emit scanFinished();
}

// Blocks itemChanged while the items are filled in, so updateCount does not run once per item;
// applyFilters at the end updates the count once.
void TFleetScanForm::listRecords(const std::vector<const ORVCOrvaneDevice*>& records) {
  const QSignalBlocker block(LVDevices);
  LVDevices->clear();
  listed_.clear();
  QStringList types;
  for (const ORVCOrvaneDevice* d : records) {
    FleetRow row;
    row.job.ip = d->ipAddressText;
    row.job.name = d->nameRead ? d->deviceName : QString();
    row.job.mac = d->macAddressText;
    row.typeText = d->typeRead ? d->typeText : QString();
    row.plan = scannedPlan(*d, file_ ? file_->firmware.identification : orvane::FileIdentification{});
    // Without a file, the entry keeps only what the device reported: relation NotChecked, no
    // reason, and an empty Plan column.
    if (!file_) {
      // What the device told, without a plan yet.
      row.plan.relation = DeviceRelation::NotChecked;
      row.plan.reason.clear();
    }
    auto* item = new ScanItem(QStringList{row.job.ip, row.job.name, row.job.mac, row.typeText,
                                          d->versionsRead ? d->fwVersionText : QString(),
                                          file_ ? planWord(row.plan.relation) : QString()});
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Address, Qt::Unchecked);
    // The index is taken before the append, so it points at this row in listed_.
    item->setData(Address, kRowRole, int(listed_.size()));
    if (file_) item->setToolTip(Plan, planLine(row.plan));
    listed_.append(row);
    LVDevices->addTopLevelItem(item);
    // Collects each non-empty type once; the list is sorted for the combo box.
    if (!row.typeText.isEmpty() && !types.contains(row.typeText)) types << row.typeText;
  }
  types.sort();
  {
    // Rebuilding the combo box would otherwise call applyFilters for each item. The type filter
    // goes back to "All types", whose data is the empty string that matches every type.
    const QSignalBlocker blockType(CBType);
    CBType->clear();
    CBType->addItem(QStringLiteral("All types"), QString());
    for (const QString& t : types) CBType->addItem(t, t);
  }
  applyFilters();
}

// value() gives a default FleetRow when the index is out of range.
FleetRow TFleetScanForm::rowOf(const QTreeWidgetItem* item) const {
  return listed_.value(item->data(Address, kRowRole).toInt());
}

// An unknown type falls back to index 0, "All types".
void TFleetScanForm::setTypeFilter(const QString& type) {
  const int i = CBType->findData(type);
  CBType->setCurrentIndex(i < 0 ? 0 : i);
}

void TFleetScanForm::setTextFilter(const QString& text) { EFilter->setText(text); }

// The type must match exactly. The trimmed text matches when it occurs in any column, ignoring
// case; for example, "AA:bb" matches a MAC written as "aa:bb:cc:dd:ee:ff". Hiding an item keeps
// its check state, but chosenRows skips hidden items.
void TFleetScanForm::applyFilters() {
  const QString type = CBType->currentData().toString();
  const QString text = EFilter->text().trimmed();
  for (int i = 0; i < LVDevices->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = LVDevices->topLevelItem(i);
    bool shown = type.isEmpty() || item->text(Type) == type;
    if (shown && !text.isEmpty()) {
      shown = false;
      for (int c = 0; c < ListColumns && !shown; ++c) shown = item->text(c).contains(text, Qt::CaseInsensitive);
    }
    item->setHidden(!shown);
  }
  updateCount();
}

// The picks act on the entries the filters show; hidden ones are left unchecked, so that
// what is added is what the operator sees checked.
void TFleetScanForm::selectOutdated() {
  const QSignalBlocker block(LVDevices);
  for (int i = 0; i < LVDevices->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = LVDevices->topLevelItem(i);
    // An entry is checked only when it is shown and its plan counts as outdated; every other entry
    // is unchecked.
    item->setCheckState(Address, !item->isHidden() && outdated(rowOf(item).plan) ? Qt::Checked : Qt::Unchecked);
  }
  updateCount();
}

void TFleetScanForm::selectAll() {
  const QSignalBlocker block(LVDevices);
  for (int i = 0; i < LVDevices->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = LVDevices->topLevelItem(i);
    item->setCheckState(Address, item->isHidden() ? Qt::Unchecked : Qt::Checked);
  }
  updateCount();
}

void TFleetScanForm::selectNone() {
  const QSignalBlocker block(LVDevices);
  for (int i = 0; i < LVDevices->topLevelItemCount(); ++i) LVDevices->topLevelItem(i)->setCheckState(Address, Qt::Unchecked);
  updateCount();
}

// Rows come in the tree's current order, which follows the sort the operator chose.
QList<FleetRow> TFleetScanForm::chosenRows() const {
  QList<FleetRow> rows;
  for (int i = 0; i < LVDevices->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = LVDevices->topLevelItem(i);
    if (!item->isHidden() && item->checkState(Address) == Qt::Checked) rows.append(rowOf(item));
  }
  return rows;
}

// Both numbers cover only the shown entries. For example, 12 shown with 3 of them checked gives "3
// of 12 selected".
QString TFleetScanForm::countText() const {
  int shown = 0;
  for (int i = 0; i < LVDevices->topLevelItemCount(); ++i)
    if (!LVDevices->topLevelItem(i)->isHidden()) ++shown;
  return QStringLiteral("%1 of %2 selected").arg(chosenRows().size()).arg(shown);
}

void TFleetScanForm::updateCount() { LCount->setText(countText()); }
