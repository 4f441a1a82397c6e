/*
 * Builds the settings a run uses, in layers. builtIn gives the defaults with lab waits applied.
 * loadRunSettings reads the configuration files and, unless one was refused, lays their values
 * over those defaults through apply. apply also records where each key was set and which keys the
 * site's policy locks. describe and originLines turn the same list of keys into "key = value
 * (origin)" lines: describe shows every key, and originLines shows only those with a recorded
 * origin. The restart timeout is stored in milliseconds and reported in whole seconds.
 */
#include "runs/RunSettings.h"

#include "engine/LabWaits.h"

#include <QSysInfo>

RunSettings RunSettings::builtIn() {
  RunSettings s;
  // Both kinds of waits start from default-constructed settings and are adjusted here by
  // withLabWaits.
  s.engine = orvane::engine::withLabWaits(EngineSettings{});
  s.discovery = withLabWaits(DiscoverySettings{});
  return s;
}

// Whole seconds round-trip: 90 is stored as 90000 ms and restartTimeoutS gives 90 back.
void RunSettings::setRestartTimeout(int seconds) { engine.restartTimeoutMs = seconds * 1000; }

// An empty site falls back to the host's name on every call, so the stored field stays empty.
QString RunSettings::siteName() const { return site.isEmpty() ? QSysInfo::machineHostName() : site; }

namespace {

// The text keys over `mqtt` and `site`.
void applyRunTexts(const QMap<QString, QString>& texts, MqttSettings& mqtt, QString& site) {
  // One broker text fills two fields, host and port, so it is handled apart from the plain texts
  // below.
  if (texts.contains(QStringLiteral("mqtt-broker")))
    parseMqttBroker(texts.value(QStringLiteral("mqtt-broker")), mqtt.host, mqtt.port);  // checked when read
  // Each listed key copies its text as it is into its field; a key absent from `texts` leaves the
  // field, and any earlier value, untouched.
  const std::pair<const char*, QString*> fields[] = {
      {"site", &site},
      {"mqtt-topic", &mqtt.topic},
      {"mqtt-ca-file", &mqtt.caFile},
      {"mqtt-cert-file", &mqtt.certFile},
      {"mqtt-key-file", &mqtt.keyFile},
      {"mqtt-username", &mqtt.username},
      {"mqtt-password-file", &mqtt.passwordFile},
  };
  for (const auto& [key, field] : fields) {
    // A key that is present with an empty value does set its field to empty.
    if (texts.contains(QLatin1String(key))) *field = texts.value(QLatin1String(key));
  }
}

}  // namespace

void RunSettings::apply(const RunDefaults& files) {
  // Only values the files actually set replace the current ones; unset optionals leave the
  // built-in values standing.
  if (files.jobs) jobs = *files.jobs;
  if (files.probeJobs) probeJobs = *files.probeJobs;
  // Goes through setRestartTimeout so the seconds-to-milliseconds conversion stays in one place.
  if (files.restartTimeoutS) setRestartTimeout(*files.restartTimeoutS);
  if (files.skipCurrent) skipCurrent = files.skipCurrent;
  if (files.noDowngrade) noDowngrade = files.noDowngrade;
  if (files.requireSignature) release.requireSignature = *files.requireSignature;
  if (files.trustedKeys) release.trustedKeys = *files.trustedKeys;
  if (files.metricsFile) metricsFile = *files.metricsFile;
  applyRunTexts(files.texts, mqtt, site);
  // Origins are merged key by key: a file's origin replaces one already recorded for that key, and
  // other keys keep theirs.
  for (auto it = files.origins.begin(); it != files.origins.end(); ++it) setBy(it.key(), it.value());
  // Unlike origins, the locked keys are replaced as a whole, not merged.
  locked = files.locked;
  // Locking either signature key turns off the user's own keys.
  release.userKeys = !locked.contains(QStringLiteral("require-signature")) && !locked.contains(QStringLiteral("trusted-keys"));
  const QString siteLine = QLatin1String(kSiteConfigurationPath) + u':';
  // Environment keys stay allowed unless a signature key was locked by a line of the site file,
  // e.g. "PATH:12". An unlocked key yields an empty text, which never matches the prefix.
  release.systemKeysFromEnvironment = !locked.value(QStringLiteral("require-signature")).startsWith(siteLine) &&
                                      !locked.value(QStringLiteral("trusted-keys")).startsWith(siteLine);
}

