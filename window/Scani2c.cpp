#include "window/Scani2c.h"

#include "common/Utilsfunctions.h"
#include "discovery/ScanOrvaneModule.h"
#include "runs/ScanJob.h"

#include <QLabel>
#include <QTreeWidget>

namespace {

QStringList i2cColumns(const ORVCOrvaneDevice& record) {
  return {record.i2cAddressText, record.typeText, record.fwVersionText, record.hwVersionText, record.deviceName};
}

}  // namespace

TFScanI2C::TFScanI2C(QWidget* centreOn, DiscoveryAccess discovery)
    : DeviceListDialog(centreOn, std::move(discovery), QStringLiteral("Scan I2C devices "),
                       QStringLiteral("List of I2C devices found:"), 334,
                       {QStringLiteral("I2C Address"), QStringLiteral("Type"), QStringLiteral("Ver FW"),
                        QStringLiteral("Ver HW"), QStringLiteral("Name")},
                       {80, 40, 50, 50, 200}, {QStringLiteral("0x7F (127)")}, QRect(8, 83, 420, 242)) {
  setObjectName(QStringLiteral("FScanI2C"));
  setColumns(&i2cColumns);
  placeForFont({434, 330});
}

void TFScanI2C::sizeForFont(QSize size) {
  // Resizable in height only: the width stays that of the columns.
  setFixedWidth(size.width());
  setMinimumHeight(size.height());
  resize(size);
  anchorListToAllSides();
}

void TFScanI2C::FormShow() {
  // The main window opens this dialog only with a valid address; should it ever not be
  // one, there is nothing to scan: hand control back instead of ending the program.
  if (!isValidIpText(ScanAddress)) {
    handBack();
    return;
  }
  BScanClick();
}

void TFScanI2C::BScanClick() {
  ORVCScanOrvaneDevice* engine = discovery();
  if (!engine) return;
  beginScan(ScanAddress);
  scanJob().startI2cBusScan(*engine, ScanAddress);
}

void TFScanI2C::listRecords() {
  if (ORVCScanOrvaneDevice* engine = discovery()) fillList(engine->i2cDevices(), &i2cColumns);
}
