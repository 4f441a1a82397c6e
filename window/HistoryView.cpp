/*
 * Shows the upgrade history file as a table that can be filtered and exported as CSV. reload reads
 * the records into records_, newest first, and calls applyFilters. applyFilters copies the records
 * that pass the device, day and result filters into shown_ and rebuilds the table from them.
 * exportCsv writes only shown_, so the file holds what the filters show. The constructor loads
 * nothing, so the table stays empty until reload is called.
 */
#include "window/HistoryView.h"

#include "common/AtomicFile.h"
#include "common/History.h"
#include "runs/FleetReportFile.h"
#include "runs/RunReport.h"
#include "window/FileDialogs.h"

#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// The order must match the list cellsOf returns, because the table and the CSV header both take
// their column titles from here.
const QStringList kColumns{QStringLiteral("Time"),   QStringLiteral("Address"), QStringLiteral("Name"),
                           QStringLiteral("MAC"),    QStringLiteral("Type"),    QStringLiteral("From"),
                           QStringLiteral("To"),     QStringLiteral("Result"),  QStringLiteral("Seconds"),
                           QStringLiteral("Reason")};

// A version or type field of a record: {"number": n, "text": "3.11"} or null.
QString versionField(const QJsonObject& r, const char* key) {
  // An absent or null field gives an empty object, so its cell is an empty string rather than an
  // error.
  return r.value(QLatin1String(key)).toObject().value(QStringLiteral("text")).toString();
}

// A record for which isActivatingRecord holds shows the interrupted text instead of its stored
// result. The result filter compares against this same value, so the combo box entry for that text
// matches these records.
QString resultOf(const QJsonObject& r) {
  return isActivatingRecord(r) ? QString::fromLatin1(kInterruptedAfterActivation) : r.value("result").toString();
}

QStringList cellsOf(const QJsonObject& r) {
  // Seconds get one decimal (12.34 becomes "12.3"), and a non-number leaves the cell empty. The
  // time is local here, but exportCsv swaps it for UTC.
  return {historyRecordTime(r).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
          r.value("ip").toString(),
          r.value("name").toString(),
          r.value("mac").toString(),
          versionField(r, "type"),
          versionField(r, "from"),
          versionField(r, "to"),
          resultOf(r),
          r.value("seconds").isDouble() ? QString::number(r.value("seconds").toDouble(), 'f', 1) : QString(),
          r.value("reason").toString()};
}

}  // namespace

THistoryForm::THistoryForm(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("HistoryForm"));
  setWindowTitle(QStringLiteral("Firmware upgrader - History"));
  // Closing this window is not counted when deciding whether the application quits because its
  // last window closed.
  setAttribute(Qt::WA_QuitOnClose, false);
  // The default save chooser; the Export button asks for its path through this member, so it can
  // be replaced.
  saveDialog = [this](const QString& caption, const QString& name, const QString& filter) {
    return filedialogs::saveFile(this, caption, name, filter);
  };

  QLayout* filters = buildFilterRow();
  buildTable();
  QLayout* bottom = buildBottomRow();

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(filters);
  layout->addWidget(TVHistory, 1);
  layout->addLayout(bottom);

  connectControls();
  // The size follows the font: 140 digit widths wide and 30 text lines tall.
  const int digit = fontMetrics().horizontalAdvance(QLatin1Char('0'));
  resize(digit * 140, fontMetrics().height() * 30);
}

