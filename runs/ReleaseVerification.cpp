/*
 * Checks firmware files against a signed release manifest. ReleaseVerifier::check picks the
 * manifest (the policy's, else release.json beside the file), and releaseAt caches one Release per
 * manifest path. verifyRelease gets its bytes and signature through readSigned, then parses them
 * and checks expiry, issue time and the rollback sequence. check then matches the file's SHA-256,
 * kind and identification with the listed entry. The signature verifier is built lazily from a
 * trust store whose duplicated key ids are refused, and the sequence record is only read or raised
 * under the log files' lock.
 */
#include "runs/ReleaseVerification.h"

#include "common/AtomicFile.h"
#include "common/FileNames.h"
#include "common/Globalfunctions.h"
#include "common/Utilsfunctions.h"
#include "runs/FirmwareStore.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include <sys/stat.h>

namespace {

// The record holds a line per channel; a larger one is not ours.
constexpr qint64 kSequenceRecordMaxBytes = 256 * 1024;

// Uses stat, so a link is followed and any kind of entry counts. An entry that exists but cannot
// be read is reported later by readBoundedRegularFile, not here.
bool exists(const QString& path) {
  struct stat st {};
  return ::stat(orvane::encodeFileName(path).constData(), &st) == 0;
}

// All five identification fields must match exactly. check calls this only when the manifest entry
// carries an identification.
bool sameIdentification(const orvane::FileIdentification& a, const orvane::FileIdentification& b) {
  return a.fileFirmwareType == b.fileFirmwareType && a.fileFirmwareVersion == b.fileFirmwareVersion &&
         a.fileMinDeviceFirmware == b.fileMinDeviceFirmware && a.fileMinHardware == b.fileMinHardware &&
         a.fileMaxHardware == b.fileMaxHardware;
}

// base is taken by value, so fields already filled (manifest path, key id, comment, product,
// channel, sequence) survive. Only state, failed check and reason are overwritten.
FileSignature failed(SignatureState state, ReleaseCheck check, const QString& reason, FileSignature base = {}) {
  base.state = state;
  base.failed = check;
  base.reason = reason;
  return base;
}

}  // namespace

// The texts appear in signatureLine's "check %2 failed". Rollback is spelled "sequence", not
// "rollback".
QString toString(ReleaseCheck check) {
  switch (check) {
    case ReleaseCheck::None: return QStringLiteral("none");
    case ReleaseCheck::ManifestMissing: return QStringLiteral("manifest-missing");
    case ReleaseCheck::SignatureMissing: return QStringLiteral("signature-missing");
    case ReleaseCheck::SignatureFormat: return QStringLiteral("signature-format");
    case ReleaseCheck::KeyUntrusted: return QStringLiteral("key-untrusted");
    case ReleaseCheck::Signature: return QStringLiteral("signature");
    case ReleaseCheck::TrustedComment: return QStringLiteral("trusted-comment");
    case ReleaseCheck::ManifestFormat: return QStringLiteral("manifest-format");
    case ReleaseCheck::Expired: return QStringLiteral("expired");
    case ReleaseCheck::Issued: return QStringLiteral("issued");
    case ReleaseCheck::Rollback: return QStringLiteral("sequence");
    case ReleaseCheck::SequenceRecord: return QStringLiteral("sequence-record");
    case ReleaseCheck::FileListed: return QStringLiteral("file-listed");
  }
  return QStringLiteral("unknown");
}

QString toString(SignatureState state) {
  switch (state) {
    case SignatureState::Unsigned: return QStringLiteral("unsigned");
    case SignatureState::Signed: return QStringLiteral("signed");
    case SignatureState::Invalid: return QStringLiteral("invalid");
  }
  return QStringLiteral("unknown");
}

// Tabs in the trusted comment become spaces so the badge stays on one line. For example, key "ABC"
// with comment "a<TAB>b" gives "Signed by ABC (a b)"; an empty comment drops the parentheses.
QString badgeText(const FileSignature& s) {
  switch (s.state) {
    case SignatureState::Signed:
      return QStringLiteral("Signed by ") + s.keyId +
             (s.comment.isEmpty() ? QString() : QStringLiteral(" (") + QString(s.comment).replace(u'\t', u' ') + u')');
    case SignatureState::Unsigned: return QStringLiteral("Unsigned");
    case SignatureState::Invalid: return QStringLiteral("Signature invalid: ") + s.reason;
  }
  return {};
}

