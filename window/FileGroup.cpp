/*
 * Builds one file group's controls in a grid box and keeps them in step with its file and
 * signature state. The constructor lays out caption/value rows from firstRow down, puts a button
 * column beside them spanning those rows, and records the row count. showFile, showNoFile and
 * showSignature then rewrite the labels, and setVisible hides every control without giving up its
 * room. The signature is kept twice, as the stored FileSignature and as the badge's text and
 * colour; clearSignature empties both together.
 */
#include "window/FileGroup.h"

#include "window/Controls.h"
#include "window/ElidedLabel.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The texts of a group without a file.
const QString kNoFileName = QStringLiteral("---");
const QString kNoFileLength = QStringLiteral("0 Bytes");
const QString kNoVersionText = QStringLiteral("--.--");
const QString kNoDeviceVersion = QStringLiteral("--.-- / --.--");

// Joins the parts of a control name: ("L", "Bin", "File") gives "LBinFile".
QString nameOf(const char* head, const char* tag, const char* tail) {
  return QString::fromLatin1(head) + QString::fromLatin1(tag) + QString::fromLatin1(tail);
}

using controls::keepingRoom;

// Every label of the group is made through here, so each keeps its grid room when hidden.
template <class Widget>
Widget* named(Widget* widget, const QString& name) {
  widget->setObjectName(name);
  return keepingRoom(widget);
}

}  // namespace

FileGroup::FileGroup(QWidget* box, QGridLayout* grid, int firstRow, const FileGroupDesign& design)
    : design_(design) {
  const char* tag = design.tag;
  const QString ext = QString::fromLatin1(design.extension);
  open_ = keepingRoom(
      controls::button(box, nameOf("BOpenFile", tag, ""), QStringLiteral("Change *.%1 file...").arg(ext)));
  open_->setAccessibleName(QStringLiteral("Choose the .%1 file").arg(ext));
  clear_ = keepingRoom(
      controls::button(box, nameOf("BClear", tag, "File"), QStringLiteral("Clear *.%1 file").arg(ext)));
  clear_->setAccessibleName(QStringLiteral("Clear the .%1 file").arg(ext));

  // The caption/value rows at the right of the buttons.
  int row = firstRow;
  // Puts the caption in column 1 and the value in column 2, then advances `row`, so row - firstRow
  // counts the rows added.
  auto addRow = [&](QLabel* def, QLabel* value, const QString& accessibleName) {
    grid->addWidget(keepingRoom(def), row, 1);
    grid->addWidget(keepingRoom(value), row, 2);
    value->setAccessibleName(accessibleName);
    ++row;
  };
  auto label = [box](const QString& name, const QString& text) { return named(new QLabel(text, box), name); };
  nameDef_ = label(nameOf("L", tag, "FileDef"), QStringLiteral("Name :"));
  name_ = named(new ElidedLabel(kNoFileName, box), nameOf("L", tag, "File"));
  addRow(nameDef_, name_, QStringLiteral(".%1 file name").arg(ext));
  lengthDef_ = label(nameOf("L", tag, "FileLengthDef"), QStringLiteral("Length :"));
  length_ = label(nameOf("L", tag, "FileLength"), kNoFileLength);
  addRow(lengthDef_, length_, QStringLiteral(".%1 file length").arg(ext));
  // Only a design with a version tag gets the two version rows; otherwise their pointers stay
  // null, which showFile, showDeviceVersion and deviceVersionText check.
  if (const char* v = design.versionTag) {
    oldVersionDef_ = label(nameOf("LOld", v, "VersionDef"), QStringLiteral("Actual FW/HW version :"));
    oldVersion_ = label(nameOf("LOld", v, "Version"), kNoDeviceVersion);
    addRow(oldVersionDef_, oldVersion_, QStringLiteral("Device firmware and hardware versions"));
    newVersionDef_ = label(nameOf("LNew", v, "VersionDef"), QStringLiteral("New FW version :"));
    newVersion_ = label(nameOf("LNew", v, "Version"), kNoVersionText);
    addRow(newVersionDef_, newVersion_, QStringLiteral("Firmware version in the .%1 file").arg(ext));
  }
  // The badge goes under the buttons of a group whose rows fill its height; a group with
  // two rows has it as its third row.
  const QString badgeName = nameOf("L", tag, "Signature");
  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(2);
  buttons->addWidget(open_);
  buttons->addWidget(clear_);
  // With version rows the group already has four rows, so the badge goes under the buttons;
  // without them it becomes the third row, with its own caption.
  if (design.versionTag) {
    signatureBadge_ = named(new ElidedLabel(QString(), box), badgeName);
    buttons->addWidget(signatureBadge_);
  } else {
    signatureDef_ = label(nameOf("L", tag, "SignatureDef"), QStringLiteral("Signature :"));
    signatureBadge_ = named(new ElidedLabel(QString(), box), badgeName);
    addRow(signatureDef_, signatureBadge_, QStringLiteral(".%1 file signature").arg(ext));
  }
  signatureBadge_->setAccessibleName(QStringLiteral(".%1 file signature").arg(ext));
  buttons->addStretch(1);
  // Counted after the last row: 4 with version rows, 3 without, so the button column spans exactly
  // the group's rows.
  rows_ = row - firstRow;
  grid->addLayout(buttons, firstRow, 0, rows_, 1);
}

void FileGroup::showSignature(const FileSignature& signature) {
  signature_ = signature;
  // The global qualifier calls the free badgeText function; unqualified, the member badgeText()
  // would hide it.
  signatureBadge_->setFullText(::badgeText(signature));
  // Signed reads green, invalid red; unsigned keeps the window's colour.
  const char* colour = signature.state == SignatureState::Signed    ? "color: #1a7f1a;"
                       : signature.state == SignatureState::Invalid ? "color: #c01010;"
                                                                    : "";
  // An empty style sheet removes any colour a previous signature left.
  signatureBadge_->setStyleSheet(QString::fromLatin1(colour));
}

void FileGroup::clearSignature() {
  signature_.reset();
  signatureBadge_->setFullText(QString());
  signatureBadge_->setStyleSheet(QString());
}

QString FileGroup::badgeText() const { return signatureBadge_->text(); }

QList<QWidget*> FileGroup::widgets() const {
  // signatureDef_ exists only without version rows, and the four version labels only with them.
  QList<QWidget*> all{open_, clear_, nameDef_, name_, lengthDef_, length_, signatureBadge_};
  if (signatureDef_) all << signatureDef_;
  if (design_.versionTag) all << oldVersionDef_ << oldVersion_ << newVersionDef_ << newVersion_;
  return all;
}

void FileGroup::setVisible(bool visible) {
  for (QWidget* w : widgets()) w->setVisible(visible);
}

// Leaves the badge and the device-version row as they are; the badge is set by showSignature.
void FileGroup::showFile(const orvane::LoadedFirmware& loaded) {
  name_->setFullText(loaded.nameText);
  length_->setText(loaded.lengthText);
  if (newVersion_) newVersion_->setText(loaded.newVersionText);
}

// The device-version row is never reset here.
void FileGroup::showNoFile() {
  clearSignature();
  name_->setFullText(kNoFileName);
  if (newVersion_ && design_.clearEmptiesNewVersion) newVersion_->setText(kNoVersionText);
  length_->setText(kNoFileLength);
}

void FileGroup::showDeviceVersion(const QString& text) {
  if (oldVersion_) oldVersion_->setText(text);
}

QString FileGroup::deviceVersionText() const { return oldVersion_ ? oldVersion_->text() : QString(); }
