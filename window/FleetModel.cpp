/*
 * Shows the fleet's devices as a flat Qt table of FleetRow entries, one column per Column value. A
 * running fleet's reports (deviceStarted, deviceStage, deviceProgress, deviceFinished) change
 * rows_ at once, but they only add the row index to dirty_ and start the refresh timer. flush, run
 * by that timer or called directly, sends one dataChanged per dirty row and countsChanged when a
 * start or an end changed the counts. Row numbers are source-model rows, so callers that use a
 * sorting proxy must map their indexes first. setRows and clear reset the whole table and forget
 * the pending indexes.
 */
#include "window/FleetModel.h"

#include "runs/FleetPlan.h"

#include <QHostAddress>
#include <array>

using orvane::proto::versionText;

namespace {

// headerData indexes this array by section, so the labels must follow the Column enum's order.
const std::array<const char*, FleetModel::ColumnCount> kHeaders{
    "Address", "Name", "MAC", "Type", "Installed", "File version", "Plan", "Stage", "Progress", "Result",
    "Time", "Reason"};

// The version of the file a row's device gets (the network device's, else the I2C one's).
const FirmwarePtr& rowFile(const FleetRow& row) { return row.job.bin ? row.job.bin : row.job.bi2; }

// A running row shows its live clock; a finished one shows the seconds its summary holds. -1 means
// no time: data shows it as an empty cell, and it sorts below every real time. For example, 1534
// ms elapsed gives 1.534, which is shown as "1.5 s".
double rowSeconds(const FleetRow& row) {
  if (row.running && row.clock.isValid()) return row.clock.elapsed() / 1000.0;
  return row.result ? row.result->seconds : -1;
}

// Prefers the version the last run left on the device (to, when known), then the version read
// before the run (from) in the reported facts, then the scan's plan. It is empty when nothing was
// read.
QString installedText(const FleetRow& row) {
  const DeviceFacts& d = row.result ? reportedDevice(*row.result) : row.plan;
  if (row.result && d.toKnown) return versionText(d.to);
  if (d.read) return versionText(d.from);
  return row.plan.read ? versionText(row.plan.from) : QString();
}

}  // namespace

// The timer is only set up here: touch starts it, and flush stops it once no row is running.
FleetModel::FleetModel(QObject* parent) : QAbstractTableModel(parent) {
  refresh_.setInterval(kRefreshMs);
  connect(&refresh_, &QTimer::timeout, this, &FleetModel::flush);
}

// The table is flat: a valid parent has no children.
int FleetModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int FleetModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : ColumnCount; }

// Only horizontal display headers come from kHeaders; every other request, and any section out of
// range, goes to the base class.
QVariant FleetModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= ColumnCount)
    return QAbstractTableModel::headerData(section, orientation, role);
  return QString::fromLatin1(kHeaders[size_t(section)]);
}

QVariant FleetModel::data(const QModelIndex& index, int role) const {
  // Rejects invalid indexes, indexes outside the table and child indexes, so rows_[index.row()]
  // below is in range.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const FleetRow& row = rows_[index.row()];
  const int column = index.column();
  // Only the Progress column has a percentage; ProgressDelegate reads this role to decide whether
  // to draw a bar.
  if (role == PercentRole) return column == Progress ? row.progress : QVariant();
  if (role == SortRole) {
    switch (column) {
      case Address: return QHostAddress(row.job.ip).toIPv4Address();
      case Progress: return row.progress;
      case Time: return rowSeconds(row);
      default: break;
    }
    role = Qt::DisplayRole;
  }
  // The reason can be longer than its column, so its tooltip repeats the full text.
  if (role == Qt::ToolTipRole && column == Reason) return data(index, Qt::DisplayRole);
  if (role != Qt::DisplayRole) return {};
  switch (column) {
    case Address: return row.job.ip;
    case Name: return row.job.name;
    case Mac: return row.job.mac;
    // Uses the type text the scan gave; without it, the type read into the plan, if it was read.
    case Type: return row.typeText.isEmpty() && row.plan.read ? versionText(row.plan.type) : row.typeText;
    case Installed: return installedText(row);
    case FileVersion: {
      const FirmwarePtr& file = rowFile(row);
      return file ? versionText(file->firmware.identification.fileFirmwareVersion) : QString();
    }
    case Plan: return planWord(row.plan.relation);
    case Stage: return row.stage;
    // -1 (no bar) shows as an empty cell rather than "-1 %".
    case Progress: return row.progress >= 0 ? QStringLiteral("%1 %").arg(row.progress) : QString();
    // A running row says "running" even when it holds an older result.
    case Result: return row.running ? QStringLiteral("running") : row.result ? toString(row.result->result) : QString();
    case Time: {
      const double s = rowSeconds(row);
      return s < 0 ? QString() : QStringLiteral("%1 s").arg(s, 0, 'f', 1);
    }
    // The reason belongs to the last finished run, so it is hidden while a run is going.
    case Reason: return row.result && !row.running ? row.result->reason : QString();
    default: return {};
  }
}

