// The simulator's sample-firmware maker (orvane-devsim --make-firmware): each file it writes
// must pass the upgrader's own firmware-file checks with exactly the fields asked for, and
// every argument it cannot honour is refused without writing anything.
#include "engine/FirmwareFile.h"
#include "support/TempHome.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim_firmware_test {

using orvane::FirmwareKind;
using orvane::loadFirmwareFile;
using orvane::proto::kNoVersion;
using orvane::test::builtProgram;
using orvane::test::ProgramRun;
using orvane::test::TempHome;

namespace {

class SampleFirmwareTest : public ::testing::Test {
 protected:
  // Every test writes into the home directory and checks files there, so an invalid home stops the
  // test before the simulator is ever run.
  void SetUp() override { ASSERT_TRUE(home_.isValid()); }

  // The output names given to the maker are bare file names, and the tests expect them under the
  // home, so this joins a name to that directory to find what was written.
  QString path(const QString& name) const { return home_.homePath() + QLatin1Char('/') + name; }

  // The list is taken by value, so putting the maker flag first leaves the caller's list, and its
  // last element as the file name, unchanged.
  ProgramRun make(QStringList arguments) const {
    arguments.prepend(QStringLiteral("--make-firmware"));
    return home_.run(arguments, {}, 30000, builtProgram(QStringLiteral("orvane-devsim")));
  }

