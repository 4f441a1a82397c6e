// Signed releases: minisign's key and signature files read strictly, signatures made here
// with libsodium (legacy and prehashed) and by Debian's own minisign, the manifest's reader,
// and each check of a release refusing with its own reason.
#include "support/TempHome.h"

#include "runs/FirmwareStore.h"
#include "runs/MinisignVerifier.h"
#include "runs/ReleaseManifest.h"
#include "runs/ReleaseVerification.h"
#include "sim/SimFirmware.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sodium.h>

namespace release_signature_test {

namespace {

using namespace Qt::StringLiterals;

// Standard base64 with padding, the form of minisign's key and signature lines.
QByteArray b64(const QByteArray& bytes) { return bytes.toBase64(); }

// Truncates any existing file and reports false when the file cannot be opened or fewer bytes than
// given were written.
bool writeFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A missing or unreadable file reads as empty bytes.
QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A minisign key pair made here with libsodium.
struct TestKey {
  // The key id is 8 random bytes; pk and sk take libsodium's Ed25519 sizes, 32 and 64 bytes.
  QByteArray id = QByteArray(8, '\0'), pk = QByteArray(crypto_sign_PUBLICKEYBYTES, '\0'),
             sk = QByteArray(crypto_sign_SECRETKEYBYTES, '\0');
  TestKey() {
    // sodium_init returns 0, or 1 when already initialised, and has to come before the random and
    // signing calls; a negative result means libsodium cannot be used.
    EXPECT_GE(sodium_init(), 0);
    randombytes_buf(id.data(), size_t(id.size()));
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pk.data()), reinterpret_cast<unsigned char*>(sk.data()));
  }
  // The id as the code under test prints it, so expected texts agree with what the verifier
  // reports.
  QString idText() const { return minisignKeyIdText(id); }
  QByteArray publicKeyFile() const {
    // The key line is base64 of "Ed", the 8-byte id and the 32-byte key, 42 bytes, which is why
    // the key file tests treat 41 and 43 bytes as wrong.
    return "untrusted comment: minisign public key " + idText().toLatin1() + "\n" + b64("Ed" + id + pk) + "\n";
  }
  QByteArray rawSign(const QByteArray& message) const {
    // An Ed25519 detached signature, crypto_sign_BYTES (64) long.
    QByteArray sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.constData()), quint64(message.size()),
                         reinterpret_cast<const unsigned char*>(sk.constData()));
    return sig;
  }
  // A signature file over `message`: "ED" signs its BLAKE2b-512 digest, "Ed" the message.
  QByteArray signatureFile(const QByteArray& message, bool prehashed, const QByteArray& trustedComment = "Orvane 3.11") const {
    QByteArray signed_ = message;
    if (prehashed) {
      signed_ = QByteArray(crypto_generichash_BYTES_MAX, '\0');
      crypto_generichash(reinterpret_cast<unsigned char*>(signed_.data()), size_t(signed_.size()),
                         reinterpret_cast<const unsigned char*>(message.constData()), quint64(message.size()), nullptr, 0);
    }
    const QByteArray sig = rawSign(signed_);
    // The global signature covers the 64 signature bytes followed by the trusted comment text, so
    // editing the comment breaks only this signature while the file signature still holds.
    const QByteArray global = rawSign(sig + trustedComment);
    // The signature line is algorithm, id and signature, 2 + 8 + 64 = 74 bytes; the file has four
    // lines, each ending in a line break.
    return "untrusted comment: signature from minisign secret key\n" + b64((prehashed ? "ED" : "Ed") + id + sig) +
           "\ntrusted comment: " + trustedComment + "\n" + b64(global) + "\n";
  }
};

// Splitting keeps the empty piece after the last line break, so joined(linesOf(x)) gives x back
// and an edited file keeps its final newline.
QList<QByteArray> linesOf(const QByteArray& text) { return text.split('\n'); }
QByteArray joined(const QList<QByteArray>& lines) { return lines.join('\n'); }

TEST(MinisignFiles, KeyIdIsShownAsMinisignShowsIt) {
  // minisign's own key file "untrusted comment: minisign public key AF1C661C54FCAE20".
  const QByteArray file = "untrusted comment: minisign public key AF1C661C54FCAE20\n"
                          "RWQgrvxUHGYcry1W3019f3PHLx7n1aMopNbjs6pHTw5dJr+aB15lXsrb\n";
  const auto key = readMinisignPublicKey(file);
  ASSERT_TRUE(std::holds_alternative<MinisignPublicKey>(key)) << std::get<QString>(key).toStdString();
  EXPECT_EQ(minisignKeyIdText(std::get<MinisignPublicKey>(key).keyId), u"AF1C661C54FCAE20"_s);
  // minisign prints the number without leading zeros.
  EXPECT_EQ(minisignKeyIdText(QByteArray::fromHex("499C7E528A85E600")), u"E6858A527E9C49"_s);
  EXPECT_EQ(minisignKeyIdText(QByteArray(8, '\0')), u"0"_s);
}