QString systemTrustedKeysPath(bool fromEnvironment) {
  // An empty variable counts as unset and falls back to the fixed system folder.
  const QString set = fromEnvironment ? qEnvironmentVariable("ORVANE_SYSTEM_TRUSTED_KEYS") : QString();
  return set.isEmpty() ? QStringLiteral("/etc/orvane-upgrader/trusted-keys") : set;
}

QString userTrustedKeysPath() {
  const QString folder = userSettingsFolder();
  // With no settings folder the user path is empty, and trustedKeyDirectories then leaves it out.
  return folder.isEmpty() ? QString() : folder + QStringLiteral("/trusted-keys");
}

QStringList trustedKeyDirectories(const ReleasePolicy& policy) {
  // An explicit folder replaces both defaults; the user folder is not added even when userKeys is
  // set.
  if (!policy.trustedKeys.isEmpty()) return {policy.trustedKeys};
  QStringList dirs{systemTrustedKeysPath(policy.systemKeysFromEnvironment)};
  if (const QString user = userTrustedKeysPath(); policy.userKeys && !user.isEmpty()) dirs << user;
  return dirs;
}

QString TrustStore::text() const {
  QString text = QStringLiteral("trust store: ") + directories.join(QStringLiteral(", "));
  if (!problems.isEmpty()) text += QStringLiteral("; left out: ") + problems.join(QStringLiteral("; "));
  return text;
}

// Why an entry of a trust store's folder is no key file to read, or empty for a visible
// regular file. The entry itself is looked at (lstat): a link is not followed.
static QString notAKeyFile(const QString& path, const QString& name) {
  // The hidden-name test comes before lstat, so a hidden entry is named as hidden even when it
  // cannot be stat'ed.
  if (name.startsWith(u'.')) return path + QStringLiteral(": a hidden file, ignored");
  struct stat st {};
  if (::lstat(orvane::encodeFileName(path).constData(), &st) != 0)
    return path + QStringLiteral(": cannot be read (") + QString::fromLocal8Bit(std::strerror(errno)) + u')';
  if (S_ISLNK(st.st_mode)) return path + QStringLiteral(": a symbolic link, ignored (put the key file itself here)");
  if (!S_ISREG(st.st_mode)) return path + QStringLiteral(": not a regular file, ignored");
  return {};
}

TrustStore loadTrustStore(const QStringList& directories) {
  TrustStore store;
  store.directories = directories;
  QList<MinisignPublicKey> read;
  for (const QString& dir : directories) {
    // Hidden and System are included so that such entries reach notAKeyFile and are named in
    // problems rather than silently skipped. The listing is sorted by name, so which keys pass the
    // limit does not depend on directory order.
    const QStringList names = QDir(dir).entryList({QStringLiteral("*.pub")},
                                                  QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                  QDir::Name);
    for (const QString& name : names) {
      const QString path = dir + u'/' + name;
      if (QString why = notAKeyFile(path, name); !why.isEmpty()) {
        store.problems << why;
        continue;
      }
      // The limit counts keys read so far, across all folders and before duplicates are removed.
      // Every later valid file is named as over the limit without being read.
      if (read.size() >= kTrustStoreMaxKeys) {
        store.problems << path + QStringLiteral(": more than %1 keys").arg(kTrustStoreMaxKeys);
        continue;
      }
      QByteArray bytes;
      QString why = orvane::readBoundedRegularFile(path, kMinisignMaxFileBytes, QStringLiteral("a public key file"), bytes);
      if (!why.isEmpty()) {
        store.problems << why;
        continue;
      }
      auto key = readMinisignPublicKey(bytes);
      if (const QString* bad = std::get_if<QString>(&key)) {
        store.problems << path + QStringLiteral(": ") + *bad;
        continue;
      }
      MinisignPublicKey& k = std::get<MinisignPublicKey>(key);
      k.path = path;
      read.append(k);
    }
  }
  // A key id held by two files or more: none of them is trusted.
  QHash<QByteArray, QStringList> holders;
  // Two passes: first every id is mapped to all its files, then each key is kept only when its id
  // has exactly one holder.
  for (const MinisignPublicKey& k : read) holders[k.keyId] << k.path;
  for (const MinisignPublicKey& k : read) {
    const QStringList& paths = holders.value(k.keyId);
    if (paths.size() == 1) {
      store.keys.append(k);
    } else if (!store.refusedIds.contains(k.keyId)) {
      const QString why = QStringLiteral("%1 key files have the id %2 (%3); none of them is trusted")
                              .arg(paths.size())
                              .arg(minisignKeyIdText(k.keyId), paths.join(QStringLiteral(", ")));
      store.refusedIds.insert(k.keyId, why);
      store.problems << why;
    }
  }
  return store;
}

