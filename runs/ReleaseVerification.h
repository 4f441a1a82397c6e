#pragma once

#include "runs/MinisignVerifier.h"
#include "runs/ReleaseManifest.h"
#include "runs/SignatureVerifier.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

struct StoredFirmware;

// The release policy of a run: whether only signed files may be flashed, where the
// manifest is, and which keys are trusted. A run's settings carry it (runs/RunSettings.h),
// from the configuration files and the command line or the window.
struct ReleasePolicy {
  bool requireSignature = false;  // --require-signature, or "require-signature = yes"
  QString manifest;               // --manifest FILE; empty: "release.json" beside each file
  QString trustedKeys;            // --trusted-keys DIR or "trusted-keys = DIR"; empty: the defaults
  // The user's own folder of keys is trusted too; not when the site's policy holds the
  // signature rule or the keys (runs/Configuration.h).
  bool userKeys = true;
};

// The manifest's name beside the files.
inline constexpr char kManifestFileName[] = "release.json";

// The trust store's folders: /etc/orvane-upgrader/trusted-keys (ORVANE_SYSTEM_TRUSTED_KEYS
// when set, for labs and tests) and $XDG_CONFIG_HOME/orvane-upgrader/trusted-keys (else
// ~/.config/...); only `policy.trustedKeys` when that is set.
QString systemTrustedKeysPath();
QString userTrustedKeysPath();
QStringList trustedKeyDirectories(const ReleasePolicy& policy);

// The public keys of the trust store: every "*.pub" file of its folders (at most
// kTrustStoreMaxKeys); a file that is no minisign public key is left out and named in
// `problems`.
inline constexpr int kTrustStoreMaxKeys = 64;
struct TrustStore {
  QList<MinisignPublicKey> keys;
  QStringList directories;
  QStringList problems;  // "PATH: why"
  // "trust store: DIR, DIR; left out: PATH: why"
  QString text() const;
};
TrustStore loadTrustStore(const QStringList& directories);

// The rollback guard: the highest "sequence" seen for each product's channel, kept in
// "release-sequences.json" in the user's data folder (beside the history). A sequence lower
// than the highest seen is refused (Rollback); a higher one becomes the highest. The
// record is read and replaced under the log files' cross-process lock, the new one
// written whole beside it and renamed over it. A record that cannot be read or written
// refuses the release (SequenceRecord) with the reason: the guard must not be skipped.
QString sequenceRecordPath();
ReleaseCheck admitSequence(const QString& recordPath, const QString& product, const QString& channel, qint64 sequence,
                           QString* reason);

// Checks files against their release: the manifest found (or given), its signature with
// the trust store, its expiry and sequence, then the file's SHA-256 among its files. Each
// manifest is read and checked once per verifier (a fleet's files share it).
class ReleaseVerifier {
 public:
  explicit ReleaseVerifier(ReleasePolicy policy);
  ~ReleaseVerifier();
  // For tests: the time the expiry is compared with, and the sequence record's path.
  void setNow(const QDateTime& now) { now_ = now; }
  void setSequenceRecordPath(const QString& path) { recordPath_ = path; }

  FileSignature check(const StoredFirmware& file);
  const ReleasePolicy& policy() const { return policy_; }

 private:
  struct Release {
    FileSignature base;  // the manifest's checks; Signed when they all passed
    std::optional<ReleaseManifest> manifest;
  };
  const Release& releaseAt(const QString& manifestPath);
  Release verifyRelease(const QString& manifestPath);
  bool readSigned(const QString& manifestPath, Release& r, QByteArray& text);
  const SignatureVerifier& verifier();

  ReleasePolicy policy_;
  QDateTime now_;
  QString recordPath_;
  std::unique_ptr<SignatureVerifier> verifier_;
  QHash<QString, Release> releases_;
};

// The one line for standard error about a file under the policy: the refusal ("NAME:
// refused by --require-signature: check CHECK failed, key KEY-ID: why") when the policy
// refuses it; without the policy "unsigned file: NAME ..." for a file that is not signed;
// empty for a signed file.
bool refusedByPolicy(const FileSignature& signature, const ReleasePolicy& policy);
QString signatureLine(const QString& path, const FileSignature& signature, const ReleasePolicy& policy);
