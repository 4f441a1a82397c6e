// A signed release in the lab: the vendor's steps (--make-manifest, then Debian's minisign)
// and an installer's batch run under --require-signature. A .bin swapped on the share (the
// same header, other bytes) is refused before the program connects to the device at all;
// the signed file upgrades and its history line names the signer and the sequence.
#include "support/Lab.h"
#include "support/LabProgramTest.h"
#include "support/TempHome.h"
#include "unit/window_kit.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace signed_release_labtest {

using namespace orvane::test;

namespace {

class SignedReleaseLab : public LabProgramTest {};

TEST_F(SignedReleaseLab, ASwappedBinIsRefusedBeforeAnyConnectionAndTheSignedOneUpgrades) {
  Simulator sim(gatewayConfig(kLabTestFlashTimeMs));
  ASSERT_TRUE(sim.started());
  const QString release = home.tempPath() + QStringLiteral("/release");
  const QString keys = home.tempPath() + QStringLiteral("/keys");
  ASSERT_TRUE(QDir().mkpath(release) && QDir().mkpath(keys));
  const QByteArray signedBytes =
      windowkit::firmwareImage("00 01 00 03", "00 03 00 0B", "00 00 00 00", QByteArray(900, '\x42'));
  const QString bin = windowkit::writeFile(release, QStringLiteral("gateway.bin"), signedBytes);

  // The vendor: the manifest, a key pair without password, the signature.
  const ProgramRun made = home.run({"--make-manifest", release, "--product", "release", "--channel", "stable"});
  ASSERT_EQ(made.exitCode, 0) << made.standardError.toStdString();
  const QString manifest = release + QStringLiteral("/release.json");
  ASSERT_TRUE(orvane::test::runMinisign({"-G", "-W", "-p", keys + "/vendor.pub", "-s", home.tempPath() + "/vendor.key"}))
      << "minisign is missing or failed: run scripts/setup";
  ASSERT_TRUE(orvane::test::runMinisign({"-S", "-s", home.tempPath() + "/vendor.key", "-m", manifest}));
  const QByteArray pub = readFileBytes(keys + "/vendor.pub");
  const QString keyId = QString::fromLatin1(pub.split('\n').value(0).split(' ').last());
  ASSERT_FALSE(keyId.isEmpty()) << pub.toStdString();

  // Someone swaps the file on the share: the same header, other bytes.
  QByteArray swapped = signedBytes;
  swapped[swapped.size() - 1] = '\x43';
  windowkit::writeFile(release, QStringLiteral("gateway.bin"), swapped);
  const QStringList arguments{"-IP", labDeviceAddress(0), "-B", bin, "--require-signature", "--trusted-keys", keys};
  const ProgramRun refused = home.run(arguments, {}, 30000);
  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(refused.exitCode, 5) << refused.standardError.toStdString();
  const QStringList errors = outputLines(refused.standardError);
  ASSERT_EQ(errors.size(), 1) << refused.standardError.toStdString();
  EXPECT_TRUE(errors[0].contains("check file-listed failed, key " + keyId)) << errors[0].toStdString();
  // The device's own record: no connection at all, on the upload port or any other.
  for (const QJsonObject& r : sim.records())
    EXPECT_NE(r.value("event").toString(), "connection") << QJsonDocument(r).toJson().toStdString();
  EXPECT_TRUE(sim.received(labDeviceAddress(0), 8004).isEmpty());
  EXPECT_TRUE(sim.received(labDeviceAddress(0), 8010).isEmpty());

  // The signed file upgrades.
  windowkit::writeFile(release, QStringLiteral("gateway.bin"), signedBytes);
  const ProgramRun upgraded = home.run(arguments, {}, 60000);
  ASSERT_TRUE(upgraded.finished);
  EXPECT_EQ(upgraded.exitCode, 0) << upgraded.standardOutput.toStdString() << upgraded.standardError.toStdString();
  EXPECT_TRUE(upgraded.standardError.isEmpty()) << upgraded.standardError.toStdString();
  EXPECT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return r.value("event") == "flashed"; }, 5000));
  EXPECT_FALSE(sim.received(labDeviceAddress(0), 8004).isEmpty());

  // The history: the refused run, then the upgrade, each file with its signature state.
  const QList<QByteArray> history = readFileBytes(home.logDirectory() + "/history.jsonl").trimmed().split('\n');
  ASSERT_GE(history.size(), 2);
  const QJsonObject first = QJsonDocument::fromJson(history.first()).object();
  EXPECT_EQ(first.value("result").toString(), "file-refused");
  const QJsonObject last = QJsonDocument::fromJson(history.last()).object();
  EXPECT_EQ(last.value("result").toString(), "upgraded") << history.last().toStdString();
  const QJsonObject signature = last.value("files").toArray().at(0).toObject().value("signature").toObject();
  EXPECT_EQ(signature.value("state").toString(), "signed") << history.last().toStdString();
  EXPECT_EQ(signature.value("keyId").toString(), keyId);
  const QJsonObject listed = QJsonDocument::fromJson(readFileBytes(manifest)).object();
  EXPECT_EQ(signature.value("sequence").toInteger(), listed.value("sequence").toInteger());
}

// A fleet checks each file once before it asks any device anything: under the policy an
// unsigned file ends the run with status 5 before the probe of the targets.
TEST_F(SignedReleaseLab, AFleetRefusesAnUnsignedFileBeforeTheProbe) {
  Simulator sim(gatewayConfig(kLabTestFlashTimeMs));
  ASSERT_TRUE(sim.started());
  const QString bin = windowkit::writeFile(home.tempPath(), QStringLiteral("gateway.bin"),
                                           windowkit::firmwareImage("00 01 00 03", "00 03 00 0B", "00 00 00 00"));
  const QString targets = windowkit::writeFile(home.tempPath(), QStringLiteral("targets.txt"),
                                               (labDeviceAddress(0) + "\n" + labDeviceAddress(0) + " bin=" + bin + "\n")
                                                   .toUtf8());
  const ProgramRun run = home.run({"--fleet", targets, "-B", bin, "--require-signature"}, {}, 30000);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 5) << run.standardError.toStdString();
  const QStringList errors = outputLines(run.standardError);
  ASSERT_EQ(errors.size(), 1) << run.standardError.toStdString();
  EXPECT_TRUE(errors[0].contains("check manifest-missing failed, key none")) << errors[0].toStdString();
  EXPECT_TRUE(sim.received(labDeviceAddress(0), 7010).isEmpty());
  for (const QJsonObject& r : sim.records())
    EXPECT_NE(r.value("event").toString(), "connection") << QJsonDocument(r).toJson().toStdString();

  // Without the policy the file is said once, however many lines name it, and the plan goes on.
  const ProgramRun plan = home.run({"--fleet", targets, "-B", bin, "--check"}, {}, 30000);
  ASSERT_TRUE(plan.finished);
  EXPECT_EQ(outputLines(plan.standardError).filter("unsigned file: ").size(), 1) << plan.standardError.toStdString();
}

}  // namespace

}  // namespace signed_release_labtest