QString sequenceRecordPath() { return logDirectoryPath() + QStringLiteral("/release-sequences.json"); }

namespace {

// Reads the record of sequences strictly (see admitSequence): empty when it is missing
// (none seen yet) or valid, else why it is not the record.
QString readSequenceRecord(const QString& recordPath, QJsonObject& record) {
  // Clearing first means a missing record reads as an empty object, whose lookups give -1 in
  // highestRecorded.
  record = {};
  if (!exists(recordPath)) return {};
  QByteArray bytes;
  if (QString why = orvane::readBoundedRegularFile(recordPath, kSequenceRecordMaxBytes,
                                                   QStringLiteral("the record of release sequences"), bytes);
      !why.isEmpty())
    return why;
  const QString notRecord = recordPath + QStringLiteral(": not the record of release sequences (%1); move it away to "
                                                        "start a new one");
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
  // notRecord keeps its %1 for the specific reason. The text asks the operator to move the file,
  // because this code never rewrites a bad record.
  if (error.error != QJsonParseError::NoError || !doc.isObject()) return notRecord.arg(QStringLiteral("a JSON object"));
  record = doc.object();
  for (auto product = record.constBegin(); product != record.constEnd(); ++product) {
    if (!product.value().isObject())
      return notRecord.arg(QStringLiteral("product \"%1\" is not an object of channels").arg(printableText(product.key().left(60))));
    const QJsonObject channels = product.value().toObject();
    for (auto channel = channels.constBegin(); channel != channels.constEnd(); ++channel) {
      const QJsonValue v = channel.value();
      const double d = v.toDouble(-1);
      if (!v.isDouble() || !std::isfinite(d) || std::floor(d) != d || d < 0 || d > double(kManifestMaxSequence))
        return notRecord.arg(QStringLiteral("product \"%1\" channel \"%2\" is not a whole sequence from 0 to %3")
                                 .arg(printableText(product.key().left(60)), printableText(channel.key().left(60)))
                                 .arg(kManifestMaxSequence));
    }
  }
  return {};
}

// Runs `work` (which fills result and why) under the log files' lock.
ReleaseCheck underRecordLock(const std::function<void(ReleaseCheck&, QString&)>& work, QString* reason) {
  ReleaseCheck result = ReleaseCheck::None;
  QString why;
  QString lockProblem;
  if (!runUnderLogLock([&] { work(result, why); }, &lockProblem)) {
    result = ReleaseCheck::SequenceRecord;
    why = QStringLiteral("the record of release sequences could not be locked: ") + lockProblem;
  }
  if (reason) *reason = why;
  return result;
}

qint64 highestRecorded(const QJsonObject& record, const QString& product, const QString& channel) {
  // An absent product or channel gives -1, so any sequence of 0 or more is admitted and recorded
  // the first time.
  return qint64(record.value(product).toObject().value(channel).toDouble(-1));
}

// Reads the record; false (a sequence-record refusal in `result`, why in `why`) when it
// is not the record.
bool readRecordFor(const QString& recordPath, QJsonObject& record, ReleaseCheck& result, QString& why) {
  why = readSequenceRecord(recordPath, record);
  if (why.isEmpty()) return true;
  result = ReleaseCheck::SequenceRecord;
  return false;
}

}  // namespace

// Only reads the record. An equal sequence passes, so the same release can be checked again: with
// 7 recorded, 7 is admitted and 6 is refused as Rollback.
ReleaseCheck admitSequence(const QString& recordPath, const QString& product, const QString& channel, qint64 sequence,
                           QString* reason) {
  return underRecordLock(
      [&](ReleaseCheck& result, QString& why) {
        QJsonObject record;
        if (!readRecordFor(recordPath, record, result, why)) return;
        const qint64 highest = highestRecorded(record, product, channel);
        if (sequence < highest) {
          result = ReleaseCheck::Rollback;
          why = QStringLiteral("sequence %1 is lower than %2, already seen for %3 channel %4: an older release")
                    .arg(sequence)
                    .arg(highest)
                    .arg(product, channel);
        }
      },
      reason);
}

