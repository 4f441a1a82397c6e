#pragma once

#include "support/Lab.h"
#include "support/TempHome.h"
#include "unit/window_kit.h"

#include <gtest/gtest.h>

namespace orvane::test {

// A test of the real program inside the lab, against the simulator: its runs get a
// throw-away home and the lab's short waits (kLabTestWaits). A fixture with a SetUp of
// its own calls this one first and stops when it skipped or failed.
class LabProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_LAB();
    // The window kit's application, unless a test of the same program made one already.
    if (!QCoreApplication::instance()) windowkit::application();
    ASSERT_TRUE(home.isValid());
    home.setLabWaits(QString::fromLatin1(kLabTestWaits));
  }

  TempHome home;
};

}  // namespace orvane::test
