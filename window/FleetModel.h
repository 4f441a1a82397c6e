#pragma once

#include "engine/UpgradeReport.h"
#include "runs/RunReport.h"
#include "runs/UpgradeJob.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QList>
#include <QSet>
#include <QTimer>
#include <optional>

// One device of the fleet view: what to do with it, what its plan is, and how its last
// run went.
struct FleetRow {
  UpgradeJob job;
  // The job names files of its own (a targets file's line); otherwise it gets the view's.
  bool ownFiles = false;
  QString typeText;       // as the scan named it ("18.3"), empty when not known
  DeviceFacts plan;       // from the scan, then from a Check or a run that read the device
  QString stage;          // the running stage's name
  int progress = -1;      // 0..100 while a transfer runs; -1: no bar
  bool running = false;
  QElapsedTimer clock;    // since the device started
  std::optional<RunSummary> result;  // the last run's end (a Check's too)
  int attempt = 0;        // upgrade runs that ended for this device
};

// The devices of the fleet view as a table. Reports of a running fleet change the rows at
// once but reach the views at most every kRefreshMs: fifty devices uploading at once
// report hundreds of times a second, far more than anyone can read.
class FleetModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { Address, Name, Mac, Type, Installed, FileVersion, Plan, Stage, Progress, Result, Time, Reason,
                ColumnCount };
  // The value a column sorts by (an address by its number, times and progress as numbers).
  static constexpr int SortRole = Qt::UserRole;
  // Progress: the percentage (int), or -1 without a bar.
  static constexpr int PercentRole = Qt::UserRole + 1;
  static constexpr int kRefreshMs = 250;

  explicit FleetModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  void setRows(QList<FleetRow> rows);
  // Adds the rows whose address is not in the table yet; returns how many were added.
  int addRows(const QList<FleetRow>& rows);
  void clear();
  // The view's files changed: rows without files of their own take them, and their plan
  // is made again from what the scan read.
  void setFiles(const FirmwarePtr& bin, const FirmwarePtr& web);
  const QList<FleetRow>& rows() const { return rows_; }
  const FleetRow& row(int r) const { return rows_[r]; }

  // A fleet's reports, by row.
  void deviceStarted(int r);
  void deviceStage(int r, orvane::engine::UpgradeStage stage);
  void deviceProgress(int r, int percent);
  void deviceFinished(int r, const RunSummary& summary);
  // Rows about to run again: their last result and stage are forgotten.
  void resetRuns(const QList<int>& rows);

  // "7 upgraded, 2 current, 1 unreachable of 10"; "10 devices" before any result. Running
  // devices are counted as "n running".
  QString countsText() const;

  // Sends the changes held back so far to the views now.
  void flush();

 signals:
  // The counts changed (sent with the rows' refresh).
  void countsChanged();

 private:
  void touch(int r);

  QList<FleetRow> rows_;
  QSet<int> dirty_;
  bool countsDirty_ = false;
  QTimer refresh_;
};
