// The readers of a signed release on arbitrary bytes: a minisign public key file, a
// minisign signature file, and a release manifest. The first byte picks the reader (0, 1,
// 2 modulo 3), the rest is the file. What a reader accepts has every field in range, and
// a manifest written back reads back to the same text.
#include "FuzzCheck.h"
#include "FuzzTargets.h"
#include "runs/MinisignVerifier.h"
#include "runs/ReleaseManifest.h"

#include <QSet>

#include <cstddef>
#include <cstdint>

int orvane::fuzz::fuzzOneReleaseFiles(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const QByteArray text(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
  switch (data[0] % 3) {
    case 0: {
      const auto key = readMinisignPublicKey(text);
      if (const auto* k = std::get_if<MinisignPublicKey>(&key)) {
        FUZZ_REQUIRE(text.size() <= kMinisignMaxFileBytes);
        FUZZ_REQUIRE(k->keyId.size() == 8 && k->key.size() == 32);
        const QString id = minisignKeyIdText(k->keyId);
        FUZZ_REQUIRE(!id.isEmpty() && id.size() <= 16 && (id.size() == 1 || !id.startsWith(u'0')));
      } else {
        FUZZ_REQUIRE(!std::get<QString>(key).isEmpty());
      }
      break;
    }
    case 1: {
      const auto sig = readMinisignSignature(text);
      if (const auto* s = std::get_if<MinisignSignature>(&sig)) {
        FUZZ_REQUIRE(text.size() <= kMinisignMaxFileBytes);
        FUZZ_REQUIRE(s->keyId.size() == 8 && s->signature.size() == 64 && s->globalSignature.size() == 64);
        FUZZ_REQUIRE(!s->trustedComment.contains('\n') && !s->trustedComment.contains('\r'));
        // No key is trusted: whatever it says, it never holds.
        const MinisignVerifier none({});
        FUZZ_REQUIRE(none.verify(text, text).failed == ReleaseCheck::KeyUntrusted);
      } else {
        FUZZ_REQUIRE(!std::get<QString>(sig).isEmpty());
      }
      break;
    }
    default: {
      const auto read = readReleaseManifest(text);
      const auto* m = std::get_if<ReleaseManifest>(&read);
      if (!m) {
        FUZZ_REQUIRE(!std::get<QString>(read).isEmpty());
        break;
      }
      FUZZ_REQUIRE(m->sequence >= 0 && m->sequence <= kManifestMaxSequence);
      FUZZ_REQUIRE(m->expires > m->issued);
      FUZZ_REQUIRE(!m->files.isEmpty() && m->files.size() <= kManifestMaxFiles);
      QSet<QString> names;
      for (const ManifestFile& f : m->files) {
        FUZZ_REQUIRE(!f.name.contains(u'/') && !f.name.contains(QStringLiteral("..")));
        FUZZ_REQUIRE(f.size > 0 && f.size <= kManifestMaxFileBytes && f.sha256.size() == 64);
        FUZZ_REQUIRE((f.kind == orvane::FirmwareKind::Web) == !f.identification);
        FUZZ_REQUIRE(!names.contains(f.name));
        names.insert(f.name);
      }
      const QByteArray written = releaseManifestText(*m);
      const auto again = readReleaseManifest(written);
      FUZZ_REQUIRE(std::holds_alternative<ReleaseManifest>(again));
      FUZZ_REQUIRE(releaseManifestText(std::get<ReleaseManifest>(again)) == written);
      break;
    }
  }
  return 0;
}