// A reset invalidates every row number, so pending dirty indexes are dropped along with the old
// rows.
void FleetModel::setRows(QList<FleetRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  dirty_.clear();
  endResetModel();
  emit countsChanged();
}

int FleetModel::addRows(const QList<FleetRow>& rows) {
  QSet<QString> known;
  for (const FleetRow& r : rows_) known.insert(r.job.ip);
  QList<FleetRow> fresh;
  for (const FleetRow& r : rows)
    if (!known.contains(r.job.ip)) {
      known.insert(r.job.ip);
      fresh.append(r);
    }
  if (fresh.isEmpty()) return 0;
  // The new rows take positions size .. size + fresh - 1 at the end. For example, 5 rows plus 2
  // fresh ones insert 5..6.
  beginInsertRows({}, int(rows_.size()), int(rows_.size() + fresh.size() - 1));
  rows_.append(fresh);
  endInsertRows();
  emit countsChanged();
  return int(fresh.size());
}

void FleetModel::clear() { setRows({}); }

// Rows with files of their own keep both their files and their plan. Every other row is planned
// again from the facts the scan read, against the new bin's identification.
void FleetModel::setFiles(const FirmwarePtr& bin, const FirmwarePtr& web) {
  for (FleetRow& row : rows_) {
    if (row.ownFiles) continue;
    row.job.bin = bin;
    row.job.web = web;
    // Copied before the plan is cleared, because the rebuild reads the old facts.
    const DeviceFacts was = row.plan;
    row.plan = DeviceFacts{};
    // kNoVersion in the facts becomes "no hardware version" for scannedPlan.
    if (was.read && bin)
      row.plan = scannedPlan(quint32(was.type), quint32(was.from),
                             was.hardware == orvane::proto::kNoVersion ? std::nullopt : std::optional(quint32(was.hardware)),
                             bin->firmware.identification);
    else if (was.read) {
      // Without a bin there is nothing to plan against: the read facts are kept, and the relation
      // and reason stay at their defaults.
      row.plan.read = true;
      row.plan.type = was.type;
      row.plan.from = was.from;
      row.plan.hardware = was.hardware;
    }
  }
  // Any column of any row may have changed, so a single range covering the whole table is sent.
  if (!rows_.isEmpty()) emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, ColumnCount - 1));
}

// Nothing reaches the views here. The row only waits for the next flush, at most kRefreshMs later.
void FleetModel::touch(int r) {
  dirty_.insert(r);
  if (!refresh_.isActive()) refresh_.start();
}

// Clears the last run's result and stage so the row shows only the new run, and restarts the row's
// clock for the Time column.
void FleetModel::deviceStarted(int r) {
  FleetRow& row = rows_[r];
  row.running = true;
  row.result.reset();
  row.stage.clear();
  // -1 hides the bar until the first progress report.
  row.progress = -1;
  row.clock.start();
  countsDirty_ = true;
  touch(r);
}

// Each stage starts without a bar; its own progress reports bring the bar back.
void FleetModel::deviceStage(int r, orvane::engine::UpgradeStage stage) {
  rows_[r].stage = toString(stage);
  rows_[r].progress = -1;
  touch(r);
}

