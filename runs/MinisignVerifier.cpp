/*
 * Parses minisign public key and signature files into length-checked fields and verifies a message
 * against a list of trusted keys with libsodium. Both readers split the text into lines, require
 * an exact line count and comment prefixes, and decode each base64 line to an exact byte length
 * before cutting the algorithm, key id and payload out of it. verify reads the signature, refuses
 * an id in the refused set, requires exactly one trusted key with the id, then checks the
 * signature over the message or its BLAKE2b-512 digest and the global signature over signature
 * plus trusted comment, in that order. It stops at the first check that fails and names it in the
 * verdict.
 */
#include "runs/MinisignVerifier.h"

#include <QList>

#include <algorithm>

#include <sodium.h>

namespace {

constexpr qsizetype kKeyIdBytes = 8;
constexpr qsizetype kKeyBytes = crypto_sign_PUBLICKEYBYTES;  // 32
constexpr qsizetype kSignatureBytes = crypto_sign_BYTES;     // 64
constexpr qsizetype kDigestBytes = crypto_generichash_BYTES_MAX;  // 64: BLAKE2b-512
// The prefixes include the trailing space, so "untrusted comment:" without it is refused.
const QByteArray kUntrusted = QByteArrayLiteral("untrusted comment: ");
const QByteArray kTrusted = QByteArrayLiteral("trusted comment: ");

// libsodium must be set up once before its first use; it is thread-safe after that.
bool sodiumReady() {
  // A function-local static runs sodium_init once even with concurrent first callers; a failure
  // stays false for the whole process, and every reader then refuses.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The lines of a key or signature file: '\n' ends a line, a '\r' before it is dropped,
// and one last line without a line break counts too. Empty when the text is too long or
// holds a NUL byte.
QList<QByteArray> linesOf(const QByteArray& text) {
  // An empty list makes every line-count check below fail.
  if (text.size() > kMinisignMaxFileBytes || text.contains('\0')) return {};
  QList<QByteArray> lines = text.split('\n');
  // A trailing line feed leaves one empty last piece, removed here: "a\nb\n" and "a\nb" both give
  // two lines, while "a\nb\n\n" gives three, the last one empty.
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  for (QByteArray& line : lines)
    if (line.endsWith('\r')) line.chop(1);
  return lines;
}

// Strict base64 (padding required, no blanks) of exactly `bytes` bytes; empty otherwise.
QByteArray base64Of(const QByteArray& line, qsizetype bytes) {
  // The bound is the padded base64 length of `bytes`: 42 bytes give 4*((42+2)/3) = 56 characters,
  // 74 give 100, 64 give 88.
  if (line.isEmpty() || line.size() > 4 * ((bytes + 2) / 3)) return {};
  QByteArray out(bytes + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored, so a blank or any stray character stops the decoding before the end
  // of the line; that, a decoding error or a decoded length other than `bytes` all refuse.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), size_t(out.size()), line.constData(),
                        size_t(line.size()), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != line.constData() + line.size() || qsizetype(length) != bytes)
    return {};
  out.truncate(bytes);
  return out;
}

// A comment text: valid UTF-8 without control characters but the tab (minisign's own
// trusted comment is "timestamp:N<TAB>file:NAME").
bool isCommentText(const QByteArray& text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes other than the tab, and DEL, are refused; the round trip through QString then
    // refuses invalid UTF-8, because fromUtf8 replaces bad sequences and the re-encoded bytes no
    // longer match.
    if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
  }
  return QString::fromUtf8(text).toUtf8() == text;
}

// crypto_sign_verify_detached takes no lengths for the signature and the key; it reads 64 and 32
// bytes, lengths the readers fix for what they produce.
bool signatureHolds(const QByteArray& signature, const QByteArray& message, const QByteArray& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.constData()),
                                     reinterpret_cast<const unsigned char*>(message.constData()),
                                     quint64(message.size()),
                                     reinterpret_cast<const unsigned char*>(key.constData())) == 0;
}

