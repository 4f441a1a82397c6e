#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

// Sample firmware files for labs and demos, so that nobody has to put an identification
// block together by hand. A made .bin or .bi2 is 16 opaque bytes, the 18-byte
// identification block at offset 16 ("Orvane", type, new-version word, minimum-version
// word, big-endian), then payload; a .web file is payload only. The payload is a fixed
// pseudo-random sequence seeded by the file's fields, so the same arguments always give
// the same bytes (and the same SHA-256).
//
// Like the rest of the simulator this writes the block with its own code: a fault in the
// upgrader's reader must not be mirrored by the file maker.
namespace orvane::sim {

enum class SampleKind { Bin, Bi2, Web };

struct SampleFirmware {
  SampleKind kind = SampleKind::Bin;
  quint32 type = 0;         // major << 16 | minor ("1.3" = 0x00010003)
  quint32 version = 0;      // the new firmware version, packed the same way
  quint32 minFirmware = 0;  // the lowest firmware the device must already run
  std::optional<quint32> minHardware;  // hardware bounds, packed; absent: any hardware
  std::optional<quint32> maxHardware;
  qint64 size = 64 * 1024;  // bytes of the whole file
};

// The largest file made: the device's upload image (the file and its header) must stay
// below 16 MiB, so a sample keeps well clear of it.
inline constexpr qint64 kMaxSampleSize = 15 * 1024 * 1024;

// "3.11" -> 3 << 16 | 11 (each half 0..65535); nullopt for anything else.
std::optional<quint32> parseDottedVersion(const QString& text);

// "4096", "256K", "1M" (K = 1024 bytes); nullopt for anything else.
std::optional<qint64> parseSampleSize(const QString& text);

// The kind that a file name's extension names (exact, lower case), or nullopt.
std::optional<SampleKind> sampleKindOfPath(const QString& path);

// Checks that the fields fit the file's layout; the reason when they do not, else empty.
// A version word holds its firmware version as two bytes when it also holds a hardware
// bound, so with bounds every major and minor must stay below 256.
QString sampleProblem(const SampleFirmware& sample);

// The file's bytes; only for a sample without a sampleProblem().
QByteArray makeSampleFirmware(const SampleFirmware& sample);

// One line that says what a made file is, e.g.
// "fw.bin: .bin for type 1.3, version 3.11, minimum firmware 0.0, any hardware, 262144 bytes".
QString describeSample(const QString& path, const SampleFirmware& sample);

}  // namespace orvane::sim
