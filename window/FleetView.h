#pragma once

#include "discovery/ScanOrvaneModule.h"
#include "runs/FirmwareStore.h"
#include "runs/FleetRunner.h"
#include "runs/RunSettings.h"
#include "window/FleetModel.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QLayout;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QSpinBox;
class QTableView;
class TFleetScanForm;
class THistoryForm;

// The fleet view: many devices upgraded in one go. The devices come from a scan (with
// check boxes), a typed address, range or block, or a targets file; the table shows each
// one's plan and how its run goes, the counts bar the whole. Check reads every device and
// writes nothing; Start runs the fleet (a FleetRunner on this window's thread: each device's
// engine runs on a thread of its own, so the window never waits on a device); Stop is the
// command line's safe stop.
class TFleetForm : public QWidget {
  Q_OBJECT

 public:
  // The controls (Jobs, Reflash current, Allow downgrade, the rollout) start from
  // `settings`, the configuration's; the runs use the controls' values over them. Files are
  // loaded through `store`, shared with the main window.
  TFleetForm(const RunSettings& settings, std::shared_ptr<FirmwareStore> store, QWidget* parent = nullptr);
  // The built-in choices with these waits, and a store of its own.
  TFleetForm(EngineSettings engine, DiscoverySettings discovery, QWidget* parent = nullptr);
  ~TFleetForm() override;

  FleetModel* model() const { return model_; }
  QSortFilterProxyModel* proxy() const { return proxy_; }
  QTableView* table() const { return table_; }
  TFleetScanForm* scanForm() const { return scanForm_; }
  // The runner of the Check or run going on (null between runs).
  FleetRunner* runner() const { return runner_.get(); }
  bool running() const { return runner_ != nullptr; }

  // The files every device gets (a targets file's line may name its own).
  bool loadBinFile(const QString& path);
  bool loadWebFile(const QString& path);
  const FirmwarePtr& binFile() const { return bin_; }

  // Devices for the table; a device already there is not added twice.
  void addRows(const QList<FleetRow>& rows);
  // Asks the addresses of a typed target ("10.77.1.3", "10.77.1.10-10.77.1.40",
  // "10.77.2.0/24") or of a targets file and adds those that answer (a single address is
  // added also when it does not answer: a routed device may not answer discovery). Runs on
  // a thread of its own; devicesAdded comes at the end.
  void addTargetsText(const QString& text);
  void addTargetsFile(const QString& path);

  // The actions, public so that tests drive them as the buttons do.
  void checkClicked();
  void startClicked();
  void stopClicked();
  void retryFailedClicked();
  bool exportReport(const QString& path);
  bool saveTargets(const QString& path);
  void clearDevices();

  // The settings a Check or run now gets: the starting ones with the controls' values, each
  // control that differs from its starting value named as their origin. nullopt (and the
  // state line says why) when the waves or the failure limit do not read.
  std::optional<RunSettings> runSettings();

  // The rows a Retry failed runs again: failed, unreachable, unconfirmed, cancelled, not
  // started, busy.
  QList<int> failedRows() const;

  // Hooks the tests replace: the file dialogs.
  using FileChooser = std::function<QString(const QString& caption, const QString& filter)>;
  using SaveChooser = std::function<QString(const QString& caption, const QString& name, const QString& filter)>;
  FileChooser openDialog;
  SaveChooser saveDialog;

  QPushButton* BCheck = nullptr;
  QPushButton* BStart = nullptr;
  QPushButton* BStop = nullptr;
  QPushButton* BRetry = nullptr;
  QPushButton* BExport = nullptr;
  QPushButton* BSaveTargets = nullptr;
  QPushButton* BScanDevices = nullptr;
  QPushButton* BAddAddress = nullptr;
  QPushButton* BOpenTargets = nullptr;
  QPushButton* BClear = nullptr;
  QPushButton* BOpenBin = nullptr;
  QPushButton* BOpenWeb = nullptr;
  QPushButton* BHistory = nullptr;
  QLineEdit* EAddress = nullptr;
  QSpinBox* SJobs = nullptr;
  // The rollout: canary devices, waves, failure limit (runs/RolloutPolicy.h).
  QSpinBox* SCanary = nullptr;
  QLineEdit* EWaves = nullptr;
  QLineEdit* EMaxFailures = nullptr;
  QCheckBox* CReflash = nullptr;
  QCheckBox* CDowngrade = nullptr;
  QLabel* LCounts = nullptr;
  QLabel* LBinFile = nullptr;
  QLabel* LWebFile = nullptr;
  QLabel* LState = nullptr;

 signals:
  // A Check or run ended (its rows are final).
  void fleetFinished();
  // The devices asked for by a typed target or a targets file were added (or not).
  void devicesAdded();

 private:
  void buildLayout();
  QLayout* buildFileRows();
  QLayout* buildDeviceRow();
  void buildTable();
  QLayout* buildOptionsRow();
  QLayout* buildActionRow();
  void connectActions();
  void showFiles();
  void updateButtons();
  void run(RunMode mode, const QList<int>& rows);
  // The rollout the controls ask for; nullopt (and the state line says why) when a value
  // does not read.
  std::optional<RolloutPolicy> rolloutPolicy();
  void showSettings();
  void runnerFinished();
  UpgradeJob jobFor(const FleetRow& row, RunMode mode) const;
  QString startQuestion() const;
  void openScan();
  void openHistory();

  const RunSettings settings_;
  const std::shared_ptr<FirmwareStore> store_;
  FleetModel* model_ = nullptr;
  QSortFilterProxyModel* proxy_ = nullptr;
  QTableView* table_ = nullptr;
  TFleetScanForm* scanForm_ = nullptr;
  QPointer<THistoryForm> history_;
  FirmwarePtr bin_, web_;
  QString binPath_, webPath_;
  std::unique_ptr<FleetRunner> runner_;
  // The table row of each job of the runner.
  QList<int> runRows_;
  QSet<int> ended_;
  QDateTime started_;
  bool lastStopped_ = false;
  FleetStopReason lastStopReason_ = FleetStopReason::None;
  double lastSeconds_ = 0;
  QString stopDetail_;
  bool probing_ = false;
};