TEST(MinisignFiles, RefusesBadKeyFiles) {
  const TestKey key;
  const QByteArray good = key.publicKeyFile();
  // The second line of the good file, its base64 key line; decoded, it is the 42 key bytes that
  // the cases below cut, extend or relabel.
  const QByteArray keyLine = linesOf(good)[1];
  const QByteArray bytes = QByteArray::fromBase64(keyLine);
  // Each case breaks one rule: "one byte short" and "one byte more" stay valid base64 but give 41
  // and 43 bytes, "wrong algorithm" replaces Ed with EX, "oversized" puts 5000 bytes into the
  // comment line, and "third line" adds a line after the key.
  const struct {
    const char* name;
    QByteArray text;
  } cases[] = {
      {"empty", ""},
      {"truncated key line", "untrusted comment: k\n" + keyLine.left(40) + "\n"},
      {"one byte short", "untrusted comment: k\n" + b64(bytes.left(41)) + "\n"},
      {"one byte more", "untrusted comment: k\n" + b64(bytes + "x") + "\n"},
      {"oversized", "untrusted comment: " + QByteArray(5000, 'a') + "\n" + keyLine + "\n"},
      {"wrong algorithm", "untrusted comment: k\n" + b64("EX" + bytes.mid(2)) + "\n"},
      {"base64 garbage", "untrusted comment: k\n" + QByteArray("RWQ!!!!@@@@####$$$$%%%%^^^^&&&&****(((())))____++") + "\n"},
      {"base64 without padding", "untrusted comment: k\n" + keyLine.left(keyLine.size() - 0).replace('=', "") + "X\n"},
      {"no comment line", keyLine + "\n"},
      {"third line", good + "extra\n"},
      {"NUL byte", "untrusted comment: k\0x\n" + keyLine + "\n"},
      {"control character in comment", "untrusted comment: \x1b[2J\n" + keyLine + "\n"},
  };
  for (const auto& c : cases) {
    const auto read = readMinisignPublicKey(c.text);
    // Each bad file must come back as the error alternative carrying a reason, not an empty
    // string.
    ASSERT_TRUE(std::holds_alternative<QString>(read)) << c.name;
    EXPECT_FALSE(std::get<QString>(read).isEmpty()) << c.name;
  }
  // The unchanged file still reads, so each refusal above comes from its own edit.
  EXPECT_TRUE(std::holds_alternative<MinisignPublicKey>(readMinisignPublicKey(good)));
  // A key file from Windows (CR LF) and one without the last line break read the same.
  QByteArray crlf = good;
  // replace edits crlf in place and returns it, so the reader receives CR LF line ends.
  EXPECT_TRUE(std::holds_alternative<MinisignPublicKey>(readMinisignPublicKey(crlf.replace("\n", "\r\n"))));
  EXPECT_TRUE(std::holds_alternative<MinisignPublicKey>(readMinisignPublicKey(good.chopped(1))));
}

TEST(MinisignFiles, RefusesBadSignatureFiles) {
  const TestKey key;
  // The pieces of a good prehashed signature file: untrusted comment, signature line, trusted
  // comment, global signature, and the empty piece after the last break.
  const QList<QByteArray> good = linesOf(key.signatureFile("message", true));
  const QByteArray sigBytes = QByteArray::fromBase64(good[1]);
  // Copies the good lines, swaps one, and joins them, so each case differs from a valid file in a
  // single line.
  auto with = [&](int index, const QByteArray& line) {
    QList<QByteArray> lines = good;
    lines[index] = line;
    return joined(lines);
  };
  // "signature of 73 bytes" is one short of the 74-byte signature line, "global signature of 63
  // bytes" one short of an Ed25519 signature, and "first line" replaces the untrusted comment
  // line.
  const struct {
    const char* name;
    QByteArray text;
  } cases[] = {
      {"empty", ""},
      {"truncated file", joined(good.mid(0, 2))},
      {"truncated signature line", with(1, good[1].left(60))},
      {"signature of 73 bytes", with(1, b64(sigBytes.left(73)))},
      {"wrong algorithm id", with(1, b64("Ex" + sigBytes.mid(2)))},
      {"base64 garbage", with(1, QByteArray(100, '*'))},
      {"no trusted comment", with(2, "comment: x")},
      {"global signature of 63 bytes", with(3, b64(QByteArray(63, 'g')))},
      {"global signature garbage", with(3, "not base64 at all")},
      {"oversized", with(2, "trusted comment: " + QByteArray(5000, 'c'))},
      {"first line", with(0, "comment: x")},
  };
  for (const auto& c : cases) {
    const auto read = readMinisignSignature(c.text);
    ASSERT_TRUE(std::holds_alternative<QString>(read)) << c.name;
  }
  const auto read = readMinisignSignature(joined(good));
  ASSERT_TRUE(std::holds_alternative<MinisignSignature>(read));
  // The ED algorithm bytes come back as the prehashed flag, and the trusted comment is
  // signatureFile's default.
  EXPECT_TRUE(std::get<MinisignSignature>(read).prehashed);
  EXPECT_EQ(std::get<MinisignSignature>(read).trustedComment, "Orvane 3.11");
}

TEST(MinisignVerifierTest, LegacyAndPrehashedSignaturesHoldAndEachTamperingFailsOnItsOwnCheck) {
  const TestKey key, other;
  // The verifier trusts only `key`; `other` has a different random id.
  const MinisignVerifier verifier({std::get<MinisignPublicKey>(readMinisignPublicKey(key.publicKeyFile()))});
  const QByteArray message = R"({"schema": 1})";
  for (bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
    const QByteArray sig = key.signatureFile(message, prehashed);
    // A good signature is checked first, so each tampering below fails against a known-good
    // baseline.
    const SignatureVerdict ok = verifier.verify(message, sig);
    EXPECT_TRUE(ok.holds()) << ok.reason.toStdString();
    EXPECT_EQ(ok.keyId, key.idText());
    EXPECT_EQ(ok.comment, u"Orvane 3.11"_s);

    // A changed message with the old signature fails the file signature.
    EXPECT_EQ(verifier.verify(R"({"schema": 2})", sig).failed, ReleaseCheck::Signature);
    QList<QByteArray> lines = linesOf(sig);
    // Only the comment line changes, so the file signature holds and the global signature fails.
    lines[2] = "trusted comment: Orvane 9.99";
    EXPECT_EQ(verifier.verify(message, joined(lines)).failed, ReleaseCheck::TrustedComment);
    const SignatureVerdict foreign = verifier.verify(message, other.signatureFile(message, prehashed));
    // An id the verifier does not know fails as untrusted, and the verdict still names that id.
    EXPECT_EQ(foreign.failed, ReleaseCheck::KeyUntrusted);
    EXPECT_EQ(foreign.keyId, other.idText());
    // A signature made by another key but carrying the trusted key's id.
    TestKey impostor = other;
    // The copy keeps `other`'s key pair, since no constructor runs again; with only the id
    // replaced, the verifier finds the trusted key by id and then the Ed25519 check fails.
    impostor.id = key.id;
    EXPECT_EQ(verifier.verify(message, impostor.signatureFile(message, prehashed)).failed, ReleaseCheck::Signature);
  }
  // Text that is not a signature file fails on its format.
  EXPECT_EQ(verifier.verify(message, "garbage").failed, ReleaseCheck::SignatureFormat);
}