// Unkeyed BLAKE2b with a 64-byte output: the digest that an "ED" signature covers.
QByteArray blake2b512(const QByteArray& message) {
  QByteArray digest(kDigestBytes, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), size_t(digest.size()),
                     reinterpret_cast<const unsigned char*>(message.constData()), quint64(message.size()), nullptr, 0);
  return digest;
}

}  // namespace

// The stored bytes 20 AE FC 54 1C 66 1C AF reverse to AF1C661C54FCAE20; a top byte of 00 loses its
// two zero digits, but at least one digit is always kept.
QString minisignKeyIdText(const QByteArray& keyId) {
  QByteArray reversed = keyId;
  std::reverse(reversed.begin(), reversed.end());
  QString text = QString::fromLatin1(reversed.toHex().toUpper());
  while (text.size() > 1 && text.startsWith(u'0')) text.remove(0, 1);
  return text;
}

std::variant<MinisignPublicKey, QString> readMinisignPublicKey(const QByteArray& text) {
  if (!sodiumReady()) return QStringLiteral("the signature library could not be set up");
  // Checked before linesOf so that an oversized file gets this reason instead of "found 0".
  if (text.size() > kMinisignMaxFileBytes)
    return QStringLiteral("%1 bytes, more than a public key file holds").arg(text.size());
  const QList<QByteArray> lines = linesOf(text);
  // Exactly two lines: an extra blank line left at the end counts as a third and refuses the file.
  if (lines.size() != 2) return QStringLiteral("expected 2 lines (an untrusted comment and the key), found %1").arg(lines.size());
  if (!lines[0].startsWith(kUntrusted) || !isCommentText(lines[0]))
    return QStringLiteral("the first line is not \"untrusted comment: ...\"");
  // 2 algorithm bytes + 8 id bytes + 32 key bytes = 42.
  const QByteArray bytes = base64Of(lines[1], 2 + kKeyIdBytes + kKeyBytes);
  if (bytes.isEmpty()) return QStringLiteral("the key line is not base64 of 42 bytes");
  // Only "Ed" is accepted for a key; "ED" names a way of signing, not a kind of key.
  if (!bytes.startsWith("Ed")) return QStringLiteral("the key's algorithm is not Ed25519 (\"Ed\")");
  MinisignPublicKey key;
  key.keyId = bytes.mid(2, kKeyIdBytes);
  key.key = bytes.mid(2 + kKeyIdBytes);
  key.comment = QString::fromUtf8(lines[0].mid(kUntrusted.size()));
  return key;
}

std::variant<MinisignSignature, QString> readMinisignSignature(const QByteArray& text) {
  if (!sodiumReady()) return QStringLiteral("the signature library could not be set up");
  if (text.size() > kMinisignMaxFileBytes)
    return QStringLiteral("%1 bytes, more than a signature file holds").arg(text.size());
  const QList<QByteArray> lines = linesOf(text);
  if (lines.size() != 4)
    return QStringLiteral("expected 4 lines (untrusted comment, signature, trusted comment, global signature), "
                          "found %1")
        .arg(lines.size());
  if (!lines[0].startsWith(kUntrusted) || !isCommentText(lines[0]))
    return QStringLiteral("the first line is not \"untrusted comment: ...\"");
  // 2 algorithm bytes + 8 id bytes + 64 signature bytes = 74.
  const QByteArray bytes = base64Of(lines[1], 2 + kKeyIdBytes + kSignatureBytes);
  if (bytes.isEmpty()) return QStringLiteral("the signature line is not base64 of 74 bytes");
  MinisignSignature sig;
  // "ED" signs the BLAKE2b-512 digest of the message and "Ed" the message itself; any other pair
  // is refused and shown in hex.
  if (bytes.startsWith("ED")) sig.prehashed = true;
  else if (!bytes.startsWith("Ed"))
    return QStringLiteral("unknown signature algorithm \"%1\" (expected \"Ed\" or \"ED\")")
        .arg(QString::fromLatin1(bytes.left(2).toHex()));
  sig.keyId = bytes.mid(2, kKeyIdBytes);
  sig.signature = bytes.mid(2 + kKeyIdBytes);
  if (!lines[2].startsWith(kTrusted) || !isCommentText(lines[2]))
    return QStringLiteral("the third line is not \"trusted comment: ...\"");
  // Kept as the raw bytes that the global signature covers.
  sig.trustedComment = lines[2].mid(kTrusted.size());
  sig.globalSignature = base64Of(lines[3], kSignatureBytes);
  if (sig.globalSignature.isEmpty()) return QStringLiteral("the global signature line is not base64 of 64 bytes");
  return sig;
}

