#pragma once

#include "engine/FirmwareFile.h"
#include "runs/RunReport.h"

#include <optional>
#include <QHash>
#include <QMutex>
#include <QString>
#include <memory>
#include <variant>

// One firmware file as every front end loads it: checked once, shared read-only by the
// runs that use it (a fleet's devices, the window's next Start).
struct StoredFirmware {
  orvane::FirmwareKind kind = orvane::FirmwareKind::Bin;
  QString path;                     // as it was opened
  orvane::LoadedFirmware firmware;  // content, identification and labels
  // The file as a run's records name it; its digest only once sha256() was asked for:
  // hashing a large file costs more than the rest of the program's start, so a single run
  // hashes its files when it ends (hashRunFile).
  RunFile record() const;
  // The same with its digest.
  RunFile hashedRecord() const;
  // The SHA-256 of the content in lower-case hex, computed once (thread-safe).
  QString sha256() const;

 private:
  mutable QMutex digestMutex_;
  mutable QString sha256_;
};
using FirmwarePtr = std::shared_ptr<const StoredFirmware>;

// The bytes of a file's content; 0 for none.
inline qint64 contentSize(const FirmwarePtr& file) { return file ? file->firmware.content.size() : 0; }

// What loading one file gives: the shared file, or the loader's refusal.
struct FirmwareLoadResult {
  FirmwarePtr file;                 // null when refused
  orvane::FirmwareRefusal refusal;  // when file is null
  explicit operator bool() const { return file != nullptr; }
};

// The one loader of firmware files, with a cache: a file asked for again is taken from the
// cache as long as it is, on disk, the file that was loaded (same inode, size and times)
// (the window reads a chosen file again at every choice; a fleet names one file for
// hundreds of devices). Thread-safe. Each front end owns the store of its runs.
class FirmwareStore {
 public:
  FirmwareLoadResult load(const QString& path, orvane::FirmwareKind kind);
  // Forgets every cached file (their contents live on while a run holds them).
  void clear();

 private:
  // What identifies the file on disk as it was read: a file replaced or written since
  // (even within the same second, even with the same size) differs in one of these.
  struct Fingerprint {
    quint64 device = 0, inode = 0;
    qint64 size = 0, modifiedNs = 0, changedNs = 0;
    bool operator==(const Fingerprint&) const = default;
  };
  static std::optional<Fingerprint> fingerprintOf(const QString& path);
  struct Entry {
    FirmwarePtr file;
    Fingerprint fingerprint;
  };
  QMutex mutex_;
  QHash<QString, Entry> entries_;  // by kind and path
};
