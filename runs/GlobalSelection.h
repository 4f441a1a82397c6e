#pragma once

#include <QString>

// A selection of an address and files. The window's own (globalSelection) is shared by the
// main window and its scan dialogs; the runs for scripts get theirs as a value.
// "None" is a fixed text, never an empty one: "0" for the address and the file names,
// "-1" for the I2C address.
struct GlobalSelection {
  QString IPAddress = QStringLiteral("0");
  QString I2CAddress = QStringLiteral("-1");
  QString BinFileName = QStringLiteral("0");
  QString Bi2FileName = QStringLiteral("0");
  QString WebFileName = QStringLiteral("0");
  bool BatchMode = false;
};

// The text of an address or a file name that is not selected.
inline const QString kNotSelected = QStringLiteral("0");

GlobalSelection& globalSelection();

// The I2C address of a selection's text; -1 for none or a text that is not a number.
int i2cAddressNumber(const QString& text);