void FleetModel::deviceProgress(int r, int percent) {
  // A stage's progress never goes back within the stage.
  if (percent <= rows_[r].progress) return;
  // Clamps only from above in practice: any value reaching here is already greater than the stored
  // one, which is at least -1.
  rows_[r].progress = qBound(0, percent, 100);
  touch(r);
}

void FleetModel::deviceFinished(int r, const RunSummary& summary) {
  FleetRow& row = rows_[r];
  row.running = false;
  row.result = summary;
  row.progress = -1;
  row.stage = toString(summary.stage);
  // Only an Upgrade run counts as an attempt; a Check leaves the number as it was.
  if (summary.mode == RunMode::Upgrade) row.attempt = summary.attempt;
  // What the run read of the device is the plan from now on.
  const DeviceFacts& read = reportedDevice(summary);
  // A Check replaces the plan only when it actually read the device and judged a relation. After
  // an Upgrade, the read facts replace the plan only when the run did not activate the new
  // firmware.
  if (read.read && read.relation != DeviceRelation::NotChecked && summary.mode == RunMode::Check) row.plan = read;
  if (read.read && summary.mode == RunMode::Upgrade && !summary.activated) row.plan = read;
  countsDirty_ = true;
  touch(r);
}

// Neither the running flag nor the clock is touched here: deviceStarted sets those when each
// device really starts.
void FleetModel::resetRuns(const QList<int>& rows) {
  for (int r : rows) {
    rows_[r].result.reset();
    rows_[r].stage.clear();
    rows_[r].progress = -1;
    touch(r);
  }
  countsDirty_ = true;
  // Flushes at once, so the views show the cleared rows before the new run's first reports arrive.
  flush();
}

// Running rows are sent on every tick, dirty or not, so their Time column keeps counting. The
// timer stops only after a tick that found none running, and that tick still sends the dirty rows.
void FleetModel::flush() {
  bool anyRunning = false;
  for (int r = 0; r < rows_.size(); ++r)
    if (rows_[r].running) {
      dirty_.insert(r);  // their time goes on
      anyRunning = true;
    }
  for (int r : std::as_const(dirty_))
    if (r < rows_.size()) emit dataChanged(index(r, 0), index(r, ColumnCount - 1));
  dirty_.clear();
  if (!anyRunning) refresh_.stop();
  if (countsDirty_) {
    countsDirty_ = false;
    emit countsChanged();
  }
}

QString FleetModel::countsText() const {
  // Fixes the order of the parts in the text; a result missing from this list is never shown.
  static constexpr RunResult kOrder[] = {RunResult::Upgraded,   RunResult::Current,     RunResult::Checked,
                                         RunResult::Match,      RunResult::Mismatch,    RunResult::Unreachable,
                                         RunResult::Failed,     RunResult::Incompatible, RunResult::Unconfirmed,
                                         RunResult::FileRefused, RunResult::Refused,    RunResult::Busy,
                                         RunResult::Cancelled,  RunResult::NotStarted,  RunResult::Skipped};
  QMap<RunResult, int> counts;
  int running = 0;
  // A running row counts as running and never under its earlier result.
  for (const FleetRow& row : rows_) {
    if (row.running)
      ++running;
    else if (row.result)
      ++counts[row.result->result];
  }
  QStringList parts;
  for (RunResult r : kOrder)
    if (counts.value(r) > 0) parts << QStringLiteral("%1 %2").arg(counts.value(r)).arg(toString(r));
  if (running > 0) parts << QStringLiteral("%1 running").arg(running);
  // With no results and no running rows, the text only gives the size: one row reads "1 device",
  // twelve read "12 devices".
  if (parts.isEmpty()) return rows_.size() == 1 ? QStringLiteral("1 device") : QStringLiteral("%1 devices").arg(rows_.size());
  // The parts are joined and the total is added; for example, counts of 7 and 2 in a table of 10
  // end in " of 10".
  return parts.join(QStringLiteral(", ")) + QStringLiteral(" of %1").arg(rows_.size());
}