// Reads the record again under the lock, so a value raised meanwhile by another process is seen
// before writing. An equal or lower sequence returns None without writing: with 7 recorded, 9 is
// written and 5 changes nothing.
ReleaseCheck recordSequence(const QString& recordPath, const QString& product, const QString& channel,
                            qint64 sequence, QString* reason) {
  return underRecordLock(
      [&](ReleaseCheck& result, QString& why) {
        QJsonObject record;
        if (!readRecordFor(recordPath, record, result, why)) return;
        if (sequence <= highestRecorded(record, product, channel)) return;
        QJsonObject channels = record.value(product).toObject();
        // Stored as a JSON number. Manifest sequences are limited to 2^53-1, so the double holds
        // it exactly.
        channels.insert(channel, double(sequence));
        record.insert(product, channels);
        const QString problem =
            orvane::writeFileAtomically(recordPath, QJsonDocument(record).toJson(QJsonDocument::Indented));
        if (!problem.isEmpty()) {
          result = ReleaseCheck::SequenceRecord;
          why = recordPath + QStringLiteral(": cannot be written (") + problem + u')';
        }
      },
      reason);
}

ReleaseVerifier::ReleaseVerifier(ReleasePolicy policy) : policy_(std::move(policy)) {}

ReleaseVerifier::~ReleaseVerifier() = default;

// Built on first use and kept for this verifier's life. Key folders changed afterwards are not
// seen, and the store's text and refused ids go to the verifier for its reasons.
const SignatureVerifier& ReleaseVerifier::verifier() {
  if (!verifier_) {
    const TrustStore store = loadTrustStore(trustedKeyDirectories(policy_));
    verifier_ = std::make_unique<MinisignVerifier>(store.keys, store.text(), store.refusedIds);
  }
  return *verifier_;
}

const ReleaseVerifier::Release& ReleaseVerifier::releaseAt(const QString& manifestPath) {
  // Keyed by the path string. A failed Release is cached too, so each manifest is read, verified
  // and admitted against the record once per verifier.
  auto it = releases_.constFind(manifestPath);
  if (it == releases_.constEnd()) it = releases_.insert(manifestPath, verifyRelease(manifestPath));
  return *it;
}

// Reads the manifest and its signature and checks the signature; false (r.base says why)
// when a file is missing, cannot be read, or the signature does not hold.
bool ReleaseVerifier::readSigned(const QString& path, Release& r, QByteArray& text) {
  // A missing manifest or a missing signature means Unsigned. One that exists but cannot be read
  // or does not verify means Invalid. Clearing manifest keeps a nonexistent path out of the
  // result.
  if (!exists(path)) {
    r.base = failed(SignatureState::Unsigned, ReleaseCheck::ManifestMissing,
                    QStringLiteral("no manifest %1").arg(path), r.base);
    r.base.manifest.clear();
    return false;
  }
  if (QString why = orvane::readBoundedRegularFile(path, kManifestMaxBytes, QStringLiteral("a manifest"), text);
      !why.isEmpty()) {
    r.base = failed(SignatureState::Invalid, ReleaseCheck::ManifestFormat, why, r.base);
    return false;
  }
  // The signature file's name is the manifest path plus the verifier's suffix.
  const QString signaturePath = path + verifier().signatureSuffix();
  if (!exists(signaturePath)) {
    r.base = failed(SignatureState::Unsigned, ReleaseCheck::SignatureMissing,
                    QStringLiteral("%1 has no signature %2").arg(path, signaturePath), r.base);
    return false;
  }
  QByteArray signature;
  if (QString why = orvane::readBoundedRegularFile(signaturePath, kMinisignMaxFileBytes,
                                                   QStringLiteral("a signature file"), signature);
      !why.isEmpty()) {
    r.base = failed(SignatureState::Invalid, ReleaseCheck::SignatureFormat, why, r.base);
    return false;
  }
  const SignatureVerdict verdict = verifier().verify(text, signature);
  // Key id and comment are copied before the verdict is tested, so a failed result still names the
  // key that was tried.
  r.base.keyId = verdict.keyId;
  r.base.comment = verdict.comment;
  if (!verdict.holds()) {
    r.base = failed(SignatureState::Invalid, verdict.failed, verdict.reason, r.base);
    return false;
  }
  return true;
}