// ---- The manifest -------------------------------------------------------------------

QJsonObject validManifestObject() {
  // A valid manifest with one .bin file carrying identification fields and one .web file without
  // them; digests are 64 lower-case hex digits. Each refusal case below changes one thing of it.
  return QJsonDocument::fromJson(R"({
    "schema": 1, "product": "Orvane meter", "channel": "stable", "sequence": 42,
    "issued": "2026-12-01T10:00:00Z", "expires": "2027-12-01T10:00:00Z", "notes": "",
    "files": [
      {"name": "meter.bin", "kind": "bin", "size": 65536,
       "sha256": "0000000000000000000000000000000000000000000000000000000000000001",
       "type": "18.3", "version": "3.11", "minFirmware": "3.0", "minHardware": "1.0", "maxHardware": null},
      {"name": "pages.web", "kind": "web", "size": 100,
       "sha256": "0000000000000000000000000000000000000000000000000000000000000002"}
    ]})").object();
}

TEST(ReleaseManifestTest, ReadsAManifestAndWritesItBackTheSame) {
  // QJsonDocument writes indented text by default, so the reader is not tied to the compact
  // layout.
  const QByteArray text = QJsonDocument(validManifestObject()).toJson();
  const auto read = readReleaseManifest(text);
  ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(read)) << std::get<QString>(read).toStdString();
  const ReleaseManifest& m = std::get<ReleaseManifest>(read);
  EXPECT_EQ(m.sequence, 42);
  ASSERT_EQ(m.files.size(), 2);
  ASSERT_TRUE(m.files[0].identification);
  // "18.3" becomes 18 << 16 | 3, the same major-minor packing as the version word; a null
  // maxHardware becomes kNoVersion.
  EXPECT_EQ(m.files[0].identification->fileFirmwareType, 18 << 16 | 3);
  EXPECT_EQ(m.files[0].identification->fileMinHardware, 1 << 16);
  EXPECT_EQ(m.files[0].identification->fileMaxHardware, orvane::proto::kNoVersion);
  EXPECT_FALSE(m.files[1].identification);
  // Writing the re-read manifest must give the same text, so nothing is lost or reordered in a
  // round trip.
  const auto again = readReleaseManifest(releaseManifestText(m));
  ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(again));
  EXPECT_EQ(releaseManifestText(std::get<ReleaseManifest>(again)), releaseManifestText(m));
}

TEST(ReleaseManifestTest, RefusesBadManifests) {
  using Edit = std::function<void(QJsonObject&)>;
  // QJsonArray and QJsonObject are values: the edited file object must be put back into the array
  // and the array back into the manifest, or the change is lost. An undefined value removes the
  // key.
  auto file = [](int i, const char* key, QJsonValue value) -> Edit {
    return [=](QJsonObject& o) {
      QJsonArray files = o["files"].toArray();
      QJsonObject f = files[i].toObject();
      if (value.isUndefined()) f.remove(QString::fromLatin1(key));
      else f[QString::fromLatin1(key)] = value;
      files[i] = f;
      o["files"] = files;
    };
  };
  // The same for top-level keys: an undefined value removes the key, anything else sets it.
  auto top = [](const char* key, QJsonValue value) -> Edit {
    return [=](QJsonObject& o) {
      if (value.isUndefined()) o.remove(QString::fromLatin1(key));
      else o[QString::fromLatin1(key)] = value;
    };
  };
  // "the same name twice" differs in digest only, while "the same file twice" repeats the digest
  // under a new name; both must be refused.
  const struct {
    const char* name;
    Edit edit;
  } cases[] = {
      {"schema 2", top("schema", 2)},
      {"no sequence", top("sequence", QJsonValue::Undefined)},
      {"negative sequence", top("sequence", -1)},
      {"sequence beyond 2^53", top("sequence", 9007199254740993.0)},
      {"fractional sequence", top("sequence", 4.5)},
      {"sequence as text", top("sequence", "42")},
      {"unknown key", top("signature", "x")},
      {"expires before issued", top("expires", "2026-11-01T10:00:00Z")},
      {"local time", top("issued", "2026-12-01T10:00:00+02:00")},
      {"no files", top("files", QJsonArray())},
      {"notes too long", top("notes", QString(5000, u'n'))},
      {"product with a line break", top("product", "a\nb")},
      {"name with a folder", file(0, "name", "fw/meter.bin")},
      {"name climbing out", file(0, "name", "..meter.bin")},
      {"absolute name", file(0, "name", "/tmp/meter.bin")},
      {"name of another kind", file(0, "name", "meter.web")},
      {"size 0", file(0, "size", 0)},
      {"size beyond the loader's limit", file(0, "size", 17.0 * 1024 * 1024)},
      {"short digest", file(0, "sha256", "abc")},
      {"upper-case digest", file(0, "sha256", QString(64, u'A'))},
      {"version out of range", file(0, "version", "3.70000")},
      {"type as a number", file(0, "type", 18)},
      {"unknown kind", file(0, "kind", "exe")},
      {"a .web file with a version", file(1, "version", "1.0")},
      {"missing digest", file(1, "sha256", QJsonValue::Undefined)},
      {"the same name twice", [](QJsonObject& o) {
         QJsonArray files = o["files"].toArray();
         QJsonObject copy = files[0].toObject();
         copy["sha256"] = QString(64, u'3');
         files.append(copy);
         o["files"] = files;
       }},
      {"the same file twice", [](QJsonObject& o) {
         QJsonArray files = o["files"].toArray();
         QJsonObject copy = files[0].toObject();
         copy["name"] = "copy.bin";
         files.append(copy);
         o["files"] = files;
       }},
  };
  // Each case starts from a fresh valid object, so only its own edit can cause the refusal.
  for (const auto& c : cases) {
    QJsonObject o = validManifestObject();
    c.edit(o);
    const auto read = readReleaseManifest(QJsonDocument(o).toJson());
    ASSERT_TRUE(std::holds_alternative<QString>(read)) << c.name;
    EXPECT_FALSE(std::get<QString>(read).isEmpty()) << c.name;
  }
  // A JSON array, a truncated object, empty input and bytes FF FE before an object are each
  // refused.
  for (const QByteArray& text : {QByteArray("[]"), QByteArray("{"), QByteArray(""), QByteArray("\xff\xfe{}")})
    EXPECT_TRUE(std::holds_alternative<QString>(readReleaseManifest(text))) << text.toStdString();
  // 100 MB is refused by its size, without being parsed.
  QByteArray huge(100 * 1024 * 1024, ' ');
  // Only the first byte makes it look like an object; the rest are blanks, so a parser would
  // refuse it for a reason other than its size.
  huge[0] = '{';
  const auto read = readReleaseManifest(huge);
  ASSERT_TRUE(std::holds_alternative<QString>(read));
  EXPECT_TRUE(std::get<QString>(read).contains(u"more than"_s));
}

