// The version decisions before and after flashing, as pure functions over a version set.
#include "engine/VersionChecks.h"

#include <gtest/gtest.h>

namespace engine_versions_test {

namespace {

using orvane::engine::CheckTarget;
using orvane::engine::CompatibilityVerdict;
using orvane::engine::evaluateCompatibility;

// Packs major into the high 16 bits and minor into the low 16, so comparing packed values orders
// by major first: v(1,10) = 0x1000A is above v(1,9) = 0x10009. The minor comes back as a decimal,
// which is why v(1,10) appears as "1.10" in the expected texts.
constexpr qint32 v(int major, int minor) { return major << 16 | minor; }

// One row of the table: the name that SCOPED_TRACE shows on failure, the inputs to
// evaluateCompatibility, and the expected verdict. Text is empty whenever the verdict is Accept.
struct Case {
  const char* name;
  VersionSet set;
  CheckTarget target;
  bool batch;
  CompatibilityVerdict::Kind kind;
  const char* text;
};

// Defaults give a case no hidden refusal: both types are 7, so they match, and the minimum
// firmware is 0. The three hardware values are -1, which the table treats as absent; the rows that
// skip the hardware rules rely on this.
VersionSet make(qint32 devFw, qint32 fileFw, qint32 minFw = 0, qint32 devHw = -1, qint32 minHw = -1,
                qint32 maxHw = -1, qint32 devType = 7, qint32 fileType = 7) {
  VersionSet s;
  s.deviceFirmwareType = devType;
  s.fileFirmwareType = fileType;
  s.deviceFirmwareVersion = devFw;
  s.fileFirmwareVersion = fileFw;
  s.fileMinDeviceFirmware = minFw;
  s.deviceHardwareVersion = devHw;
  s.fileMinHardware = minHw;
  s.fileMaxHardware = maxHw;
  return s;
}

// The rows also fix the order of the checks. In "minimum firmware before hardware", both the
// firmware and the hardware minimums fail, and only the firmware text is expected. A downgrade
// within one major asks unless batch is set, and batch then accepts. Across majors it is refused
// even in batch: v(3,0) = 0x30000 against v(2,9) = 0x20009.
const Case kCases[] = {
    {"same version, no question", make(v(2, 5), v(2, 5)), CheckTarget::Network, false, CompatibilityVerdict::Accept, ""},
    {"upgrade", make(v(2, 5), v(2, 6)), CheckTarget::Network, false, CompatibilityVerdict::Accept, ""},
    {"downgrade in major, interactive", make(v(2, 5), v(2, 3)), CheckTarget::Network, false,
     CompatibilityVerdict::AskDowngrade, "You are downgrading ! Continue?"},
    {"downgrade in major, I2C", make(v(2, 5), v(2, 3)), CheckTarget::I2c, false, CompatibilityVerdict::AskDowngrade,
     "I2C device: You are downgrading ! Continue?"},
    {"downgrade in major, batch", make(v(2, 5), v(2, 3)), CheckTarget::Network, true, CompatibilityVerdict::Accept, ""},
    {"downgrade across majors, batch", make(v(3, 0), v(2, 9)), CheckTarget::Network, true,
     CompatibilityVerdict::Refuse, "You cannot downgrade to this version !"},
    {"downgrade across majors, I2C", make(v(3, 0), v(2, 9)), CheckTarget::I2c, false, CompatibilityVerdict::Refuse,
     "You cannot downgrade to this version !"},
    {"type mismatch", make(v(1, 0), v(1, 1), 0, -1, -1, -1, 5, 6), CheckTarget::Network, false,
     CompatibilityVerdict::Refuse, "Type mismatch. This firmware file is not for this device !"},
    {"type mismatch, I2C", make(v(1, 0), v(1, 1), 0, -1, -1, -1, 5, 6), CheckTarget::I2c, false,
     CompatibilityVerdict::Refuse, "Type mismatch. This firmware file is not for this I2C device !"},
    {"minimum firmware", make(v(1, 3), v(1, 6), v(1, 4)), CheckTarget::Network, false, CompatibilityVerdict::Refuse,
     "Older version not valid. Actual firmware of the device must be at least 1.4 to be upgraded with this file !"},
    {"minimum firmware, I2C", make(v(1, 3), v(1, 6), v(1, 4)), CheckTarget::I2c, false, CompatibilityVerdict::Refuse,
     "Older version not valid. Actual firmware of the I2C device must be at least 1.4 to be upgraded with this "
     "file !"},
    {"minimum firmware before hardware", make(v(1, 3), v(1, 6), v(1, 4), v(1, 0), v(2, 0)), CheckTarget::Network,
     false, CompatibilityVerdict::Refuse,
     "Older version not valid. Actual firmware of the device must be at least 1.4 to be upgraded with this file !"},
    {"minimum hardware", make(v(1, 3), v(1, 6), 0, v(1, 0), v(1, 10)), CheckTarget::Network, false,
     CompatibilityVerdict::Refuse,
     "Older hardware version not valid. Actual hadware of the device must be at least 1.10 to be upgraded with this "
     "file !"},
    {"minimum hardware, I2C", make(v(1, 3), v(1, 6), 0, v(1, 0), v(1, 10)), CheckTarget::I2c, false,
     CompatibilityVerdict::Refuse,
     "Older hardware version not valid. Actual hardware of the I2C device must be at least 1.10 to be upgraded with "
     "this file !"},
    {"maximum hardware", make(v(1, 3), v(1, 6), 0, v(1, 1), -1, v(1, 0)), CheckTarget::Network, false,
     CompatibilityVerdict::Refuse,
     "This firmware is not compatible with your hardware version.\r\nThe hardware version must be less or equal "
     "than 1.0 to be upgraded with this file !"},
    {"maximum hardware, I2C same text", make(v(1, 3), v(1, 6), 0, v(1, 1), -1, v(1, 0)), CheckTarget::I2c, false,
     CompatibilityVerdict::Refuse,
     "This firmware is not compatible with your hardware version.\r\nThe hardware version must be less or equal "
     "than 1.0 to be upgraded with this file !"},
    {"device without hardware version skips both bounds", make(v(1, 3), v(1, 6), 0, -1, v(9, 0), v(0, 1)),
     CheckTarget::Network, false, CompatibilityVerdict::Accept, ""},
    {"file without bounds skips both rules", make(v(1, 3), v(1, 6), 0, v(5, 0), -1, -1), CheckTarget::Network, false,
     CompatibilityVerdict::Accept, ""},
    {"hardware inside bounds", make(v(1, 3), v(1, 6), 0, v(2, 0), v(1, 0), v(3, 2)), CheckTarget::Network, false,
     CompatibilityVerdict::Accept, ""},
};

// Each row is checked in one test; SCOPED_TRACE tags any failing EXPECT with the row's name, so
// one bad row does not hide the others.
TEST(EngineVersionChecks, TableOfCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const CompatibilityVerdict verdict = evaluateCompatibility(c.set, c.target, c.batch);
    EXPECT_EQ(verdict.kind, c.kind);
    // Converting both sides to std::string lets gtest print the two texts readably when they
    // differ.
    EXPECT_EQ(verdict.text.toStdString(), std::string(c.text));
  }
}

TEST(EngineVersionChecks, VersionAfterFlashing) {
  EXPECT_TRUE(orvane::engine::deviceRunsFileVersion(make(v(2, 6), v(2, 6))));
  EXPECT_FALSE(orvane::engine::deviceRunsFileVersion(make(v(2, 5), v(2, 6))));
  EXPECT_EQ(orvane::engine::kVersionAfterFlashMismatch, QStringLiteral("Device version not equal to the file version."));
}

}  // namespace

}  // namespace engine_versions_test