QLayout* THistoryForm::buildFilterRow() {
  EDevice = new QLineEdit(this);
  EDevice->setObjectName(QStringLiteral("EHistoryDevice"));
  EDevice->setPlaceholderText(QStringLiteral("Address, name or MAC"));
  EDevice->setAccessibleName(QStringLiteral("Device filter"));
  EDevice->setClearButtonEnabled(true);
  DSince = new QDateEdit(this);
  DSince->setObjectName(QStringLiteral("DHistorySince"));
  DSince->setCalendarPopup(true);
  DSince->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
  // The minimum date stands for "no day filter"; it shows as this text, and applyFilters treats it
  // as an invalid date.
  DSince->setSpecialValueText(QStringLiteral("any day"));
  DSince->setMinimumDate(QDate(2000, 1, 1));
  DSince->setDate(DSince->minimumDate());
  DSince->setAccessibleName(QStringLiteral("Since day"));
  CBResult = new QComboBox(this);
  CBResult->setObjectName(QStringLiteral("CBHistoryResult"));
  CBResult->setAccessibleName(QStringLiteral("Result filter"));
  // Empty data means no result filter; applyFilters skips the check when the data is empty.
  CBResult->addItem(QStringLiteral("All results"), QString());
  for (RunResult r : {RunResult::Upgraded, RunResult::Current, RunResult::Failed, RunResult::Unreachable,
                      RunResult::Incompatible, RunResult::Unconfirmed, RunResult::Cancelled, RunResult::Busy,
                      RunResult::FileRefused, RunResult::Refused})
    CBResult->addItem(toString(r), toString(r));
  // Its data is the text resultOf gives activating records, so choosing it shows only those
  // records.
  CBResult->addItem(QString::fromLatin1(kInterruptedAfterActivation), QString::fromLatin1(kInterruptedAfterActivation));


  auto* filters = new QHBoxLayout;
  auto labelFor = [this](const QString& text, QWidget* buddy) {
    auto* l = new QLabel(text, this);
    l->setBuddy(buddy);
    return l;
  };
  filters->addWidget(labelFor(QStringLiteral("&Device:"), EDevice));
  filters->addWidget(EDevice, 1);
  filters->addWidget(labelFor(QStringLiteral("&Since:"), DSince));
  filters->addWidget(DSince);
  filters->addWidget(labelFor(QStringLiteral("&Result:"), CBResult));
  filters->addWidget(CBResult);

  return filters;
}

void THistoryForm::buildTable() {
  TVHistory = new QTableWidget(this);
  TVHistory->setObjectName(QStringLiteral("TVHistory"));
  TVHistory->setAccessibleName(QStringLiteral("Upgrade history"));
  TVHistory->setColumnCount(int(kColumns.size()));
  TVHistory->setHorizontalHeaderLabels(kColumns);
  TVHistory->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TVHistory->setSelectionBehavior(QAbstractItemView::SelectRows);
  TVHistory->verticalHeader()->setVisible(false);
  TVHistory->horizontalHeader()->setStretchLastSection(true);
}

QLayout* THistoryForm::buildBottomRow() {
  LState = new QLabel(this);
  LState->setObjectName(QStringLiteral("LHistoryState"));
  BReload = new QPushButton(QStringLiteral("Re&load"), this);
  BReload->setObjectName(QStringLiteral("BHistoryReload"));
  BExport = new QPushButton(QStringLiteral("&Export CSV..."), this);
  BExport->setObjectName(QStringLiteral("BHistoryExport"));
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(LState, 1);
  bottom->addWidget(BReload);
  bottom->addWidget(BExport);

  return bottom;
}

void THistoryForm::connectControls() {
  connect(EDevice, &QLineEdit::textChanged, this, [this] { applyFilters(); });
  connect(DSince, &QDateEdit::dateChanged, this, [this] { applyFilters(); });
  connect(CBResult, &QComboBox::currentIndexChanged, this, [this] { applyFilters(); });
  connect(BReload, &QPushButton::clicked, this, [this] { reload(); });
  connect(BExport, &QPushButton::clicked, this, [this] {
    const QString path = saveDialog(QStringLiteral("Export history"), QStringLiteral("history.csv"),
                                    QStringLiteral("CSV files (*.csv)"));
    if (!path.isEmpty()) exportCsv(path);
  });
}