// ---- Releases on disk ----------------------------------------------------------------

// A release folder: a .bin firmware file, its manifest signed with a key of the trust
// store, and a record of sequences of its own.
struct ReleaseDir {
  void setUp() {
    // An ASSERT in this void helper returns from setUp only, so the calling test carries on and
    // shows the setup failure again in later checks.
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir().mkpath(trustDir()));
    ASSERT_TRUE(writeFile(trustDir() + u"/vendor.pub"_s, key.publicKeyFile()));
    orvane::sim::SampleFirmware sample;
    // Type 18.3 and version 3.11, packed as major << 16 | minor like the manifest's values.
    sample.type = 18 << 16 | 3;
    sample.version = 3 << 16 | 11;
    sample.size = 4096;
    ASSERT_TRUE(writeFile(binPath(), orvane::sim::makeSampleFirmware(sample)));
    manifest.product = u"Orvane meter"_s;
    manifest.channel = u"stable"_s;
    manifest.sequence = 42;
    // Issued a day ago and expiring in 30 days, both from the current time, so the manifest is
    // inside its validity window whenever the test runs.
    manifest.issued = QDateTime::currentDateTimeUtc().addDays(-1);
    manifest.expires = QDateTime::currentDateTimeUtc().addDays(30);
    // The file entry is taken from the loaded firmware itself, so its digest and size match the
    // .bin on disk until a case changes it.
    manifest.files.append(manifestFileOf(*load()));
  }
  QString trustDir() const { return dir.filePath(u"keys"_s); }
  QString binPath() const { return dir.filePath(u"meter.bin"_s); }
  QString manifestPath() const { return dir.filePath(u"release.json"_s); }
  QString recordPath() const { return dir.filePath(u"sequences.json"_s); }
  // Loads from disk on each call, so a change to the .bin is seen by the next check. EXPECT is
  // used because ASSERT cannot appear in a function returning a value.
  FirmwarePtr load() const {
    const FirmwareLoadResult loaded = FirmwareStore().load(binPath(), orvane::FirmwareKind::Bin);
    EXPECT_TRUE(loaded);
    return loaded.file;
  }
  // Writes the manifest and its signature (by `signer`).
  void publish(const TestKey& signer, bool prehashed = true) {
    // The text written is the one signed, byte for byte; any later edit to the file on disk breaks
    // the signature.
    const QByteArray text = releaseManifestText(manifest);
    ASSERT_TRUE(writeFile(manifestPath(), text));
    ASSERT_TRUE(writeFile(manifestPath() + u".minisig"_s, signer.signatureFile(text, prehashed)));
  }
  FileSignature check(bool require = true) {
    // Keys come from this folder's keys directory and the sequence record is this folder's own
    // file, so no test reads another's keys or sequences.
    ReleaseVerifier verifier(ReleasePolicy{require, QString(), trustDir()});
    verifier.setSequenceRecordPath(recordPath());
    return verifier.check(*load());
  }

  QTemporaryDir dir;
  TestKey key;
  ReleaseManifest manifest;
};

class ReleaseFolder : public ::testing::Test, public ReleaseDir {
 protected:
  // gtest's SetUp calls ReleaseDir's setUp, which the tampering test also calls on its own
  // instances.
  void SetUp() override { setUp(); }
};

TEST_F(ReleaseFolder, ASignedFileVerifies) {
  // Both prehashed and legacy signatures, the second publish overwriting the first.
  for (bool prehashed : {true, false}) {
    publish(key, prehashed);
    const FileSignature s = check();
    EXPECT_EQ(s.state, SignatureState::Signed) << s.reason.toStdString();
    EXPECT_EQ(s.keyId, key.idText());
    EXPECT_EQ(s.sequence, 42);
    EXPECT_EQ(badgeText(s), u"Signed by "_s + key.idText() + u" (Orvane 3.11)"_s);
    // A signed file gives no line to print, even under a policy requiring signatures.
    EXPECT_TRUE(signatureLine(binPath(), s, ReleasePolicy{true, {}, {}}).isEmpty());
  }
}

