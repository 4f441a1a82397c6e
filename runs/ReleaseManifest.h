#pragma once

#include "engine/FirmwareFile.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <variant>

// The release manifest "release.json": what a vendor lists and signs, one JSON object:
//   "schema": 1, "product", "channel", "sequence" (only ever goes up within a product's
//   channel), "issued" and "expires" (ISO 8601, UTC), "notes", and "files": for each file
//   "name", "kind" ("bin", "web", "bi2"), "size", "sha256" (lower-case hex), and for a
//   .bin or .bi2 its identification: "type", "version", "minFirmware", "minHardware",
//   "maxHardware" ("major.minor" texts; the hardware bounds null when absent).
// The signature covers the file's raw bytes; they are read here only once it holds.

inline constexpr int kManifestSchema = 1;
inline constexpr qint64 kManifestMaxBytes = 1024 * 1024;
inline constexpr int kManifestMaxFiles = 256;
inline constexpr qint64 kManifestMaxSequence = 9007199254740991;  // 2^53 - 1: exact in any JSON reader
inline constexpr qint64 kManifestMaxFileBytes = 16 * 1024 * 1024;  // the loader's own limit
inline constexpr int kManifestMaxTextChars = 4096;                  // notes
inline constexpr int kManifestMaxNameChars = 255;                   // names, product, channel

struct ManifestFile {
  QString name;  // a plain file name: no '/', no ".."
  orvane::FirmwareKind kind = orvane::FirmwareKind::Bin;
  qint64 size = 0;
  QString sha256;  // 64 lower-case hex digits
  // .bin and .bi2 only (a .web file has no identification).
  std::optional<orvane::FileIdentification> identification;
};

struct ReleaseManifest {
  int schema = kManifestSchema;
  QString product, channel;
  qint64 sequence = 0;
  QDateTime issued, expires;  // UTC
  QString notes;
  QList<ManifestFile> files;

  // The entry listing this content, or null.
  const ManifestFile* fileWithDigest(const QString& sha256) const;
  const ManifestFile* fileNamed(const QString& name) const;
};

// Reads a manifest; the reason for the operator when it is not a valid one. Pure and
// bounded: more than kManifestMaxBytes, a missing or unknown key, a value of the wrong
// kind or out of range, a name with '/' or "..", a name or digest listed twice are refused.
std::variant<ReleaseManifest, QString> readReleaseManifest(const QByteArray& text);

// The manifest as its file holds it (indented JSON, a final line break); readReleaseManifest
// reads it back to the same value.
QByteArray releaseManifestText(const ReleaseManifest& manifest);

struct StoredFirmware;
// The entry of a loaded file, as --make-manifest lists it.
ManifestFile manifestFileOf(const StoredFirmware& file);
