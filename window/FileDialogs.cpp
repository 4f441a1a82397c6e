/*
 * Wraps the Qt open and save dialogs so that each starts in one folder kept in QSettings under a
 * single key. Every confirmed choice stores its folder back there. A cancelled dialog returns an
 * empty path, which leaves the stored folder as it was.
 */
#include "window/FileDialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <memory>

namespace filedialogs {

namespace {
const QString kLastFolderKey = QStringLiteral("dialogs/lastFolder");

// Under the user's configuration folder (~/.config/Orvane/orvane-upgrader.conf).
std::unique_ptr<QSettings> settings() {
  return std::make_unique<QSettings>(QStringLiteral("Orvane"), QStringLiteral("orvane-upgrader"));
}
}  // namespace

QString lastFolder() {
  const QString folder = settings()->value(kLastFolderKey).toString();
  // A stored folder that has since been removed, or no stored value at all, falls back to the home
  // folder.
  return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

void rememberFolderOf(const QString& path) {
  if (path.isEmpty()) return;
  // The chosen file's absolute folder is stored, not the file itself.
  settings()->setValue(kLastFolderKey, QFileInfo(path).absolutePath());
}

QString openFile(QWidget* parent, const QString& caption, const QString& filter) {
  const QString chosen = QFileDialog::getOpenFileName(parent, caption, lastFolder(), filter);
  rememberFolderOf(chosen);
  return chosen;
}

QString saveFile(QWidget* parent, const QString& caption, const QString& suggestedName, const QString& filter) {
  const QString chosen =
      QFileDialog::getSaveFileName(parent, caption, QDir(lastFolder()).filePath(suggestedName), filter);
  rememberFolderOf(chosen);
  return chosen;
}

}  // namespace filedialogs
