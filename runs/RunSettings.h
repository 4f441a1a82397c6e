#pragma once

#include "discovery/ScanOrvaneModule.h"
#include "engine/ORVCRoVivazava.h"
#include "runs/Configuration.h"
#include "runs/MqttPublisher.h"
#include "runs/ReleaseVerification.h"
#include "runs/RolloutPolicy.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// Devices of a fleet run at a time: the default and the most (--jobs, "jobs").
inline constexpr int kFleetJobsDefault = 8, kFleetJobsMax = 64;

// Everything a run is told, as one value built once: the built-in defaults (with the
// shorter waits of ORVANE_LAB_WAITS put in here and nowhere else), then the system's
// configuration file, then the user's, then the command line or the window's controls.
// Each value set by a file, an option or a control keeps where it was set, so that a run
// can say which file set what. Front ends pass it down; nothing reads it from a global.
struct RunSettings {
  // The engine's ports and waits; restartTimeoutMs is set through setRestartTimeout.
  EngineSettings engine;
  // The discovery's waits, and how long a discovery listens for replies on each interface.
  DiscoverySettings discovery;
  int discoveryReplyWaitMs = kDiscoveryReplyWaitMs;
  // Devices of a fleet upgraded at a time ("jobs", --jobs, the fleet view's Jobs).
  int jobs = kFleetJobsDefault;
  // I2C buses a fleet's discovery scans at a time ("probe-jobs").
  int probeJobs = kFleetJobsDefault;
  // The safety choices; unset, each run takes its own default (skipCurrentFor).
  std::optional<bool> skipCurrent;  // leave a device that already runs the file's version
  std::optional<bool> noDowngrade;  // refuse a file older than what the device runs
  RolloutPolicy rollout;
  ReleasePolicy release;
  // The Prometheus metrics file written after each run and scan ("metrics-file",
  // --metrics-file; empty: none).
  QString metricsFile;
  // Where the runs report to ("mqtt-*", --mqtt-broker, --no-publish), and the site's name
  // in those reports and the metrics file ("site"; empty: the host's name, siteName()).
  MqttSettings mqtt;
  QString site;
  // Where each value that is not built in was set, by configuration key: "FILE:LINE",
  // an option ("--jobs"), or "the window".
  QMap<QString, QString> origins;
  // The safety keys the site's policy holds, each with the system file's line that set it:
  // the command line and the window may tighten them, never loosen them.
  QMap<QString, QString> locked;
  // The configuration files read, in order.
  QStringList filesRead;

  // The shipped defaults with ORVANE_LAB_WAITS put in.
  static RunSettings builtIn();

  // A configuration's values over these, with their origins.
  void apply(const RunDefaults& files);
  // Seconds a flashed device has to answer again, counted from its activation (the start
  // of its flashing wait); at or below the flashing wait the device gets one attempt.
  void setRestartTimeout(int seconds);
  int restartTimeoutS() const { return engine.restartTimeoutMs / 1000; }
  // A fleet leaves current devices and refuses downgrades unless told otherwise; a single
  // run, as it always did, flashes whatever the checks allow.
  bool skipCurrentFor(bool fleet) const { return skipCurrent.value_or(fleet); }
  bool noDowngradeFor(bool fleet) const { return noDowngrade.value_or(fleet); }
  // The site's name: "site", else the host's name.
  QString siteName() const;
  // Records that `key` was set by `where`.
  void setBy(const QString& key, const QString& where) { origins.insert(key, where); }
  // "jobs = 4 (/home/op/.config/orvane-upgrader/config:2)", one per value that is not built
  // in, in the keys' order.
  QStringList originLines() const;
  // Every setting with its origin ("built in" for the others), the files read and the
  // site's policy: what --show-config prints.
  QStringList describe() const;
};

// The settings of the configuration files over the built-in ones.
struct RunSettingsLoad {
  RunSettings settings;
  RunDefaults files;      // what the files set, as read
  QStringList filesRead;  // the files that existed and were read, in order
  // The loosenings of the site's policy left out, one line each for standard error.
  QStringList overridesRefused;
  // Why a file was refused ("FILE:LINE: why"); empty when fine. A refused file refuses
  // every run: nothing runs with a safety setting the operator did not get.
  QString refusal;
};
RunSettingsLoad loadRunSettings();
