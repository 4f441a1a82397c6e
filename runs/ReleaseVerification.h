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
  // ORVANE_SYSTEM_TRUSTED_KEYS may stand in for /etc/orvane-upgrader/trusted-keys (labs and
  // tests); not when /etc/orvane-upgrader/config itself holds the signature rule or the
  // keys, since any user can set the variable.
  bool systemKeysFromEnvironment = true;
};

// The manifest's name beside the files.
inline constexpr char kManifestFileName[] = "release.json";

// The trust store's folders: /etc/orvane-upgrader/trusted-keys (ORVANE_SYSTEM_TRUSTED_KEYS
// when set, for labs and tests) and $XDG_CONFIG_HOME/orvane-upgrader/trusted-keys (else
// ~/.config/...); only `policy.trustedKeys` when that is set.
QString systemTrustedKeysPath(bool fromEnvironment = true);
QString userTrustedKeysPath();
QStringList trustedKeyDirectories(const ReleasePolicy& policy);

// The public keys of the trust store: every "*.pub" file of its folders (at most
// kTrustStoreMaxKeys); a file that is no minisign public key is left out and named in
// `problems`. Only visible regular files count: a hidden ".NAME.pub", a symbolic link
// (not followed: a key is trusted only where it lies) and anything that is no regular file
// are left out and named. A key id is unique in the store: when two files hold one id,
// both are left out, named, and the id is refused, so that no signature by it verifies
// (a key dropped into one folder cannot stand in for another folder's key).
inline constexpr int kTrustStoreMaxKeys = 64;
struct TrustStore {
  QList<MinisignPublicKey> keys;
  QHash<QByteArray, QString> refusedIds;  // key id (as stored) -> why no key with it is trusted
  QStringList directories;
  QStringList problems;  // "PATH: why"
  // "trust store: DIR, DIR; left out: PATH: why"
  QString text() const;
};
TrustStore loadTrustStore(const QStringList& directories);

// The rollback guard: the highest "sequence" activated for each product's channel, kept in
// "release-sequences.json" in the user's data folder (beside the history): a JSON object
// of products, each an object of channels, each a whole sequence. admitSequence only
// reads it: a sequence lower than the highest recorded is refused (Rollback). Only a
// session that activates a signed file calls recordSequence, which raises the highest
// (never lowers it). The record is read and replaced under the log files' cross-process
// lock, the new one written whole beside it and renamed over it. A record that cannot be
// read or written, or holds anything but that shape, refuses the release
// (SequenceRecord) with the reason and is never rewritten: the guard must not be skipped.
QString sequenceRecordPath();
ReleaseCheck admitSequence(const QString& recordPath, const QString& product, const QString& channel, qint64 sequence,
                           QString* reason);
ReleaseCheck recordSequence(const QString& recordPath, const QString& product, const QString& channel,
                            qint64 sequence, QString* reason);

// How far a manifest's "issued" may lie ahead of this machine's clock (clocks drift):
// beyond it the manifest is refused (Issued).
inline constexpr qint64 kManifestIssuedSkewSecs = 5 * 60;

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