MinisignVerifier::MinisignVerifier(QList<MinisignPublicKey> trusted, QString trustStoreText,
                                   QHash<QByteArray, QString> refused)
    : trusted_(std::move(trusted)), refused_(std::move(refused)), trustStoreText_(std::move(trustStoreText)) {}

SignatureVerdict MinisignVerifier::verify(const QByteArray& message, const QByteArray& signatureFile) const {
  SignatureVerdict verdict;
  const auto read = readMinisignSignature(signatureFile);
  // A file that cannot be read leaves the key id empty; only the format failure is reported.
  if (const QString* why = std::get_if<QString>(&read)) {
    verdict.failed = ReleaseCheck::SignatureFormat;
    verdict.reason = QStringLiteral("the signature file cannot be read: ") + *why;
    return verdict;
  }
  const MinisignSignature& sig = std::get<MinisignSignature>(read);
  // The id text is set before any key check, so every later refusal can name it.
  verdict.keyId = minisignKeyIdText(sig.keyId);
  // The refused set is checked first: an id held by a trusted key is still refused when the trust
  // store refused it.
  if (const auto refused = refused_.constFind(sig.keyId); refused != refused_.constEnd()) {
    verdict.failed = ReleaseCheck::KeyUntrusted;
    verdict.reason = QStringLiteral("signed by a key that is not trusted: ") + *refused;
    return verdict;
  }
  const MinisignPublicKey* key = nullptr;
  int holders = 0;
  // Counts every key with the id instead of stopping at the first, so a duplicate id is noticed.
  for (const MinisignPublicKey& k : trusted_)
    if (k.keyId == sig.keyId) {
      key = &k;
      ++holders;
    }
  // Two keys with one id: which one the signer meant cannot be told, so neither is.
  if (holders > 1) {
    verdict.failed = ReleaseCheck::KeyUntrusted;
    verdict.reason = QStringLiteral("signed by a key that is not trusted: %1 keys have the id %2").arg(holders).arg(verdict.keyId);
    return verdict;
  }
  if (!key) {
    verdict.failed = ReleaseCheck::KeyUntrusted;
    verdict.reason = QStringLiteral("no trusted key has the id %1").arg(verdict.keyId) +
                     (trustStoreText_.isEmpty() ? QString() : QStringLiteral(" (") + trustStoreText_ + u')');
    return verdict;
  }
  // The message check comes first, so a forged signature is reported as Signature and not as
  // TrustedComment.
  if (!signatureHolds(sig.signature, sig.prehashed ? blake2b512(message) : message, key->key)) {
    verdict.failed = ReleaseCheck::Signature;
    verdict.reason = QStringLiteral("the signature does not match the manifest's bytes");
    return verdict;
  }
  // The global signature covers the signature bytes followed by the trusted comment's bytes, so
  // any change to either fails here.
  if (!signatureHolds(sig.globalSignature, sig.signature + sig.trustedComment, key->key)) {
    verdict.failed = ReleaseCheck::TrustedComment;
    verdict.reason = QStringLiteral("the trusted comment was changed after signing");
    return verdict;
  }
  // The trusted comment reaches the verdict only after both signatures hold.
  verdict.comment = QString::fromUtf8(sig.trustedComment);
  return verdict;
}