// Order matters: the manifest text is parsed only after its signature holds, then expiry, issue
// time and sequence are checked. The record is consulted only for a manifest that passed
// everything else.
ReleaseVerifier::Release ReleaseVerifier::verifyRelease(const QString& path) {
  Release r;
  r.base.manifest = path;
  QByteArray text;
  if (!readSigned(path, r, text)) return r;
  auto read = readReleaseManifest(text);
  if (const QString* why = std::get_if<QString>(&read)) {
    r.base = failed(SignatureState::Invalid, ReleaseCheck::ManifestFormat, path + QStringLiteral(": ") + *why, r.base);
    return r;
  }
  ReleaseManifest& manifest = std::get<ReleaseManifest>(read);
  r.base.product = manifest.product;
  r.base.channel = manifest.channel;
  r.base.sequence = manifest.sequence;
  // setNow fixes the time for tests; otherwise the current UTC time is used.
  const QDateTime now = now_.isValid() ? now_ : QDateTime::currentDateTimeUtc();
  // Expiry is exclusive: at the exact moment of "expires" the manifest is already refused.
  if (now >= manifest.expires) {
    r.base = failed(SignatureState::Invalid, ReleaseCheck::Expired,
                    QStringLiteral("the manifest expired on %1").arg(manifest.expires.toString(Qt::ISODate)), r.base);
    return r;
  }
  // The allowance is five minutes. At a clock time of 12:00 an issue time of 12:05 passes and
  // 12:06 is refused.
  if (manifest.issued > now.addSecs(kManifestIssuedSkewSecs)) {
    r.base = failed(SignatureState::Invalid, ReleaseCheck::Issued,
                    QStringLiteral("the manifest was issued in the future (%1, this machine's clock says %2)")
                        .arg(manifest.issued.toString(Qt::ISODate), now.toUTC().toString(Qt::ISODate)),
                    r.base);
    return r;
  }
  QString why;
  const ReleaseCheck sequence =
      admitSequence(recordPath_.isEmpty() ? sequenceRecordPath() : recordPath_, manifest.product, manifest.channel,
                    manifest.sequence, &why);
  if (sequence != ReleaseCheck::None) {
    r.base = failed(SignatureState::Invalid, sequence, why, r.base);
    return r;
  }
  // Signed, and the parsed manifest, are set only here. check dereferences release.manifest only
  // after isSigned, which depends on this.
  r.base.state = SignatureState::Signed;
  r.base.failed = ReleaseCheck::None;
  r.manifest = std::move(manifest);
  return r;
}

FileSignature ReleaseVerifier::check(const StoredFirmware& file) {
  const QString manifestPath = policy_.manifest.isEmpty()
                                   ? QFileInfo(file.path).absolutePath() + u'/' + QLatin1String(kManifestFileName)
                                   : policy_.manifest;
  const Release& release = releaseAt(manifestPath);
  if (!release.base.isSigned()) return release.base;
  const ReleaseManifest& manifest = *release.manifest;
  const QString name = QFileInfo(file.path).fileName();
  // The entry is found by content first. The name lookup below only chooses the wording: a listed
  // name with another digest means the file was changed.
  const ManifestFile* entry = manifest.fileWithDigest(file.sha256());
  if (!entry) {
    const bool named = manifest.fileNamed(name) != nullptr;
    return failed(SignatureState::Invalid, ReleaseCheck::FileListed,
                  named ? QStringLiteral("%1 lists %2 with another SHA-256: the file was changed").arg(manifestPath, name)
                        : QStringLiteral("the SHA-256 of %1 is not listed in %2").arg(name, manifestPath),
                  release.base);
  }
  const bool sameKind = entry->kind == file.kind;
  // An entry without identification (a .web file) skips the identification test, but the kind must
  // still match.
  const bool sameId = !entry->identification || sameIdentification(*entry->identification, file.firmware.identification);
  if (!sameKind || !sameId)
    return failed(SignatureState::Invalid, ReleaseCheck::FileListed,
                  QStringLiteral("%1 lists this content as %2 with another kind or identification").arg(manifestPath, entry->name),
                  release.base);
  // On success every file of the manifest gets the same base: key, comment, product, channel and
  // sequence.
  return release.base;
}

bool refusedByPolicy(const FileSignature& signature, const ReleasePolicy& policy) {
  // Refuses only when the policy requires a signature and the file is not Signed. Unsigned and
  // Invalid are treated alike.
  return policy.requireSignature && !signature.isSigned();
}

QString signatureLine(const QString& path, const FileSignature& s, const ReleasePolicy& policy) {
  if (s.isSigned()) return {};
  // An empty key id is shown as "none", for example when no signature was read.
  const QString key = s.keyId.isEmpty() ? QStringLiteral("none") : s.keyId;
  if (refusedByPolicy(s, policy))
    return QStringLiteral("%1: refused by --require-signature: check %2 failed, key %3: %4")
        .arg(path, toString(s.failed), key, s.reason);
  if (s.state == SignatureState::Unsigned) return QStringLiteral("unsigned file: %1 (%2)").arg(path, s.reason);
  return QStringLiteral("unsigned file: %1 (signature invalid: check %2 failed, key %3: %4)")
      .arg(path, toString(s.failed), key, s.reason);
}
