#pragma once

#include "engine/FirmwareFile.h"
#include "runs/FirmwareStore.h"
#include "runs/SignatureVerifier.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

class ElidedLabel;
class QGridLayout;
class QLabel;
class QPushButton;
class QWidget;

// What sets one file group of the main window apart from the others.
struct FileGroupDesign {
  orvane::FirmwareKind kind;
  // In every control name: "Bin" gives BOpenFileBin, BClearBinFile, LBinFile...
  const char* tag;
  // In the button captions: "bin" gives "Change *.bin file...".
  const char* extension;
  // In the names of the two version rows: "" gives LOldVersion and LNewVersion,
  // "I2C" gives LOldI2CVersion and LNewI2CVersion; null for a group without them.
  const char* versionTag;
  // Whether the clear button also empties the new-version row.
  bool clearEmptiesNewVersion;
  // The loader the error entries of this kind are written under, and the summary entry
  // of a refusal.
  const char* loaderName;
  const char* notValidText;
};

// One file group of the main window: the Change and Clear buttons at the left, the name
// and length rows (and for firmware the device's and the file's version rows) at the
// right, and the file loaded from the chosen path.
class FileGroup {
 public:
  // Builds the controls inside `box`, shown, with the texts of "no file", into the box's
  // grid from `firstRow` down: the buttons in column 0, the captions of the rows in
  // column 1, their values in column 2 (the column that takes the box's extra width).
  // A hidden group keeps its room, so that the others stay where they are.
  FileGroup(QWidget* box, QGridLayout* grid, int firstRow, const FileGroupDesign& design);
  // The grid rows the group takes.
  int rows() const { return rows_; }

  const FileGroupDesign& design() const { return design_; }
  QPushButton* openButton() const { return open_; }
  QPushButton* clearButton() const { return clear_; }

  void setVisible(bool visible);

  // Shows a loaded file: its name, length and, with version rows, its new version.
  void showFile(const orvane::LoadedFirmware& loaded);
  // Shows "no file" in the name and length rows (and the new-version row where the
  // design says so).
  void showNoFile();
  // The row of the device's present versions ("fw / hw"); only with version rows.
  void showDeviceVersion(const QString& text);
  QString deviceVersionText() const;

  // The badge of the file's release checks: "Signed by KEY-ID (comment)", "Unsigned" or
  // "Signature invalid: why" (badgeText); empty with no file.
  void showSignature(const FileSignature& signature);
  const std::optional<FileSignature>& signature() const { return signature_; }
  QString badgeText() const;

  // The loaded file, shared with the runs that use it; null when none is loaded.
  const FirmwarePtr& file() const { return file_; }
  void setFile(FirmwarePtr file) { file_ = std::move(file); }
  void forgetContent() {
    file_.reset();
    clearSignature();
  }

 private:
  QList<QWidget*> widgets() const;
  void clearSignature();

  FileGroupDesign design_;
  int rows_ = 0;
  FirmwarePtr file_;
  std::optional<FileSignature> signature_;
  QPushButton* open_ = nullptr;
  QPushButton* clear_ = nullptr;
  QLabel* nameDef_ = nullptr;
  ElidedLabel* name_ = nullptr;
  QLabel* lengthDef_ = nullptr;
  QLabel* length_ = nullptr;
  QLabel* oldVersionDef_ = nullptr;
  QLabel* oldVersion_ = nullptr;
  QLabel* newVersionDef_ = nullptr;
  QLabel* newVersion_ = nullptr;
  QLabel* signatureDef_ = nullptr;  // "Signature :", for a group without version rows
  ElidedLabel* signatureBadge_ = nullptr;
};
