/*
 * Loads firmware files through one cache keyed by kind and path, and gives each loaded file a
 * SHA-256 digest computed on first request. load fingerprints the file with stat before reading
 * it, returns the cached StoredFirmware while that fingerprint still matches, and otherwise reads
 * the file again with loadFirmwareFile. mutex_ guards the cache and digestMutex_ guards each
 * file's digest, so runs on several threads can share both.
 */
#include "runs/FirmwareStore.h"

#include "common/FileNames.h"

#include <QMutexLocker>

#include <sys/stat.h>

namespace {

// The kind is part of the key, so one path loaded as two kinds is cached twice.
QString keyOf(orvane::FirmwareKind kind, const QString& path) { return toString(kind) + u':' + path; }

}  // namespace

RunFile StoredFirmware::record() const {
  RunFile file = unhashedRunFile(kind, path, firmware.content);
  QMutexLocker lock(&digestMutex_);
  // Once the digest is known, the content is dropped; until then the record keeps the content so
  // hashRunFile can hash it when the run ends.
  if (!sha256_.isEmpty()) {
    file.sha256 = sha256_;
    file.content = QByteArray();
  }
  return file;
}

RunFile StoredFirmware::hashedRecord() const {
  RunFile file = unhashedRunFile(kind, path, firmware.content);
  file.sha256 = sha256();
  file.content = QByteArray();
  return file;
}

QString StoredFirmware::sha256() const {
  QMutexLocker lock(&digestMutex_);
  if (sha256_.isEmpty()) {
    RunFile file = unhashedRunFile(kind, path, firmware.content);
    hashRunFile(file);
    sha256_ = file.sha256;
  }
  return sha256_;
}

std::optional<FirmwareStore::Fingerprint> FirmwareStore::fingerprintOf(const QString& path) {
  struct stat st {};
  if (::stat(orvane::encodeFileName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Fingerprint{quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
                     qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     qint64(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

FirmwareLoadResult FirmwareStore::load(const QString& path, orvane::FirmwareKind kind) {
  const QString key = keyOf(kind, path);
  // Taken before the file is read: a change made while it is read makes the next load
  // read it again.
  const std::optional<Fingerprint> before = fingerprintOf(path);
  {
    QMutexLocker lock(&mutex_);
    const auto it = entries_.constFind(key);
    if (it != entries_.constEnd() && before && *before == it->fingerprint) return {it->file, {}};
  }
  orvane::FirmwareLoad loaded = orvane::loadFirmwareFile(path, kind);
  if (!loaded) return {nullptr, loaded.refusal()};
  auto file = std::make_shared<StoredFirmware>();
  file->kind = kind;
  file->path = path;
  file->firmware = std::move(*loaded);
  QMutexLocker lock(&mutex_);
  // The file is cached only when the size stat saw matches the bytes read; a failed stat or a size
  // change during the read leaves no entry, so the next load reads the file again.
  if (before && before->size == file->firmware.content.size()) entries_.insert(key, Entry{file, *before});
  else entries_.remove(key);
  return {file, {}};
}

void FirmwareStore::clear() {
  QMutexLocker lock(&mutex_);
  entries_.clear();
}
