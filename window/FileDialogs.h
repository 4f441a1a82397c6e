#pragma once

#include <QString>

class QWidget;

// The file dialogs of the windows: the desktop's own where it offers one (Qt chooses the
// portal or the platform theme's dialog unless told otherwise), starting in the folder the
// operator used last, which is remembered between runs.
namespace filedialogs {

// One existing file; empty when cancelled.
QString openFile(QWidget* parent, const QString& caption, const QString& filter);
// A file to write, proposed as `suggestedName` in the last folder; empty when cancelled.
QString saveFile(QWidget* parent, const QString& caption, const QString& suggestedName, const QString& filter);

// The folder the dialogs start in: the last one used, else the home folder.
QString lastFolder();
void rememberFolderOf(const QString& path);

}  // namespace filedialogs
