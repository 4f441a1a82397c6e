#pragma once

#include "discovery/ScanOrvaneModule.h"
#include "runs/FirmwareStore.h"
#include "window/FleetModel.h"

#include <QDialog>
#include <QList>
#include <memory>

class QComboBox;
class ScanJob;
class QLabel;
class QLayout;
class QDialogButtonBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// The scan dialog of the fleet view: one discovery lists the devices with a check box
// each and the plan the chosen file gives them; the operator narrows the list by type and
// text and picks the devices (all, none, or the outdated ones) for the fleet. It has a
// discovery engine of its own, so the records of the main window's scan stay as they are.
// The discovery runs in the event loop: the dialog stays responsive, tells how many
// devices answered so far, and its Scan button reads "Cancel" meanwhile.
class TFleetScanForm : public QDialog {
  Q_OBJECT

 public:
  TFleetScanForm(QWidget* parent, DiscoverySettings discovery);
  ~TFleetScanForm() override;

  // The file the plans are made for (may be null: no plan).
  void setFile(FirmwarePtr file);
  // Starts the discovery; scanFinished tells its end, once what answered is listed.
  void BScanClick();
  // Ends a running discovery at once; what answered so far is listed.
  void cancelScan();
  bool scanning() const;
  // Lists these records (a test gives them without a network).
  void listRecords(const std::vector<const ORVCOrvaneDevice*>& records);

  void selectOutdated();
  void selectAll();
  void selectNone();
  void setTypeFilter(const QString& type);  // empty: every type
  void setTextFilter(const QString& text);
  // The checked devices, as fleet rows, in list order.
  QList<FleetRow> chosenRows() const;
  // "3 of 12 selected" (of those listed).
  QString countText() const;

  QTreeWidget* LVDevices = nullptr;
  QPushButton* BScan = nullptr;
  QPushButton* BOutdated = nullptr;
  QPushButton* BAll = nullptr;
  QPushButton* BNone = nullptr;
  QComboBox* CBType = nullptr;
  QLineEdit* EFilter = nullptr;
  QLabel* LCount = nullptr;
  QLabel* LState = nullptr;

 signals:
  void scanFinished();
  // Add: the checked devices go to the fleet.
  void devicesChosen(const QList<FleetRow>& rows);

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  QLayout* buildFilterRow();
  void buildList();
  QLayout* buildPickRow();
  void connectControls(QDialogButtonBox* buttons);
  void scanEnded(bool cancelled);
  void applyFilters();
  void updateCount();
  FleetRow rowOf(const QTreeWidgetItem* item) const;

  std::unique_ptr<ORVCScanOrvaneDevice> discovery_;
  ScanJob* scan_ = nullptr;
  int found_ = 0;  // devices that answered the running discovery so far
  FirmwarePtr file_;
  // What each entry shows, kept apart from the engine's records (valid until its next scan).
  QList<FleetRow> listed_;
};