  TempHome home_;
};

// One accepted case: the fields are what loadFirmwareFile must report from the written file. A
// "major.minor" argument becomes major in the high 16 bits and minor in the low, so "--type 1.3"
// is 0x00010003 and "--version 2.300" is 0x0002012C, as 300 is 0x12C.
struct Accepted {
  const char* name;
  FirmwareKind kind;
  QStringList arguments;  // the file name last
  // With no --size the cases expect 64 * 1024 bytes; "256K" and "1M" scale by 1024.
  qint64 size;
  qint32 type;
  qint32 version;
  // An absent --min-firmware reads back as 0, while an absent hardware bound reads back as
  // kNoVersion.
  qint32 minFirmware;
  qint32 minHardware;
  qint32 maxHardware;
  // Only the case with both hardware bounds gets the range in its label; a single bound leaves the
  // plain version text.
  const char* label;  // the upgrader's new-version label
};

// Each case runs the maker, loads the result as the upgrader would, and then runs it again to
// compare bytes.
TEST_F(SampleFirmwareTest, MadeFilesPassTheUpgradersChecks) {
  const std::vector<Accepted> cases = {
      {"gateway bin", FirmwareKind::Bin, {"--type", "1.3", "--version", "3.11", "--size", "256K", "gw.bin"},
       256 * 1024, 0x00010003, 0x0003000B, 0, kNoVersion, kNoVersion, "3.11"},
      {"minimum firmware, default size", FirmwareKind::Bin, {"--type", "18.3", "--version", "3.12", "--min-firmware", "3.0", "meter.bin"},
       64 * 1024, 0x00120003, 0x0003000C, 0x00030000, kNoVersion, kNoVersion, "3.12"},
      {"minor beyond one byte", FirmwareKind::Bin, {"--type", "1.1", "--version", "2.300", "--size", "34", "wide.bin"},
       34, 0x00010001, 0x0002012C, 0, kNoVersion, kNoVersion, "2.300"},
      {"both hardware bounds", FirmwareKind::Bin,
       {"--type", "1.1", "--version", "2.15", "--min-firmware", "1.5", "--min-hardware", "1.0", "--max-hardware", "3.2", "hw.bin"},
       64 * 1024, 0x00010001, 0x0002000F, 0x00010005, 0x00010000, 0x00030002, "2.15  (For Hw 1.0 to 3.2)"},
      {"one hardware bound", FirmwareKind::Bin, {"--type", "1.1", "--version", "2.15", "--max-hardware", "3.2", "--size", "1M", "max.bin"},
       1024 * 1024, 0x00010001, 0x0002000F, 0, kNoVersion, 0x00030002, "2.15"},
      {"I2C device", FirmwareKind::Bi2, {"--type", "5.1", "--version", "1.3", "--size", "16K", "sensor.bi2"},
       16 * 1024, 0x00050001, 0x00010003, 0, kNoVersion, kNoVersion, "1.3"},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = make(c.arguments);
    ASSERT_TRUE(run.finished);
    // The maker's standard error is printed on failure, since it holds the reason for a refusal.
    ASSERT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    const QString file = path(c.arguments.back());
    // A successful run reports on standard output, starting with the output file name and ": ".
    EXPECT_TRUE(run.standardOutput.startsWith(c.arguments.back().toUtf8() + ": ")) << run.standardOutput.toStdString();

    const orvane::FirmwareLoad load = loadFirmwareFile(file, c.kind);
    ASSERT_TRUE(load.has_value()) << load.refusal().text.toStdString();
    EXPECT_EQ(load->content.size(), c.size);
    EXPECT_EQ(load->identification.fileFirmwareType, c.type);
    EXPECT_EQ(load->identification.fileFirmwareVersion, c.version);
    EXPECT_EQ(load->identification.fileMinDeviceFirmware, c.minFirmware);
    EXPECT_EQ(load->identification.fileMinHardware, c.minHardware);
    EXPECT_EQ(load->identification.fileMaxHardware, c.maxHardware);
    EXPECT_EQ(load->newVersionText.toStdString(), c.label);

    // The same arguments give the same bytes: a lab's files and their SHA-256 are repeatable.
    ASSERT_TRUE(QFile::rename(file, file + QStringLiteral(".first")));
    ASSERT_EQ(make(c.arguments).exitCode, 0);
    EXPECT_EQ(orvane::test::readFileBytes(file), orvane::test::readFileBytes(file + QStringLiteral(".first")));
  }
}

TEST_F(SampleFirmwareTest, WebContentIsLoadedAsIs) {
  // A .web file takes no --type or --version: the refusal cases show that web content carries no
  // identification block.
  const ProgramRun run = make({QStringLiteral("--size"), QStringLiteral("20K"), QStringLiteral("site.web")});
  ASSERT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  const orvane::FirmwareLoad load = loadFirmwareFile(path(QStringLiteral("site.web")), FirmwareKind::Web);
  ASSERT_TRUE(load.has_value()) << load.refusal().text.toStdString();
  EXPECT_EQ(load->content.size(), 20 * 1024);
}

// Versions of another firmware differ in their payload too, as real images would.
TEST_F(SampleFirmwareTest, AnotherVersionHasOtherContent) {
  ASSERT_EQ(make({"--type", "1.3", "--version", "3.10", "a.bin"}).exitCode, 0);
  ASSERT_EQ(make({"--type", "1.3", "--version", "3.11", "b.bin"}).exitCode, 0);
  const QByteArray a = orvane::test::readFileBytes(path(QStringLiteral("a.bin")));
  const QByteArray b = orvane::test::readFileBytes(path(QStringLiteral("b.bin")));
  // Both files use the default size, so they can only differ in their content.
  ASSERT_EQ(a.size(), b.size());
  // The first 34 bytes are left out; 34 is the smallest size the maker accepts for a file with an
  // identification block.
  EXPECT_NE(a.mid(34), b.mid(34));
}

struct Refused {
  const char* name;
  QStringList arguments;
  const char* says;  // part of the one line on standard error
};

TEST_F(SampleFirmwareTest, RefusesWhatTheFileCannotHold) {
  // "2.300" is accepted above but "3.300" is refused here beside --max-hardware: a minor above 255
  // is only allowed without hardware bounds. "3.65536" is refused outright because the minor would
  // not fit in 16 bits.
  const std::vector<Refused> cases = {
      {"no output", {"--type", "1.3", "--version", "3.11"}, "needs one output file"},
      {"two outputs", {"--type", "1.3", "--version", "3.11", "a.bin", "b.bin"}, "needs one output file"},
      {"extension in capitals", {"--type", "1.3", "--version", "3.11", "FW.BIN"}, "must end in .bin, .bi2 or .web"},
      {"no type", {"--version", "3.11", "fw.bin"}, "--type is required"},
      {"no version", {"--type", "1.3", "fw.bi2"}, "--version is required"},
      {"version without minor", {"--type", "1.3", "--version", "3", "fw.bin"}, "give major.minor"},
      {"version minor too large", {"--type", "1.3", "--version", "3.65536", "fw.bin"}, "give major.minor"},
      {"major of a version word above 255", {"--type", "1.3", "--version", "256.0", "fw.bin"}, "major version must be below 256"},
      {"minor beyond one byte beside a bound", {"--type", "1.3", "--version", "3.300", "--max-hardware", "2.0", "fw.bin"},
       "must each be below 256"},
      {"hardware major 0", {"--type", "1.3", "--version", "3.11", "--min-hardware", "0.5", "fw.bin"}, "major must be 1 to 255"},
      {"too small for the block", {"--type", "1.3", "--version", "3.11", "--size", "33", "fw.bin"}, "at least 34 bytes"},
      {"too large", {"--type", "1.3", "--version", "3.11", "--size", "16M", "fw.bin"}, "at most 15M"},
      {"size unit unknown", {"--type", "1.3", "--version", "3.11", "--size", "1G", "fw.bin"}, "give bytes"},
      {"empty web", {"--size", "0", "fw.web"}, "at least 1 byte"},
      {"version for web content", {"--version", "3.11", "fw.web"}, "carries no identification block"},
      {"hardware for web content", {"--max-hardware", "2.0", "fw.web"}, "carries no identification block"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = make(c.arguments);
    ASSERT_TRUE(run.finished);
    // Every refusal ends with exit code 2, and nothing is written to standard output.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.standardError.contains(c.says)) << run.standardError.toStdString();
    EXPECT_TRUE(run.standardOutput.isEmpty()) << run.standardOutput.toStdString();
    // The home is shared by all the cases in the loop, so this checks every output name used in
    // the list; a file left by any case would also fail the cases after it.
    for (const char* name : {"fw.bin", "fw.bi2", "fw.web", "FW.BIN", "a.bin", "b.bin"}) EXPECT_FALSE(QFileInfo::exists(path(QLatin1String(name)))) << name;
  }
}

// The maker's options mean nothing to a simulator run: they are refused, not ignored.
TEST_F(SampleFirmwareTest, MakerOptionsNeedTheMaker) {
  // The simulator is run without --make-firmware, so the call bypasses make(); --size is a maker
  // option and must be refused in a normal run.
  const ProgramRun run = home_.run({QStringLiteral("--config"), QStringLiteral("devices.json"), QStringLiteral("--size"), QStringLiteral("1K")},
                                   {}, 30000, builtProgram(QStringLiteral("orvane-devsim")));
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(run.standardError.contains("--size belongs to --make-firmware")) << run.standardError.toStdString();
}

}  // namespace

}  // namespace sim_firmware_test