TEST_F(ReleaseFolder, EachTamperingIsRefusedWithItsOwnCheck) {
  const TestKey other;
  const struct {
    const char* name;
    std::function<void(ReleaseDir&)> tamper;
    SignatureState state;
    ReleaseCheck check;
  } cases[] = {
      {"tampered file",
       [](ReleaseDir& f) {
         f.publish(f.key);
         QByteArray bytes = readAll(f.binPath());
         // XOR with 0x55 always changes the last byte, and the header stays as it was, so the file
         // still loads but its digest no longer matches the manifest's entry.
         bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x55);  // same header, other bytes
         ASSERT_TRUE(writeFile(f.binPath(), bytes));
       },
       SignatureState::Invalid, ReleaseCheck::FileListed},
      {"tampered manifest",
       [](ReleaseDir& f) {
         f.publish(f.key);
         QByteArray text = readAll(f.manifestPath());
         // The match relies on releaseManifestText writing the sequence with a blank after the
         // colon; the manifest changes after signing, so the signature fails.
         ASSERT_TRUE(writeFile(f.manifestPath(), text.replace("\"sequence\": 42", "\"sequence\": 43")));
       },
       SignatureState::Invalid, ReleaseCheck::Signature},
      {"tampered trusted comment",
       [](ReleaseDir& f) {
         f.publish(f.key);
         QByteArray sig = readAll(f.manifestPath() + u".minisig"_s);
         // Only the trusted comment line changes, so the global signature fails while the manifest
         // signature holds.
         ASSERT_TRUE(writeFile(f.manifestPath() + u".minisig"_s, sig.replace("Orvane 3.11", "Orvane 9.99")));
       },
       SignatureState::Invalid, ReleaseCheck::TrustedComment},
      {"another key", [&other](ReleaseDir& f) { f.publish(other); }, SignatureState::Invalid,
       ReleaseCheck::KeyUntrusted},
      {"expired",
       [](ReleaseDir& f) {
         f.manifest.issued = QDateTime::currentDateTimeUtc().addDays(-30);
         // Expired a minute ago but still after its issue time, so the expiry check, not the
         // manifest's own dates, is what fails.
         f.manifest.expires = QDateTime::currentDateTimeUtc().addSecs(-60);
         f.publish(f.key);
       },
       SignatureState::Invalid, ReleaseCheck::Expired},
      {"issued in the future",
       [](ReleaseDir& f) {
         // 120 seconds beyond the allowed clock skew, so the check fails however little time
         // passes before it runs.
         f.manifest.issued = QDateTime::currentDateTimeUtc().addSecs(kManifestIssuedSkewSecs + 120);
         f.publish(f.key);
       },
       SignatureState::Invalid, ReleaseCheck::Issued},
      {"lower sequence",
       [](ReleaseDir& f) {
         // A record of 50 for this product and channel is written first; the manifest's 42 is then
         // lower.
         ASSERT_EQ(recordSequence(f.recordPath(), u"Orvane meter"_s, u"stable"_s, 50, nullptr), ReleaseCheck::None);
         f.publish(f.key);
       },
       SignatureState::Invalid, ReleaseCheck::Rollback},
      {"missing signature",
       [](ReleaseDir& f) {
         f.publish(f.key);
         // The manifest stays but its signature is gone, giving Unsigned rather than Invalid.
         QFile::remove(f.manifestPath() + u".minisig"_s);
       },
       SignatureState::Unsigned, ReleaseCheck::SignatureMissing},
      {"no manifest", [](ReleaseDir&) {}, SignatureState::Unsigned, ReleaseCheck::ManifestMissing},
      {"signature file garbage",
       [](ReleaseDir& f) {
         f.publish(f.key);
         ASSERT_TRUE(writeFile(f.manifestPath() + u".minisig"_s, "untrusted comment: x\n@@@@\n"));
       },
       SignatureState::Invalid, ReleaseCheck::SignatureFormat},
      {"unreadable record of sequences",
       [](ReleaseDir& f) {
         // The record exists but is not JSON; the release is refused rather than the record being
         // read as empty.
         ASSERT_TRUE(writeFile(f.recordPath(), "not json"));
         f.publish(f.key);
       },
       SignatureState::Invalid, ReleaseCheck::SequenceRecord},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ReleaseDir per case gives each its own temporary folder, key and record.
    ReleaseDir f;
    f.setUp();
    c.tamper(f);
    const FileSignature s = f.check();
    EXPECT_EQ(s.state, c.state) << s.reason.toStdString();
    EXPECT_EQ(s.failed, c.check) << toString(s.failed).toStdString() << ": " << s.reason.toStdString();
    EXPECT_FALSE(s.reason.isEmpty());
    // Under the policy: one line naming the check and the key id; without it, "unsigned file".
    const QString refusal = signatureLine(f.binPath(), s, ReleasePolicy{true, {}, {}});
    EXPECT_TRUE(refusal.contains(u"check "_s + toString(c.check) + u" failed"_s)) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(u"key "_s)) << refusal.toStdString();
    // The default policy requires no signature, so every case, Invalid ones included, is reported
    // only as an unsigned file.
    EXPECT_TRUE(signatureLine(f.binPath(), s, ReleasePolicy{}).startsWith(u"unsigned file: "_s));
  }
}

