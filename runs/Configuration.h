#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// The configuration files: defaults for the runs of the command line and the window, read
// from the system's file and then the user's, the command line over both. Each line is
// "key = value", a '#' starts a comment; the keys:
//   jobs             devices of a fleet run at a time (1..64)
//   probe-jobs       I2C buses a fleet's discovery scans at a time (1..64)
//   restart-timeout  seconds a flashed device has to answer again (1..3600)
//   skip-current     yes: leave a device that already runs the file's version (no: flash it)
//   no-downgrade     yes: refuse a file older than what the device runs (no: accept it)
//   require-signature  yes: flash only files listed in a verified release manifest
//   trusted-keys     the folder of the trusted public keys (an absolute path), instead of
//                    /etc/orvane-upgrader/trusted-keys and the user's own

// What the files set; unset values keep the defaults of the run.
struct RunDefaults {
  std::optional<int> jobs;
  std::optional<int> probeJobs;
  std::optional<int> restartTimeoutS;
  std::optional<bool> skipCurrent;
  std::optional<bool> noDowngrade;
  std::optional<bool> requireSignature;
  std::optional<QString> trustedKeys;
  // Where each key that is set was set: "FILE:LINE", by key ("jobs").
  QMap<QString, QString> origins;
};

// Seconds a flashed device may be given to answer again (restart-timeout).
inline constexpr int kRestartTimeoutMin = 1, kRestartTimeoutMax = 3600;

struct ConfigurationOutcome {
  RunDefaults defaults;
  QStringList filesRead;  // the files that existed and were read, in order
  // Why the configuration was refused ("FILE:LINE: why", or "FILE: why"); empty when fine.
  QString refusal;
};

// The system's file: /etc/orvane-upgrader/config, or ORVANE_SYSTEM_CONFIG when set (for
// labs and tests, which must not depend on the machine's file).
QString systemConfigurationPath();
// The user's file: $XDG_CONFIG_HOME/orvane-upgrader/config, else ~/.config/orvane-upgrader/config;
// empty without either variable.
QString userConfigurationPath();

// Reads one file's text over `into`: a later file's key replaces an earlier file's. Returns
// the refusal ("NAME:LINE: why") or an empty text.
QString readConfigurationText(const QByteArray& text, const QString& name, RunDefaults& into);

// Reads the system's file, then the user's; a file that does not exist is skipped.
ConfigurationOutcome loadConfiguration();
