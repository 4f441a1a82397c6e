#pragma once

#include <QByteArray>
#include <QString>

// File names as the system hands them over (command line, directory entries) are bytes,
// and they need not be valid UTF-8. QFile::decodeName replaces every byte that is not
// part of valid UTF-8, so the name no longer opens the file. These two functions keep a
// name byte-exact instead: decodeFileName decodes valid UTF-8 as usual and turns each
// other byte into the code unit U+DC00 + byte (a lone low surrogate, which no valid UTF-8
// produces); encodeFileName turns such a text back into the very same bytes. For a name
// that is valid UTF-8 both give what QFile::decodeName and QFile::encodeName give.
namespace orvane {

QString decodeFileName(const QByteArray& bytes);
QByteArray encodeFileName(const QString& name);

// Reads the whole regular file at `path` into `bytes`, refusing one of more than `maxBytes`
// (also one that grows past it while it is read), a FIFO (without waiting for a writer),
// a device or a folder. Returns an empty text, or one line naming the path and why, where
// `what` names the kind of file ("a targets file").
// The system's words for an error number (strerror), as every file message quotes them.
QString systemText(int code);

QString readBoundedRegularFile(const QString& path, qint64 maxBytes, const QString& what, QByteArray& bytes);

// `name` as valid Unicode, for a reader that takes no lone surrogate (a JSON text): each
// byte that decodeFileName escaped is written as the four characters \xHH, two lower-case
// hex digits, as Python's errors="backslashreplace" writes it; any other lone surrogate
// becomes U+FFFD. A name that is valid UTF-8 comes back unchanged.
QString fileNameText(const QString& name);

}  // namespace orvane