TEST_F(ReleaseFolder, TheRollbackGuardKeepsTheHighestSequencePerChannel) {
  // Checking a release records nothing: only an activation does (recordSequence).
  publish(key);
  EXPECT_TRUE(check().isSigned());
  // A successful check leaves no record file behind.
  EXPECT_FALSE(QFile::exists(recordPath()));
  ASSERT_EQ(recordSequence(recordPath(), u"Orvane meter"_s, u"stable"_s, 42, nullptr), ReleaseCheck::None);
  manifest.sequence = 41;
  publish(key);
  // After 42 was recorded, 41 on the same channel is a rollback.
  EXPECT_EQ(check().failed, ReleaseCheck::Rollback);
  // Another channel of the product keeps its own count; the same sequence again is fine.
  manifest.channel = u"beta"_s;
  publish(key);
  // The beta channel has no record yet, so 41 passes there.
  EXPECT_TRUE(check().isSigned());
  ASSERT_EQ(recordSequence(recordPath(), u"Orvane meter"_s, u"beta"_s, 41, nullptr), ReleaseCheck::None);
  manifest.channel = u"stable"_s;
  manifest.sequence = 42;
  publish(key);
  // 42 equals the recorded stable value and passes: only a lower sequence is refused.
  EXPECT_TRUE(check().isSigned());
  // Recording a lower sequence (another process activated a newer one meanwhile) keeps the highest.
  ASSERT_EQ(recordSequence(recordPath(), u"Orvane meter"_s, u"stable"_s, 30, nullptr), ReleaseCheck::None);
  // The record nests product, then channel, then sequence; the lower 30 did not replace 42.
  const QJsonObject record = QJsonDocument::fromJson(readAll(recordPath())).object();
  EXPECT_EQ(record["Orvane meter"].toObject()["stable"].toInteger(), 42);
  EXPECT_EQ(record["Orvane meter"].toObject()["beta"].toInteger(), 41);
}

// A record of any other shape than products -> channels -> whole sequences refuses the
// release, and neither a check nor an activation rewrites it.
TEST_F(ReleaseFolder, AWrongShapedSequenceRecordRefusesAndIsLeftAsItWas) {
  // Each record breaks the shape in one way: a text, fractional, negative, huge or null sequence,
  // an object in place of a number, a product that is not an object, a top level that is not an
  // object, a non-number under another product, and text after valid JSON.
  const QByteArray records[] = {
      R"({"Orvane meter":{"stable":"1797128228"}})",
      R"({"Orvane meter":5})",
      R"({"Orvane meter":[50]})",
      R"({"Orvane meter":null})",
      R"(null)",
      R"([])",
      R"({"Orvane meter":{"stable":41.5}})",
      R"({"Orvane meter":{"stable":-1}})",
      R"({"Orvane meter":{"stable":1e300}})",
      R"({"Orvane meter":{"stable":null}})",
      R"({"Orvane meter":{"stable":{}}})",
      R"({"Other":{"stable":true}})",
      R"({"Orvane meter":{"stable":50}} trailing)",
  };
  publish(key);
  for (const QByteArray& bytes : records) {
    SCOPED_TRACE(bytes.toStdString());
    ASSERT_TRUE(writeFile(recordPath(), bytes));
    const FileSignature s = check();
    EXPECT_EQ(s.failed, ReleaseCheck::SequenceRecord) << s.reason.toStdString();
    EXPECT_TRUE(s.reason.contains(recordPath())) << s.reason.toStdString();
    QString why;
    // Recording refuses the same record with a reason, so an activation cannot overwrite it
    // either.
    EXPECT_EQ(recordSequence(recordPath(), u"Orvane meter"_s, u"stable"_s, 42, &why), ReleaseCheck::SequenceRecord);
    EXPECT_FALSE(why.isEmpty());
    // The file stays byte for byte as written.
    EXPECT_EQ(readAll(recordPath()), bytes);
  }
}

// A key dropped into the user's folder with the id of the system's key: neither is
// trusted, both are named, and no signature by that id verifies, the genuine one included.
TEST_F(ReleaseFolder, TwoKeysWithOneIdAreBothRefusedAndNamed) {
  const QString userDir = dir.filePath(u"user-keys"_s);
  ASSERT_TRUE(QDir().mkpath(userDir));
  // crafted has its own key pair but the system key's id.
  TestKey crafted;
  crafted.id = key.id;
  ASSERT_TRUE(writeFile(userDir + u"/zz-anything.pub"_s, crafted.publicKeyFile()));
  // Both folders are read into one store; the id clash removes both keys instead of letting one
  // folder win.
  const TrustStore store = loadTrustStore({trustDir(), userDir});
  EXPECT_TRUE(store.keys.isEmpty());
  // A single problem line names both files and the shared id.
  ASSERT_EQ(store.problems.size(), 1);
  EXPECT_TRUE(store.problems[0].contains(trustDir() + u"/vendor.pub"_s)) << store.problems[0].toStdString();
  EXPECT_TRUE(store.problems[0].contains(userDir + u"/zz-anything.pub"_s)) << store.problems[0].toStdString();
  EXPECT_TRUE(store.problems[0].contains(key.idText())) << store.problems[0].toStdString();
  // The clashing id is kept in refusedIds, which the verifier below receives along with the empty
  // key list.
  EXPECT_TRUE(store.refusedIds.contains(key.id));

  const MinisignVerifier verifier(store.keys, store.text(), store.refusedIds);
  const QByteArray message = R"({"schema": 1})";
  // Neither signer verifies, the genuine key included, and both get the not-trusted reason.
  for (const TestKey* signer : std::initializer_list<const TestKey*>{&key, &crafted}) {
    const SignatureVerdict v = verifier.verify(message, signer->signatureFile(message, true));
    EXPECT_EQ(v.failed, ReleaseCheck::KeyUntrusted);
    EXPECT_TRUE(v.reason.startsWith(u"signed by a key that is not trusted: "_s)) << v.reason.toStdString();
  }
  // A verifier given both keys directly refuses the id as well.
  const MinisignVerifier both({std::get<MinisignPublicKey>(readMinisignPublicKey(key.publicKeyFile())),
                               std::get<MinisignPublicKey>(readMinisignPublicKey(crafted.publicKeyFile()))});
  // Two keys with one id given directly are refused the same way as through the store.
  EXPECT_EQ(both.verify(message, key.signatureFile(message, true)).failed, ReleaseCheck::KeyUntrusted);

  // The release itself, through the folders of a policy.
  publish(key);
  // This time the crafted key goes into the policy's own folder next to vendor.pub, so check()
  // loads both.
  ASSERT_TRUE(writeFile(trustDir() + u"/zz-anything.pub"_s, crafted.publicKeyFile()));
  const FileSignature s = check();
  EXPECT_EQ(s.failed, ReleaseCheck::KeyUntrusted) << s.reason.toStdString();
  EXPECT_TRUE(s.reason.contains(u"not trusted"_s)) << s.reason.toStdString();
}

