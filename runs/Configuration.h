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
//   site             the site's name in the reports and the metrics file (default: the
//                    host's name)
//   mqtt-broker      HOST[:PORT] of the MQTT broker that runs report to (port 1883 by
//                    default); without it nothing is published
//   mqtt-topic       the first level(s) of the topics (default orvane)
//   mqtt-ca-file, mqtt-cert-file, mqtt-key-file  TLS to the broker: the CA certificates,
//                    and the client's certificate and key (absolute paths)
//   mqtt-username    the broker's user name
//   mqtt-password-file  the file holding the broker's password (absolute path; only its
//                    owner may read it)
//   allow-user-override  (the system's file only) yes: users may loosen the site's safety
//                    settings too; no (the default): they may only tighten them
//   metrics-file     the Prometheus metrics file written after each run and scan (an
//                    absolute path; unset: none is written)
//
// The site's policy: what the system's file sets about safety (require-signature,
// trusted-keys, no-downgrade, skip-current) is only tightened by the user's file, the
// command line or the environment, unless the system's file says allow-user-override =
// yes. A loosening is left out with one line saying so, and the run goes on with the
// site's value.

// What the files set; unset values keep the defaults of the run.
struct RunDefaults {
  std::optional<int> jobs;
  std::optional<int> probeJobs;
  std::optional<int> restartTimeoutS;
  std::optional<bool> skipCurrent;
  std::optional<bool> noDowngrade;
  std::optional<bool> requireSignature;
  std::optional<QString> trustedKeys;
  std::optional<bool> allowUserOverride;
  std::optional<QString> metricsFile;
  // The keys whose value is a text taken as it is (site, mqtt-*), by key.
  QMap<QString, QString> texts;
  // Where each key that is set was set: "FILE:LINE", by key ("jobs").
  QMap<QString, QString> origins;
  // The safety keys the site's policy holds ("no-downgrade"), each with the system file's
  // line that set it: they may be tightened, never loosened.
  QMap<QString, QString> locked;
};

// The most characters of a site's name ("site").
inline constexpr qsizetype kSiteNameMaxChars = 100;

// Seconds a flashed device may be given to answer again (restart-timeout).
inline constexpr int kRestartTimeoutMin = 1, kRestartTimeoutMax = 3600;

struct ConfigurationOutcome {
  RunDefaults defaults;
  QStringList filesRead;  // the files that existed and were read, in order
  // The loosenings of the site's policy that were left out, one line each for standard
  // error: "FILE:LINE: no-downgrade = no left out: the site's policy (FILE:LINE) ...".
  QStringList overridesRefused;
  // Why the configuration was refused ("FILE:LINE: why", or "FILE: why"); empty when fine.
  QString refusal;
};

// The site's file, /etc/orvane-upgrader/config: read whenever it exists.
inline constexpr char kSiteConfigurationPath[] = "/etc/orvane-upgrader/config";
// The system's file as labs and tests name it: ORVANE_SYSTEM_CONFIG when set, read after
// the site's file and held to its policy like any other; else the site's file.
QString systemConfigurationPath();
// The user's file: $XDG_CONFIG_HOME/orvane-upgrader/config, else ~/.config/orvane-upgrader/config;
// empty without either variable.
QString userConfigurationPath();

// Reads one file's text over `into`: a later file's key replaces an earlier file's. Returns
// the refusal ("NAME:LINE: why") or an empty text.
QString readConfigurationText(const QByteArray& text, const QString& name, RunDefaults& into);

// Puts `layer` (one file's keys) over `into` under the site's policy: a key that `into`
// holds locked is only tightened (or `mayLoosen`); the other keys are taken as they are.
// The keys a system file sets about safety become locked unless `mayLoosen`. Returns the
// lines of the loosenings left out.
QStringList applyConfigurationLayer(RunDefaults& into, const RunDefaults& layer, bool systemLayer, bool mayLoosen);

// Reads the site's file (`sitePath`: /etc/orvane-upgrader/config but in tests), the system's
// file of ORVANE_SYSTEM_CONFIG, then the user's, each under the policy of the ones before; a
// file that does not exist is skipped.
// Why `name` cannot be the site's name ("site = NAME", --site NAME): 1 to 100 characters,
// one level of an MQTT topic (no '/', '+', '#'); "NAME: why", or an empty text.
QString siteNameProblem(const QString& name);

ConfigurationOutcome loadConfiguration(const QString& sitePath = QLatin1String(kSiteConfigurationPath));
