#pragma once

#include "window/Controls.h"

#include <QMargins>
#include <QString>
#include <QTreeWidgetItem>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class ORVCOrvaneDevice;
class ORVCScanOrvaneDevice;
class QLabel;
class QPushButton;
class QTreeWidget;
class ScanJob;

// Gives the discovery engine the scan dialogs use; null once it is gone.
using DiscoveryAccess = std::function<ORVCScanOrvaneDevice*()>;

// One entry of a device list: the record it shows (owned by the discovery engine and
// valid until the next scan of the same kind; null for the "Processing..." entry).
// Entries sort by their caption (first column) through LVDevicesCompare.
class DeviceListItem : public QTreeWidgetItem {
 public:
  DeviceListItem(const QStringList& columns, const ORVCOrvaneDevice* record)
      : QTreeWidgetItem(columns), record(record) {}
  bool operator<(const QTreeWidgetItem& other) const override;

  const ORVCOrvaneDevice* record;
};

// What the two scan dialogs share: the state labels, the Scan button, the device list
// and the hand-over of a picked record. Both are non-modal and stay on top. A scan runs
// in the event loop (ScanJob): the dialog stays responsive, lists each device as it is
// found, and its Scan button reads "Cancel" meanwhile and ends the scan at once. They tell
// what happens by their signals and leave the main window to the main window, which
// hides itself while a dialog is shown and shows itself again when it hands back.
class DeviceListDialog : public QWidget {
  Q_OBJECT

 public:
  // Compares two captions by their character codes: 1, -1 or 0.
  static int LVDevicesCompare(const QString& first, const QString& second);

  // Empties the list (the records it refers to may be about to go).
  void clearList();

  // The controls that change; the captions (Label1 to Label3) are fixed.
  QLabel* LIPScan = nullptr;
  QLabel* LStateUDP = nullptr;
  QPushButton* BScan = nullptr;
  QTreeWidget* LVDevices = nullptr;

  // Starts a scan; its end is told by scanFinished.
  virtual void BScanClick() = 0;
  // The Scan button: while a scan runs it cancels it; otherwise it starts one and returns
  // once the scan has ended, so that the list is complete when the click is done. The
  // dialog stays responsive meanwhile (a local event loop serves it), and this same
  // button cancels the scan.
  void scanButtonClicked();
  // Ends the running scan at once; the records found so far are listed.
  void cancelScan();
  bool scanning() const;
  // Hands the record of the selected entry over (deviceChosen) and then control
  // (handedBack); does nothing without a selected entry.
  void LVDevicesClick();
  // Lists the discovery engine's present records of this dialog's kind.
  virtual void listRecords() = 0;

 signals:
  // Emitted at the end of every scan, once the list is filled.
  void scanFinished();
  // The operator picked this record. It belongs to the discovery engine and is valid
  // until the next scan of its kind: receivers copy what they need.
  void deviceChosen(const ORVCOrvaneDevice& record);
  // The dialog hands control back and hides itself right after this signal.
  void handedBack();

 protected:
  // `centreOn` is the window the dialog opens centred on (it may be null). `widths` are the
  // columns' widths at the desktop's usual font; `widestTexts` the longest text each
  // column may have to show in full (none for a column whose width always serves).
  DeviceListDialog(QWidget* centreOn, DiscoveryAccess discovery, const QString& caption, const QString& listTitle,
                   int scanButtonX, const QStringList& columns, const QList<int>& widths,
                   const QStringList& widestTexts, QRect listGeometry);

  virtual void FormShow() = 0;
  void FormClose();

  // Shows the scanning state; the scan runs in the event loop, so it is painted meanwhile.
  void beginScan(const QString& scannedAddress);
  // The scans of this dialog, and the columns of its entries.
  ScanJob& scanJob() const { return *scan_; }
  void setColumns(QStringList (*columnsOf)(const ORVCOrvaneDevice&)) { columnsOf_ = columnsOf; }
  // Fills the list from the records, in their order (the list sorts itself).
  void fillList(const std::vector<std::unique_ptr<ORVCOrvaneDevice>>& records,
                QStringList (*columnsOf)(const ORVCOrvaneDevice&));
  // Back to idle after a scan: Scan enabled, "Scan finished" (or "Scan cancelled").
  void endScan(bool cancelled = false);
  // Tells that control goes back (handedBack) and hides this dialog.
  void handBack();
  // The discovery engine, or null when there is none any more.
  ORVCScanOrvaneDevice* discovery() const { return discovery_ ? discovery_() : nullptr; }

  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  // A dialog put away (by its own close or by the main window) ends its scan.
  void hideEvent(QHideEvent* event) override;
  // From now on the list keeps its present distances to the four sides of the dialog.
  void anchorListToAllSides();
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  // The controls were placed for the desktop's usual font: a larger font grows their
  // places and the columns by as much. `drawnSize` is the dialog's size at the usual
  // font; sizeForFont gets it grown. Again whenever the font changes.
  void placeForFont(QSize drawnSize);
  virtual void sizeForFont(QSize size) = 0;

 private:
  void buildList(const QString& listTitle, const QStringList& columns, QRect listGeometry);

  QWidget* centreOn_;
  DiscoveryAccess discovery_;
  ScanJob* scan_ = nullptr;
  QStringList (*columnsOf_)(const ORVCOrvaneDevice&) = nullptr;
  // The columns' widths at the usual font, and the widest text each must hold.
  QList<int> columnWidths_;
  QStringList widestTexts_;
  controls::DrawnPlaces places_;
  QSize drawnSize_;
  QMargins listMargins_;
  bool listAnchored_ = false;
};

// The network scan dialog: runs the broadcast discovery and lists every network
// device found; the main window makes a picked one its target network device.
class TScanUDPForm : public DeviceListDialog {
  Q_OBJECT

 public:
  TScanUDPForm(QWidget* centreOn, DiscoveryAccess discovery);

  void BScanClick() override;
  void listRecords() override;

 protected:
  void FormShow() override;
  void sizeForFont(QSize size) override;
};
