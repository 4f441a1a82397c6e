#pragma once

#include "runs/SignatureVerifier.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <variant>

// minisign's files, read strictly, and its signatures checked with libsodium (Ed25519 and
// BLAKE2b-512; nothing of the cryptography is this program's own).
//
// Public key file: "untrusted comment: TEXT" line, then base64 of "Ed" + key id (8 bytes)
// + Ed25519 public key (32 bytes).
// Signature file: "untrusted comment: TEXT" line; base64 of the algorithm ("Ed": the
// message itself is signed, "ED": its BLAKE2b-512 digest is) + key id (8) + signature
// (64); "trusted comment: TEXT" line; base64 of the global signature (64), an Ed25519
// signature over the signature bytes followed by the trusted comment's text.

// Key and signature files hold a few lines; anything longer is not one.
inline constexpr qint64 kMinisignMaxFileBytes = 4096;

struct MinisignPublicKey {
  QByteArray keyId;  // 8 bytes, as stored
  QByteArray key;    // 32 bytes
  QString comment;   // the untrusted comment, for the operator's eyes only
  QString path;      // where it was read from, when read from a file
};

struct MinisignSignature {
  bool prehashed = false;   // "ED": the message's BLAKE2b-512 digest is signed
  QByteArray keyId;         // 8 bytes
  QByteArray signature;     // 64 bytes
  QByteArray trustedComment;  // the text after "trusted comment: ", as bytes
  QByteArray globalSignature;  // 64 bytes
};

// A key id as minisign shows it: the 8 bytes as a little-endian number in upper-case hex,
// without leading zeros ("AF1C661C54FCAE20", "E6858A527E9C49").
QString minisignKeyIdText(const QByteArray& keyId);

// The readers: the value, or why the text is not one (a short reason for the operator).
// Pure and bounded; every field is checked.
std::variant<MinisignPublicKey, QString> readMinisignPublicKey(const QByteArray& text);
std::variant<MinisignSignature, QString> readMinisignSignature(const QByteArray& text);

// minisign's scheme with the keys of a trust store. `refused` holds the key ids the trust
// store refused (held by more than one key file), each with why: a signature by one of
// them never verifies, whatever key of `trusted` carries the id.
class MinisignVerifier final : public SignatureVerifier {
 public:
  explicit MinisignVerifier(QList<MinisignPublicKey> trusted, QString trustStoreText = {},
                            QHash<QByteArray, QString> refused = {});
  QString signatureSuffix() const override { return QStringLiteral(".minisig"); }
  SignatureVerdict verify(const QByteArray& message, const QByteArray& signature) const override;

 private:
  QList<MinisignPublicKey> trusted_;
  QHash<QByteArray, QString> refused_;
  QString trustStoreText_;  // where the keys came from, for the refusal of an unknown key
};
