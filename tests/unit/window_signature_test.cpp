// The main window's signature badges, offscreen: "Unsigned", "Signed by KEY-ID (comment)"
// and "Signature invalid: why" beside each file, and Start refused under
// --require-signature before any session starts. The release is signed by Debian's minisign.
#include "runs/FirmwareStore.h"
#include "runs/ReleaseManifest.h"
#include "runs/ReleaseVerification.h"
#include "window/ElidedLabel.h"
#include "window_kit.h"

namespace window_signature_test {


using namespace windowkit;

namespace {

class WindowSignature : public WindowFixture {
 protected:
  static RunSettings underPolicy(const ReleasePolicy& policy) {
    RunSettings settings = RunSettings::builtIn();
    settings.release = policy;
    return settings;
  }
  QString badge(const char* name) { return ctl<ElidedLabel>(name)->text(); }
};

TEST_F(WindowSignature, BadgesShowEachFilesStateAndStartIsRefusedUnderThePolicy) {
  const QString keys = filesDir() + QStringLiteral("/keys"), release = filesDir() + QStringLiteral("/release");
  ASSERT_TRUE(QDir().mkpath(keys) && QDir().mkpath(release));
  ASSERT_TRUE(orvane::test::runMinisign({"-G", "-W", "-p", keys + "/vendor.pub", "-s", filesDir() + "/vendor.key"}))
      << "minisign is missing or failed: run scripts/setup";
  const QByteArray pub = orvane::test::readFileBytes(keys + "/vendor.pub");
  const QString keyId = QString::fromLatin1(pub.split('\n').value(0).split(' ').last());
  createWindows(underPolicy(ReleasePolicy{false, QString(), keys}));
  globalSelection().BinFileName = writeFile(release, QStringLiteral("gateway.bin"),
                                            firmwareImage("00 01 00 03", "00 03 00 0B", "00 00 00 00"));
  globalSelection().WebFileName = writeFile(filesDir(), QStringLiteral("pages.web"), QByteArray(100, 'w'));
  ASSERT_TRUE(form->loadSelectedFiles());
  EXPECT_EQ(badge("LBinSignature"), QStringLiteral("Unsigned"));
  EXPECT_EQ(badge("LWebSignature"), QStringLiteral("Unsigned"));
  EXPECT_EQ(ctl<QLabel>("LWebSignatureDef")->text(), QStringLiteral("Signature :"));

  // The vendor's release: the manifest signed with a trusted comment.
  ReleaseManifest manifest;
  manifest.product = QStringLiteral("Gateway");
  manifest.channel = QStringLiteral("stable");
  manifest.sequence = 7;
  manifest.issued = QDateTime::currentDateTimeUtc().addDays(-1);
  manifest.expires = QDateTime::currentDateTimeUtc().addDays(10);
  manifest.files.append(manifestFileOf(*form->binFile()));
  const QString manifestPath = release + QStringLiteral("/release.json");
  writeFile(release, QStringLiteral("release.json"), releaseManifestText(manifest));
  ASSERT_TRUE(orvane::test::runMinisign({"-S", "-s", filesDir() + "/vendor.key", "-m", manifestPath, "-t", "Gateway 3.11"}));
  ASSERT_TRUE(form->loadSelectedFiles());
  EXPECT_EQ(badge("LBinSignature"), QStringLiteral("Signed by ") + keyId + QStringLiteral(" (Gateway 3.11)"));

  // The manifest changed after signing.
  writeFile(release, QStringLiteral("release.json"), releaseManifestText(manifest) + ' ');
  ASSERT_TRUE(form->loadSelectedFiles());
  EXPECT_EQ(badge("LBinSignature"),
            QStringLiteral("Signature invalid: the signature does not match the manifest's bytes"));

  // Under the policy Start is refused before anything is sent: no session at all.
  createWindows(underPolicy(ReleasePolicy{true, QString(), keys}));
  ASSERT_TRUE(form->loadSelectedFiles());
  globalSelection().IPAddress = QStringLiteral("127.0.0.1");
  form->BStartClick();
  EXPECT_EQ(form->lastSession(), nullptr);
  const QStringList memo = memoLines(*form);
  ASSERT_EQ(memo.size(), 3) << memo.join('|').toStdString();
  EXPECT_TRUE(memo[1].contains(QStringLiteral("check signature failed, key ") + keyId)) << memo[1].toStdString();
  EXPECT_EQ(memo[2], QStringLiteral("Upgrade refused: only signed files may be flashed."));
  EXPECT_TRUE(ctl<QPushButton>("BStart")->isEnabled());
  EXPECT_TRUE(logText().contains(QStringLiteral("check signature failed"))) << logText().toStdString();

  // Clearing a file takes its badge with it.
  form->BClearBinFileClick();
  EXPECT_EQ(badge("LBinSignature"), QString());
}

}  // namespace

}  // namespace window_signature_test
