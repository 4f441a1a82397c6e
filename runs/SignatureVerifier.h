#pragma once

#include <QByteArray>
#include <QString>

// Signed firmware releases: what a release's signature check found, and the interface of a
// signature scheme. A release is a manifest ("release.json", runs/ReleaseManifest.h) beside
// its files, with a detached signature over the manifest's raw bytes; each file is trusted
// through its SHA-256 listed in a verified manifest. The scheme behind the interface is
// minisign (runs/MinisignVerifier.h); another one (X.509/CMS) can stand beside it.

// The check of a release that failed, in the order they are made. Each has one word
// (toString) that the refusal line, the JSON output and the history use.
enum class ReleaseCheck {
  None,              // every check passed
  ManifestMissing,   // no manifest beside the file (nor given): the file is unsigned
  SignatureMissing,  // a manifest without its signature file: unsigned
  SignatureFormat,   // the signature file (or the manifest's size) cannot be read as one
  KeyUntrusted,      // the signature's key id is not in the trust store
  Signature,         // the signature does not hold for the manifest's bytes
  TrustedComment,    // the signature over the trusted comment does not hold
  ManifestFormat,    // the signed manifest is not a valid manifest
  Expired,           // the manifest's "expires" has passed
  Issued,            // its "issued" is later than now (beyond the clocks' allowed skew)
  Rollback,          // its "sequence" is lower than one already seen for its channel
  SequenceRecord,    // the record of the sequences seen cannot be read or written
  FileListed,        // the file's SHA-256 is not listed in the verified manifest
};

// "none", "manifest-missing", "signature-missing", "signature-format", "key-untrusted",
// "signature", "trusted-comment", "manifest-format", "expired", "issued", "sequence",
// "sequence-record", "file-listed".
QString toString(ReleaseCheck check);

// What a signature scheme says about one signature over one message.
struct SignatureVerdict {
  ReleaseCheck failed = ReleaseCheck::None;
  QString keyId;    // the signer's key id as the scheme shows it; empty when unreadable
  QString comment;  // the signed comment of the signature (minisign's trusted comment)
  QString reason;   // why it failed, for the operator; empty when it holds
  bool holds() const { return failed == ReleaseCheck::None; }
};

// One signature scheme with its trusted keys. Pure: no file is read here.
class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  // The suffix of the detached signature file beside the signed file (".minisig").
  virtual QString signatureSuffix() const = 0;
  // Checks `signature` (the whole signature file) over `message` with the trusted keys.
  virtual SignatureVerdict verify(const QByteArray& message, const QByteArray& signature) const = 0;
};

// How a file stands under the release checks.
enum class SignatureState {
  Unsigned,  // no manifest, or a manifest without a signature
  Signed,    // listed in a manifest whose every check passed
  Invalid,   // a check failed
};
// "unsigned", "signed", "invalid".
QString toString(SignatureState state);

// The outcome of the release checks for one file.
struct FileSignature {
  SignatureState state = SignatureState::Unsigned;
  ReleaseCheck failed = ReleaseCheck::ManifestMissing;  // None when signed
  QString keyId;     // the signer's key id, when the signature could be read
  QString comment;   // its trusted comment
  QString reason;    // why it is not signed; empty when signed
  QString manifest;  // the manifest's path; empty without one
  QString product, channel;
  qint64 sequence = -1;  // the manifest's sequence, when it was read
  bool isSigned() const { return state == SignatureState::Signed; }
};

// The window's badge and the check's line: "Signed by KEY-ID (comment)", "Unsigned",
// "Signature invalid: why".
QString badgeText(const FileSignature& signature);
