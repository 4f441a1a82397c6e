// The rollback guard in the lab: a signed release checked against the device (--check) and
// planned by a fleet leaves the record of sequences as it was; the upgrade that activates
// it raises its channel's sequence; a record of another shape refuses the release before
// the device is contacted and stays byte for byte as it was.
#include "support/Lab.h"
#include "support/LabProgramTest.h"
#include "support/TempHome.h"
#include "unit/window_kit.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

namespace release_guard_labtest {

using namespace orvane::test;

namespace {

// makeRelease builds a signed release in the temporary home; upgrade() gives the arguments of a
// single-device upgrade that requires that signature.
class ReleaseGuardLab : public LabProgramTest {
 protected:
  // A release folder with one .bin, its manifest made by the program and signed by minisign.
  void makeRelease() {
    release = home.tempPath() + QStringLiteral("/release");
    keys = home.tempPath() + QStringLiteral("/keys");
    ASSERT_TRUE(QDir().mkpath(release) && QDir().mkpath(keys));
    bin = windowkit::writeFile(release, QStringLiteral("gateway.bin"),
                               windowkit::firmwareImage("00 01 00 03", "00 03 00 0B", "00 00 00 00",
                                                        QByteArray(900, '\x42')));
    // --make-manifest writes release.json into the release folder, recording product, channel and
    // a sequence number.
    const ProgramRun made =
        home.run({"--make-manifest", release, "--product", "Orvane gateway", "--channel", "stable"});
    ASSERT_EQ(made.exitCode, 0) << made.standardError.toStdString();
    const QString manifest = release + QStringLiteral("/release.json");
    // -G makes a key pair without a password (-W); the public key goes into the folder later
    // passed as --trusted-keys.
    ASSERT_TRUE(runMinisign({"-G", "-W", "-p", keys + "/vendor.pub", "-s", home.tempPath() + "/vendor.key"}))
        << "minisign is missing or failed: run scripts/setup";
    ASSERT_TRUE(runMinisign({"-S", "-s", home.tempPath() + "/vendor.key", "-m", manifest}));
    // The manifest's sequence must be positive, so the later comparison with the record tells a
    // written value from an absent one.
    sequence = QJsonDocument::fromJson(readFileBytes(manifest)).object().value("sequence").toInteger();
    ASSERT_GT(sequence, 0);
  }
  // Record of the highest sequence per product and channel, a JSON object nested as product then
  // channel.
  QString recordPath() const { return home.logDirectory() + QStringLiteral("/release-sequences.json"); }
  QStringList upgrade() const {
    return {"-IP", labDeviceAddress(0), "-B", bin, "--require-signature", "--trusted-keys", keys};
  }

  QString release, keys, bin;
  qint64 sequence = 0;
};

TEST_F(ReleaseGuardLab, ChecksLeaveTheRecordAndTheActivatedUpgradeAdvancesIt) {
  Simulator sim(gatewayConfig(kLabTestFlashTimeMs));
  ASSERT_TRUE(sim.started());
  makeRelease();
  // ASSERTs inside makeRelease return only from it; this stops the test as well.
  if (HasFatalFailure()) return;

  const ProgramRun check = home.run(QStringList{"--check"} + upgrade(), {}, 30000);
  ASSERT_TRUE(check.finished);
  EXPECT_EQ(check.exitCode, 0) << check.standardError.toStdString();
  // A --check reads the record but must not create it.
  EXPECT_FALSE(QFile::exists(recordPath())) << "a check records no sequence";

  const QString targets = windowkit::writeFile(home.tempPath(), QStringLiteral("targets.txt"),
                                               (labDeviceAddress(0) + "\n").toUtf8());
  const ProgramRun plan = home.run({"--fleet", targets, "-B", bin, "--check", "--require-signature",
                                    "--trusted-keys", keys},
                                   {}, 30000);
  ASSERT_TRUE(plan.finished);
  EXPECT_EQ(plan.exitCode, 0) << plan.standardError.toStdString();
  EXPECT_FALSE(QFile::exists(recordPath())) << "a fleet's plan records no sequence";

  // Only a real upgrade that activates the release writes the sequence.
  const ProgramRun upgraded = home.run(upgrade(), {}, 60000);
  ASSERT_TRUE(upgraded.finished);
  EXPECT_EQ(upgraded.exitCode, 0) << upgraded.standardOutput.toStdString() << upgraded.standardError.toStdString();
  const QJsonObject record = QJsonDocument::fromJson(readFileBytes(recordPath())).object();
  EXPECT_EQ(record.value("Orvane gateway").toObject().value("stable").toInteger(), sequence)
      << readFileBytes(recordPath()).toStdString();
}

TEST_F(ReleaseGuardLab, ARecordOfAnotherShapeRefusesBeforeAnyConnectionAndStays) {
  Simulator sim(gatewayConfig(kLabTestFlashTimeMs));
  ASSERT_TRUE(sim.started());
  makeRelease();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(QDir().mkpath(home.logDirectory()));
  // The sequence is stored as a string instead of a number, a record of another shape.
  const QByteArray wrong = R"({"Orvane gateway":{"stable":"1797128228"}})";
  windowkit::writeFile(home.logDirectory(), QStringLiteral("release-sequences.json"), wrong);

  const ProgramRun refused = home.run(upgrade(), {}, 30000);
  ASSERT_TRUE(refused.finished);
  EXPECT_EQ(refused.exitCode, 5) << refused.standardError.toStdString();
  const QStringList errors = outputLines(refused.standardError);
  // Exactly one error line, naming the failed sequence-record check.
  ASSERT_EQ(errors.size(), 1) << refused.standardError.toStdString();
  EXPECT_TRUE(errors[0].contains("check sequence-record failed")) << errors[0].toStdString();
  // No "connection" event in the simulator: the refusal came before the device was contacted.
  for (const QJsonObject& r : sim.records())
    EXPECT_NE(r.value("event").toString(), "connection") << QJsonDocument(r).toJson().toStdString();
  // The record is left byte for byte as it was written.
  EXPECT_EQ(readFileBytes(recordPath()), wrong);
}

}  // namespace

}  // namespace release_guard_labtest
