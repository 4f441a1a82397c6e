/*
 * Gives the one shared selection, made on first call, and parses I2C address text.
 */
#include "runs/GlobalSelection.h"

GlobalSelection& globalSelection() {
  static GlobalSelection selection;
  return selection;
}

int i2cAddressNumber(const QString& text) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  return ok ? value : -1;
}
