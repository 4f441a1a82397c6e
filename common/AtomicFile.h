#pragma once

#include <QByteArray>
#include <QString>

// The files the program writes where an operator tells it to (reports, release.json, the
// sequence record, exported lists) may lie in a folder other users write to as well. A
// name there can be a symbolic link or a device that someone else planted; writing
// "through" it would replace a file the operator never named. Such a name is refused, and
// a file is only ever replaced whole: written beside its name, then renamed over it.
namespace orvane {

// Why `path` cannot be written by writeFileAtomically, or an empty text: its folder is
// missing or cannot be written, or the name is a symbolic link, a folder or anything else
// that is not a regular file ("it is a symbolic link: name the file itself"). A missing
// file is fine. The caller names the path.
QString atomicWriteProblem(const QString& path);

// Writes `bytes` to `path`: into a new file beside it (created O_EXCL|O_NOFOLLOW with mode
// 0666 less the umask), synced to disk, then renamed over `path`, so that a reader sees the
// old file or the new one and never a part. A name that atomicWriteProblem refuses is left
// untouched. On failure no temporary file is left behind. Returns an empty text, or why the
// file was not written (the caller names the path).
QString writeFileAtomically(const QString& path, const QByteArray& bytes);

}  // namespace orvane
