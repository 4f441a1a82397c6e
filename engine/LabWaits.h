#pragma once

#include "engine/ORVCRoVivazava.h"

#include <QString>
#include <optional>

// Shorter waits for tests and labs. The shipped program waits as EngineSettings and
// DiscoverySettings say by default; only when the environment variable ORVANE_LAB_WAITS is
// set does it take the waits that the variable names instead, for example
//
//     ORVANE_LAB_WAITS=flash=300,step=20,answer=2000
//
// a comma-separated list of NAME=MILLISECONDS, each name at most once, no spaces:
//   step     the step timer between connections                EngineSettings::stepMs
//   flash    each flashing wait                                 EngineSettings::flashWaitMs
//   answer   connect, answer and acknowledgement wait           EngineSettings::answerTimeoutMs
//   http     the whole readback request                         EngineSettings::httpTimeoutMs
//   ping     the ICMP echo of the reachability test             DiscoverySettings::pingTimeoutMs
//   i2c-window  each receive of the I2C bus scan                DiscoverySettings::i2cReceiveWindowMs
//   i2c-scan    the whole I2C bus scan                          DiscoverySettings::i2cScanDeadlineMs
// How long a flashed device has to answer again stays --restart-timeout's (whole seconds).
// A value that does not follow these rules is refused, never used in part: the program
// says why on standard error and exits with status 2.
namespace orvane::engine {

inline constexpr char kLabWaitsVariable[] = "ORVANE_LAB_WAITS";
inline constexpr int kLabWaitMinMs = 1;
inline constexpr int kLabWaitMaxMs = 3600000;

// The waits a variable names; the others are left as they are.
struct LabWaits {
  std::optional<int> stepMs;
  std::optional<int> flashWaitMs;
  std::optional<int> answerTimeoutMs;
  std::optional<int> httpTimeoutMs;
  std::optional<int> pingTimeoutMs;
  std::optional<int> i2cReceiveWindowMs;
  std::optional<int> i2cScanDeadlineMs;
};

struct LabWaitsParse {
  LabWaits waits;
  QString refusal;  // empty when the value was accepted; otherwise why not, one line
};

// Reads a value of ORVANE_LAB_WAITS. Pure: the environment is not looked at.
LabWaitsParse parseLabWaits(const QString& value);

// The waits of this process's ORVANE_LAB_WAITS, read once: nothing named when the variable
// is not set or was refused.
const LabWaits& labWaits();

// When ORVANE_LAB_WAITS is set but refused: the line that says why (starting with the
// variable's name); otherwise empty.
QString labWaitsRefusal();

// withLabWaits(EngineSettings), declared beside EngineSettings, puts labWaits() in.

}  // namespace orvane::engine