namespace {

QString yesNo(bool b) { return b ? QStringLiteral("yes") : QStringLiteral("no"); }
QString orNone(const QString& text) { return text.isEmpty() ? QStringLiteral("none") : text; }

struct KeyValue {
  const char* key;
  QString value;
};

}  // namespace

QStringList RunSettings::describe() const {
  QStringList lines;
  // Same keys in the same order as originLines, but shown as a reader sees them: an unset choice
  // shows its per-run default, the site shows siteName(), and the broker shows one of three cases
  // (no host, publishing, or --no-publish).
  const KeyValue values[] = {
      {"jobs", QString::number(jobs)},
      {"probe-jobs", QString::number(probeJobs)},
      {"restart-timeout", QString::number(restartTimeoutS())},
      {"skip-current", skipCurrent ? yesNo(*skipCurrent) : QStringLiteral("yes for a fleet, no for one device")},
      {"no-downgrade", noDowngrade ? yesNo(*noDowngrade) : QStringLiteral("yes for a fleet, no for one device")},
      {"require-signature", yesNo(release.requireSignature)},
      {"trusted-keys", trustedKeyDirectories(release).join(QStringLiteral(", "))},
      {"metrics-file", metricsFile.isEmpty() ? QStringLiteral("none") : metricsFile},
      {"site", siteName()},
      {"mqtt-broker", mqtt.host.isEmpty() ? QStringLiteral("none: nothing is published")
                      : mqtt.publish      ? mqtt.broker()
                                          : mqtt.broker() + QStringLiteral(", not for this run (--no-publish)")},
      {"mqtt-topic", mqtt.topic},
      {"mqtt-ca-file", orNone(mqtt.caFile)},
      {"mqtt-cert-file", orNone(mqtt.certFile)},
      {"mqtt-key-file", orNone(mqtt.keyFile)},
      {"mqtt-username", orNone(mqtt.username)},
      {"mqtt-password-file", orNone(mqtt.passwordFile)},
  };
  for (const KeyValue& v : values) {
    const QString key = QLatin1String(v.key);
    // A key with no recorded origin is reported as "built in".
    const QString from = origins.value(key, QStringLiteral("built in"));
    // %4 is empty for unlocked keys, giving e.g. "jobs = 8 (built in)".
    lines << QStringLiteral("%1 = %2 (%3%4)")
                 .arg(key, v.value, from,
                      locked.contains(key) ? QStringLiteral("; the site's policy, only tightened") : QString());
  }
  lines << QStringLiteral("configuration files: ") +
               (filesRead.isEmpty() ? QStringLiteral("none") : filesRead.join(QStringLiteral(", ")));
  return lines;
}

QStringList RunSettings::originLines() const {
  // Raw stored values: an unset choice and an unset site print as empty text, not as their
  // defaults.
  const KeyValue values[] = {
      {"jobs", QString::number(jobs)},
      {"probe-jobs", QString::number(probeJobs)},
      {"restart-timeout", QString::number(restartTimeoutS())},
      {"skip-current", skipCurrent ? yesNo(*skipCurrent) : QString()},
      {"no-downgrade", noDowngrade ? yesNo(*noDowngrade) : QString()},
      {"require-signature", yesNo(release.requireSignature)},
      {"trusted-keys", release.trustedKeys},
      {"metrics-file", metricsFile},
      {"site", site},
      {"mqtt-broker", mqtt.broker()},
      {"mqtt-topic", mqtt.topic},
      {"mqtt-ca-file", mqtt.caFile},
      {"mqtt-cert-file", mqtt.certFile},
      {"mqtt-key-file", mqtt.keyFile},
      {"mqtt-username", mqtt.username},
      {"mqtt-password-file", mqtt.passwordFile},
  };
  QStringList lines;
  for (const auto& v : values) {
    const QString key = QLatin1String(v.key);
    // Keys never set by a file, option or control print nothing.
    if (origins.contains(key))
      lines << QStringLiteral("%1 = %2 (%3)").arg(key, v.value, origins.value(key));
  }
  return lines;
}

RunSettingsLoad loadRunSettings() {
  const ConfigurationOutcome files = loadConfiguration();
  // Filled before the refusal check, so a refused load still returns the built-in settings along
  // with what was read and why it was refused.
  RunSettingsLoad out{RunSettings::builtIn(), files.defaults, files.filesRead, files.overridesRefused, files.refusal};
  // On refusal the settings stay built in, and their filesRead stays empty.
  if (!out.refusal.isEmpty()) return out;
  out.settings.apply(files.defaults);
  out.settings.filesRead = files.filesRead;
  return out;
}