// Only visible regular files are keys: a hidden file, a link and a folder named *.pub are
// left out, each named with why.
TEST_F(ReleaseFolder, HiddenFilesLinksAndFoldersAreNoKeys) {
  // Two keys that would verify if loaded, each with its own random id.
  const TestKey hidden, linked;
  ASSERT_TRUE(writeFile(trustDir() + u"/.hidden.pub"_s, hidden.publicKeyFile()));
  ASSERT_TRUE(writeFile(dir.filePath(u"elsewhere.pub"_s), linked.publicKeyFile()));
  // The link points at a key file outside the trust folder.
  ASSERT_TRUE(QFile::link(dir.filePath(u"elsewhere.pub"_s), trustDir() + u"/linked.pub"_s));
  ASSERT_TRUE(QDir().mkpath(trustDir() + u"/folder.pub"_s));
  const TrustStore store = loadTrustStore({trustDir()});
  // Only vendor.pub is taken as a key.
  ASSERT_EQ(store.keys.size(), 1);
  EXPECT_EQ(store.keys[0].keyId, key.id);
  const struct {
    const char* name;
    QString why;
  } cases[] = {
      {".hidden.pub", u": a hidden file, ignored"_s},
      {"linked.pub", u": a symbolic link, ignored"_s},
      {"folder.pub", u": not a regular file, ignored"_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each problem line starts with the full path, then a colon and the reason.
    const QString said = trustDir() + u'/' + QString::fromLatin1(c.name) + c.why;
    EXPECT_TRUE(std::any_of(store.problems.begin(), store.problems.end(),
                            [&](const QString& p) { return p.startsWith(said); }))
        << store.text().toStdString();
  }
  // A release signed by the hidden key is not trusted.
  publish(hidden);
  // The hidden key's signature fails as untrusted because that key was never loaded.
  EXPECT_EQ(check().failed, ReleaseCheck::KeyUntrusted);
}

TEST_F(ReleaseFolder, TheTrustStoreLeavesOutBadKeyFilesAndNamesThem) {
  // Four base64 characters hold at most three bytes, far short of the 42 a key line needs.
  ASSERT_TRUE(writeFile(trustDir() + u"/broken.pub"_s, "untrusted comment: x\nRWQ=\n"));
  // A folder that does not exist adds no problem: the only one is broken.pub.
  const TrustStore store = loadTrustStore({trustDir(), dir.filePath(u"missing"_s)});
  ASSERT_EQ(store.keys.size(), 1);
  EXPECT_EQ(minisignKeyIdText(store.keys[0].keyId), key.idText());
  ASSERT_EQ(store.problems.size(), 1);
  EXPECT_TRUE(store.problems[0].contains(u"broken.pub"_s));
}

// Debian's own minisign makes the key pair and signs the manifest.
TEST_F(ReleaseFolder, AManifestSignedByMinisignVerifies) {
  auto run = [](const QStringList& arguments) {
    // An ASSERT inside a void lambda only leaves the lambda, so the test goes on after a failed
    // minisign run and fails on its later checks.
    ASSERT_TRUE(orvane::test::runMinisign(arguments)) << "minisign is missing or failed: run scripts/setup";
  };
  const QString pub = trustDir() + u"/minisign.pub"_s, sec = dir.filePath(u"minisign.key"_s);
  // -G makes a key pair and -W leaves it without a password, so signing needs no input; the public
  // key goes straight into the trust folder.
  run({u"-G"_s, u"-W"_s, u"-p"_s, pub, u"-s"_s, sec});
  ASSERT_TRUE(writeFile(manifestPath(), releaseManifestText(manifest)));
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // -t sets the trusted comment; -l on the second round makes a legacy signature instead of the
    // default prehashed one, overwriting the first .minisig.
    QStringList sign{u"-S"_s, u"-s"_s, sec, u"-m"_s, manifestPath(), u"-t"_s, u"Orvane meter 3.11"_s};
    if (legacy) sign << u"-l"_s;
    run(sign);
    const FileSignature s = check();
    EXPECT_EQ(s.state, SignatureState::Signed) << s.reason.toStdString();
    EXPECT_EQ(s.comment, u"Orvane meter 3.11"_s);
    // The key id as minisign's own public key file names it.
    const QByteArray pubText = readAll(pub);
    // minisign writes the key id into its public key file's comment, and it must match the id the
    // check reports.
    EXPECT_EQ(pubText.split('\n').value(0), "untrusted comment: minisign public key " + s.keyId.toLatin1());
  }
  // The same manifest with one byte changed.
  QByteArray text = readAll(manifestPath());
  // One byte of the signed text changes, so the manifest signature fails.
  ASSERT_TRUE(writeFile(manifestPath(), text.replace("stable", "stabla")));
  EXPECT_EQ(check().failed, ReleaseCheck::Signature);
}

// ---- The program ----------------------------------------------------------------------

