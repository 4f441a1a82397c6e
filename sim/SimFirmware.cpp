/*
 * Builds deterministic sample firmware files for the simulator from command-line style text. The
 * parsers turn "3.11" and "256K" into packed versions and byte counts, and sampleKindOfPath picks
 * the kind from the name. sampleProblem checks the fields against the layout that
 * makeSampleFirmware then writes, so it must pass first; makeSampleFirmware assumes at least 34
 * bytes for a .bin or .bi2 and version words that fit. kOpaqueHead and kIdentification fix that
 * layout for both, and versionWord and wordProblem share one rule for when a word holds single
 * bytes.
 */
#include "sim/SimFirmware.h"

#include "sim/SimWire.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace orvane::sim {

namespace {

constexpr int kOpaqueHead = 16;     // bytes before the identification block
constexpr int kIdentification = 18;  // "Orvane", type, two version words

// A packed 0x0003000B reads "3.11".
QString packedVersionText(quint32 packed) { return QStringLiteral("%1.%2").arg(packed >> 16).arg(packed & 0xFFFF); }

// True when both halves fit one byte, e.g. 3.11 but not 3.256.
bool fitsByte(quint32 packed) { return (packed >> 16) < 256 && (packed & 0xFFFF) < 256; }

// A version word: the packed firmware version alone, or, with a hardware bound, one byte
// each of hardware major, hardware minor, firmware major, firmware minor.
QByteArray versionWord(quint32 firmware, const std::optional<quint32>& hardware) {
  // Without a bound the whole packed value fills the word, so the firmware minor may use all 16
  // bits.
  if (!hardware) return bigEndianBytes32(firmware);
  QByteArray word;
  // Each half keeps only its low byte: hardware 1.2 with firmware 3.11 gives the bytes 01 02 03
  // 0B.
  word.append(char(*hardware >> 16)).append(char(*hardware & 0xFF));
  word.append(char(firmware >> 16)).append(char(firmware & 0xFF));
  return word;
}

QString wordProblem(const char* what, quint32 firmware, const std::optional<quint32>& hardware) {
  if (!hardware) {
    if ((firmware >> 16) >= 256) return QStringLiteral("%1 %2: the major version must be below 256").arg(QLatin1String(what), packedVersionText(firmware));
    return {};
  }
  if (!fitsByte(firmware))
    return QStringLiteral("%1 %2: with a hardware bound, major and minor must each be below 256").arg(QLatin1String(what), packedVersionText(firmware));
  // A hardware major of 0 is refused, so a bound always names hardware 1.0 or later.
  if (!fitsByte(*hardware) || (*hardware >> 16) == 0)
    return QStringLiteral("hardware bound %1: the major must be 1 to 255 and the minor below 256").arg(packedVersionText(*hardware));
  return {};
}

}  // namespace

std::optional<quint32> parseDottedVersion(const QString& text) {
  // Up to five digits per half, so "70000.1" matches here and is refused by the range check below.
  static const QRegularExpression pattern(QStringLiteral("^(\\d{1,5})\\.(\\d{1,5})$"));
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  const uint major = match.captured(1).toUInt();
  const uint minor = match.captured(2).toUInt();
  if (major > 0xFFFF || minor > 0xFFFF) return std::nullopt;
  return (quint32(major) << 16) | quint32(minor);
}

std::optional<qint64> parseSampleSize(const QString& text) {
  // "256K" gives 262144; the 15M cap is enforced later by sampleProblem, not here.
  static const QRegularExpression pattern(QStringLiteral("^(\\d{1,9})([KM]?)$"));
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  qint64 size = match.captured(1).toLongLong();
  if (match.captured(2) == QLatin1String("K")) size *= 1024;
  if (match.captured(2) == QLatin1String("M")) size *= 1024 * 1024;
  return size;
}

std::optional<SampleKind> sampleKindOfPath(const QString& path) {
  const QString name = QFileInfo(path).fileName();
  // The match is exact and case-sensitive, and a name that is only ".bin" has no kind.
  if (name.endsWith(QLatin1String(".bin")) && name.size() > 4) return SampleKind::Bin;
  if (name.endsWith(QLatin1String(".bi2")) && name.size() > 4) return SampleKind::Bi2;
  if (name.endsWith(QLatin1String(".web")) && name.size() > 4) return SampleKind::Web;
  return std::nullopt;
}

QString sampleProblem(const SampleFirmware& sample) {
  if (sample.size > kMaxSampleSize) return QStringLiteral("--size %1: at most 15M").arg(sample.size);
  if (sample.kind == SampleKind::Web) {
    if (sample.size < 1) return QStringLiteral("--size: a .web file needs at least 1 byte");
    return {};
  }
  // 16 opaque bytes plus the 18-byte block: 34 bytes at least.
  if (sample.size < kOpaqueHead + kIdentification)
    return QStringLiteral("--size %1: a .bin or .bi2 file needs at least %2 bytes").arg(sample.size).arg(kOpaqueHead + kIdentification);
  if (QString p = wordProblem("--version", sample.version, sample.maxHardware); !p.isEmpty()) return p;
  if (QString p = wordProblem("--min-firmware", sample.minFirmware, sample.minHardware); !p.isEmpty()) return p;
  return {};
}

QByteArray makeSampleFirmware(const SampleFirmware& sample) {
  QByteArray file;
  file.reserve(sample.size);
  // xorshift32, seeded by what the file is, so that each version has its own content.
  quint32 state = 0x9E3779B9u ^ sample.type ^ (sample.version * 2654435761u) ^ quint32(sample.kind);
  // Xorshift never leaves a zero state, so zero is replaced by 1.
  if (state == 0) state = 1;
  auto fill = [&](qint64 count) {
    for (qint64 i = 0; i < count; ++i) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      file.append(char(state & 0xFF));
    }
  };
  if (sample.kind != SampleKind::Web) {
    fill(kOpaqueHead);
    file.append("Orvane", 6);
    file.append(bigEndianBytes32(sample.type));
    file.append(versionWord(sample.version, sample.maxHardware));
    file.append(versionWord(sample.minFirmware, sample.minHardware));
  }
  // A 64 KiB .bin has 34 bytes by now and gets 65502 payload bytes; a .web file is payload only.
  fill(sample.size - file.size());
  return file;
}

QString describeSample(const QString& path, const SampleFirmware& sample) {
  if (sample.kind == SampleKind::Web) return QStringLiteral("%1: .web, %2 bytes").arg(path).arg(sample.size);
  QString hardware = QStringLiteral("any hardware");
  // With only one bound set, the other side reads "any".
  if (sample.minHardware || sample.maxHardware)
    hardware = QStringLiteral("hardware %1 to %2")
                   .arg(sample.minHardware ? packedVersionText(*sample.minHardware) : QStringLiteral("any"),
                        sample.maxHardware ? packedVersionText(*sample.maxHardware) : QStringLiteral("any"));
  return QStringLiteral("%1: %2 for type %3, version %4, minimum firmware %5, %6, %7 bytes")
      .arg(path, sample.kind == SampleKind::Bin ? QStringLiteral(".bin") : QStringLiteral(".bi2"), packedVersionText(sample.type),
           packedVersionText(sample.version), packedVersionText(sample.minFirmware), hardware)
      .arg(sample.size);
}

}  // namespace orvane::sim