void THistoryForm::reload() {
  int skipped = 0;
  // skipped counts lines that could not be read. The list is reversed so that the last record read
  // is listed first.
  QList<QJsonObject> records = withoutSupersededActivations(readHistory(historyFilePath(), QDateTime(), &skipped));
  std::reverse(records.begin(), records.end());
  records_ = records;
  applyFilters();
  // This is appended after applyFilters, because applyFilters overwrites the state line.
  if (skipped > 0) LState->setText(LState->text() + QStringLiteral(" (%1 unreadable lines left out)").arg(skipped));
}

void THistoryForm::setDeviceFilter(const QString& text) { EDevice->setText(text); }

// An invalid day resets the filter to the minimum date, which means any day.
void THistoryForm::setSinceFilter(const QDate& day) { DSince->setDate(day.isValid() ? day : DSince->minimumDate()); }

void THistoryForm::setResultFilter(const QString& result) {
  const int i = CBResult->findData(result);
  // A result with no entry in the combo box falls back to index 0, "All results".
  CBResult->setCurrentIndex(i < 0 ? 0 : i);
}

QList<QJsonObject> THistoryForm::shownRecords() const { return shown_; }

void THistoryForm::applyFilters() {
  const QString device = EDevice->text().trimmed();
  const QDate since = DSince->date() == DSince->minimumDate() ? QDate() : DSince->date();
  const QString result = CBResult->currentData().toString();
  shown_.clear();
  for (const QJsonObject& r : std::as_const(records_)) {
    // A row is kept when the text is a case-insensitive substring of its address, name or MAC; for
    // example "10.77.1" keeps every address that contains it.
    if (!device.isEmpty() && !r.value("ip").toString().contains(device, Qt::CaseInsensitive) &&
        !r.value("name").toString().contains(device, Qt::CaseInsensitive) &&
        !r.value("mac").toString().contains(device, Qt::CaseInsensitive))
      continue;
    // Compares the local date, the same date the Time column shows.
    if (since.isValid() && historyRecordTime(r).toLocalTime().date() < since) continue;
    if (!result.isEmpty() && resultOf(r) != result) continue;
    shown_.append(r);
  }
  // Sorting is turned off while filling, so that rows cannot be reordered between setItem calls
  // and end up with mixed cells.
  TVHistory->setSortingEnabled(false);
  // The row count follows shown_; each setItem gives the table a new item, replacing any item
  // already in that cell.
  TVHistory->setRowCount(int(shown_.size()));
  for (int row = 0; row < shown_.size(); ++row) {
    const QStringList cells = cellsOf(shown_[row]);
    for (int c = 0; c < cells.size(); ++c) TVHistory->setItem(row, c, new QTableWidgetItem(cells[c]));
  }
  TVHistory->resizeColumnsToContents();
  // For example, "3 of 40 runs" when 3 of 40 loaded records pass the filters.
  LState->setText(QStringLiteral("%1 of %2 runs").arg(shown_.size()).arg(records_.size()));
}

bool THistoryForm::exportCsv(const QString& path) {
  // The header uses the same titles as the table, and lines end in CRLF.
  QByteArray text = kColumns.join(u',').toUtf8() + "\r\n";
  for (const QJsonObject& r : std::as_const(shown_)) {
    QStringList cells = cellsOf(r);
    cells[0] = utcTimeText(historyRecordTime(r));  // a file keeps the time in UTC, as the history does
    for (QString& c : cells) c = csvField(c);
    text += cells.join(u',').toUtf8() + "\r\n";
  }
  // A non-empty return is the problem text: it goes on the state line and the export reports
  // false.
  if (const QString problem = orvane::writeFileAtomically(path, text); !problem.isEmpty()) {
    LState->setText(QStringLiteral("The history could not be written to %1: %2").arg(path, problem));
    return false;
  }
  // The count is shown_.size(), the filtered rows, not every loaded record.
  LState->setText(QStringLiteral("%1 runs written to %2.").arg(shown_.size()).arg(path));
  return true;
}