// The real program, without any device: --make-manifest, then minisign, then --check.
TEST_F(ReleaseFolder, TheProgramMakesAManifestAndChecksItsSignature) {
  orvane::test::TempHome home;
  ASSERT_TRUE(home.isValid());
  // The release's keys folder is passed on each run except the last, which relies on the system's
  // trust store.
  const QStringList trust{u"--trusted-keys"_s, trustDir()};

  // Unsigned: said on standard error, the check goes on; under the policy exit 5.
  orvane::test::ProgramRun r = home.run(QStringList{u"--check"_s, u"-B"_s, binPath(), u"--json"_s} + trust);
  EXPECT_EQ(r.exitCode, 0) << r.standardError.toStdString();
  EXPECT_TRUE(r.standardError.startsWith("orvane-upgrader: unsigned file: ")) << r.standardError.toStdString();
  // The JSON on standard output reports the signature state apart from the message on standard
  // error.
  EXPECT_EQ(QJsonDocument::fromJson(r.standardOutput).object()["signature"].toObject()["state"], u"unsigned"_s);
  r = home.run(QStringList{u"--check"_s, u"-B"_s, binPath(), u"--require-signature"_s} + trust);
  EXPECT_EQ(r.exitCode, 5);
  // manifest-missing is the failed check, and with no manifest there is no key to name.
  EXPECT_TRUE(r.standardError.contains("check manifest-missing failed, key none")) << r.standardError.toStdString();

  // Without --product nothing is written: exit 2 and one line saying what to give.
  r = home.run({u"--make-manifest"_s, dir.path(), u"--channel"_s, u"stable"_s});
  EXPECT_EQ(r.exitCode, 2);
  // The whole error line is compared, its final line break included.
  EXPECT_EQ(r.standardError,
            "orvane-upgrader: --make-manifest DIR needs --product NAME: the product and channel the release is for, "
            "e.g. --product \"Orvane meter\" --channel stable\n");
  // The refused run leaves no manifest behind.
  EXPECT_FALSE(QFile::exists(manifestPath()));

  // The manifest made lists the folder's one .bin under the given product and channel.
  const QStringList make{u"--make-manifest"_s, dir.path(), u"--product"_s, u"Orvane meter"_s, u"--channel"_s, u"beta"_s};
  r = home.run(make);
  ASSERT_EQ(r.exitCode, 0) << r.standardError.toStdString();
  const auto made = readReleaseManifest(readAll(manifestPath()));
  ASSERT_TRUE(std::holds_alternative<ReleaseManifest>(made));
  ASSERT_EQ(std::get<ReleaseManifest>(made).files.size(), 1);
  EXPECT_EQ(std::get<ReleaseManifest>(made).product, u"Orvane meter"_s);
  EXPECT_EQ(std::get<ReleaseManifest>(made).channel, u"beta"_s);
  // The folder holds that product's channel: another one is refused and the manifest stays.
  const QByteArray first = readAll(manifestPath());
  // The first manifest is kept to show that refused runs leave it byte for byte; a different
  // product on the same channel and the same product on another channel are both refused.
  for (const QStringList& other : {QStringList{u"--product"_s, u"Orvane relay"_s, u"--channel"_s, u"beta"_s},
                                   QStringList{u"--product"_s, u"Orvane meter"_s, u"--channel"_s, u"stable"_s}}) {
    r = home.run(QStringList{u"--make-manifest"_s, dir.path()} + other);
    EXPECT_EQ(r.exitCode, 2) << other.join(u' ').toStdString();
    EXPECT_TRUE(r.standardError.contains("a folder holds the releases of one product's channel"))
        << r.standardError.toStdString();
    EXPECT_EQ(readAll(manifestPath()), first);
  }
  // The manifest's digest is that of the firmware as loaded.
  EXPECT_EQ(std::get<ReleaseManifest>(made).files[0].sha256, load()->sha256());

  const QString pub = trustDir() + u"/minisign.pub"_s, sec = dir.filePath(u"minisign.key"_s);
  ASSERT_TRUE(orvane::test::runMinisign({u"-G"_s, u"-W"_s, u"-p"_s, pub, u"-s"_s, sec}));
  // Signed in minisign's default form, with no trusted comment given.
  ASSERT_TRUE(orvane::test::runMinisign({u"-S"_s, u"-s"_s, sec, u"-m"_s, manifestPath()}));

  // Now signed by a key in the given trust folder: exit 0 and nothing on standard error, even with
  // the signature required.
  r = home.run(QStringList{u"--check"_s, u"-B"_s, binPath(), u"--json"_s, u"--require-signature"_s} + trust);
  EXPECT_EQ(r.exitCode, 0) << r.standardError.toStdString();
  EXPECT_TRUE(r.standardError.isEmpty()) << r.standardError.toStdString();
  const QJsonObject signature = QJsonDocument::fromJson(r.standardOutput).object()["signature"].toObject();
  EXPECT_EQ(signature["state"], u"signed"_s);
  // The reported sequence is the one --make-manifest wrote.
  EXPECT_EQ(signature["sequence"].toInteger(), std::get<ReleaseManifest>(made).sequence);
  // A check writes no record of sequences: only an activated upgrade does.
  EXPECT_FALSE(QFile::exists(home.logDirectory() + u"/release-sequences.json"_s));

  // Another key in the system's trust store does not make the file trusted.
  const TestKey other;
  // The temporary home's system trust store gets only an unrelated key, and the run below gives no
  // --trusted-keys.
  ASSERT_TRUE(QDir().mkpath(home.systemTrustedKeysPath()));
  ASSERT_TRUE(writeFile(home.systemTrustedKeysPath() + u"/other.pub"_s, other.publicKeyFile()));
  r = home.run({u"--check"_s, u"-B"_s, binPath(), u"--require-signature"_s});
  EXPECT_EQ(r.exitCode, 5);
  // The refusal names key-untrusted and then the key id.
  EXPECT_TRUE(r.standardError.contains("check key-untrusted failed, key ")) << r.standardError.toStdString();
}

}  // namespace

}  // namespace release_signature_test
