#include "common/FileNames.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;  // + byte: a byte that is not part of valid UTF-8

// Length of the valid UTF-8 sequence at the start of `p` (`left` bytes available), or 0
// when none starts there: no overlong forms, no surrogates, nothing above U+10FFFF.
int validSequenceLength(const uchar* p, qsizetype left) {
  const uchar lead = p[0];
  if (lead < 0x80) return 1;
  int length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (int k = 1; k < length; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (p[k] & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool isEscapedByte(char16_t unit) { return unit >= kEscapeBase + 0x80 && unit <= kEscapeBase + 0xFF; }

// Walks `name` in order: `run` gets each stretch of whole characters (a surrogate pair is
// one character), `lone` each lone surrogate between them (an escaped byte, or half of a
// pair without its other half). Returns whether there was any lone surrogate.
template <typename Run, typename Lone>
bool splitAtLoneSurrogates(QStringView name, Run run, Lone lone) {
  qsizetype runStart = 0;  // start of the stretch not handed over yet
  for (qsizetype i = 0; i < name.size(); ++i) {
    const char16_t unit = name[i].unicode();
    if (QChar::isHighSurrogate(unit) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
      ++i;
      continue;
    }
    if (!QChar::isSurrogate(unit)) continue;
    run(name.mid(runStart, i - runStart));
    lone(unit);
    runStart = i + 1;
  }
  run(name.mid(runStart));
  return runStart > 0;
}

}  // namespace

QString decodeFileName(const QByteArray& bytes) {
  const auto* data = reinterpret_cast<const uchar*>(bytes.constData());
  const qsizetype size = bytes.size();
  QString name;
  qsizetype runStart = 0;  // start of the valid UTF-8 not yet decoded
  qsizetype i = 0;
  while (i < size) {
    const int length = validSequenceLength(data + i, size - i);
    if (length > 0) {
      i += length;
      continue;
    }
    name += QString::fromUtf8(bytes.constData() + runStart, i - runStart);
    name += QChar(char16_t(kEscapeBase + data[i]));
    runStart = ++i;
  }
  name += QString::fromUtf8(bytes.constData() + runStart, size - runStart);
  return name;
}

QByteArray encodeFileName(const QString& name) {
  QByteArray bytes;
  splitAtLoneSurrogates(
      name, [&](QStringView run) { bytes += run.toUtf8(); },
      [&](char16_t unit) {
        bytes += isEscapedByte(unit) ? QByteArray(1, char(unit - kEscapeBase)) : QStringView(&unit, 1).toUtf8();
      });
  return bytes;
}

QString systemText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

QString readBoundedRegularFile(const QString& path, qint64 maxBytes, const QString& what, QByteArray& bytes) {
  bytes.clear();
  // O_NONBLOCK: opening a FIFO named by mistake must not wait for a writer.
  const int fd = ::open(encodeFileName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return path + QStringLiteral(": cannot be opened (") + systemText(errno) + u')';
  struct stat st {};
  QString error;
  if (::fstat(fd, &st) != 0) {
    error = path + QStringLiteral(": cannot be read (") + systemText(errno) + u')';
  } else if (!S_ISREG(st.st_mode)) {
    error = path + QStringLiteral(": not a regular file");
  } else if (st.st_size > maxBytes) {
    error = path + QStringLiteral(": %1 bytes, more than %2 may have (%3)").arg(qint64(st.st_size)).arg(what).arg(maxBytes);
  } else {
    // The file may grow while it is read: one byte more than allowed tells.
    bytes.resize(maxBytes + 1);
    qint64 got = 0;
    for (;;) {
      const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = path + QStringLiteral(": cannot be read (") + systemText(errno) + u')';
        break;
      }
      if (n == 0 || (got += n) == bytes.size()) break;
    }
    bytes.resize(got);
    if (error.isEmpty() && got > maxBytes)
      error = path + QStringLiteral(": more than %1 bytes, more than %2 may have").arg(maxBytes).arg(what);
  }
  ::close(fd);
  if (!error.isEmpty()) bytes.clear();
  return error;
}

QString fileNameText(const QString& name) {
  QString text;
  const bool changed = splitAtLoneSurrogates(
      name, [&](QStringView run) { text += run; },
      [&](char16_t unit) {
        if (isEscapedByte(unit)) text += QStringLiteral("\\x%1").arg(unit - kEscapeBase, 2, 16, QChar(u'0'));
        else text += QChar(QChar::ReplacementCharacter);
      });
  return changed ? text : name;
}

}  // namespace orvane
