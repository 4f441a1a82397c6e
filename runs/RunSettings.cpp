#include "runs/RunSettings.h"

#include "engine/LabWaits.h"

RunSettings RunSettings::builtIn() {
  RunSettings s;
  s.engine = orvane::engine::withLabWaits(EngineSettings{});
  s.discovery = withLabWaits(DiscoverySettings{});
  return s;
}

void RunSettings::setRestartTimeout(int seconds) { engine.restartTimeoutMs = seconds * 1000; }

void RunSettings::apply(const RunDefaults& files) {
  if (files.jobs) jobs = *files.jobs;
  if (files.probeJobs) probeJobs = *files.probeJobs;
  if (files.restartTimeoutS) setRestartTimeout(*files.restartTimeoutS);
  if (files.skipCurrent) skipCurrent = files.skipCurrent;
  if (files.noDowngrade) noDowngrade = files.noDowngrade;
  if (files.requireSignature) release.requireSignature = *files.requireSignature;
  if (files.trustedKeys) release.trustedKeys = *files.trustedKeys;
  for (auto it = files.origins.begin(); it != files.origins.end(); ++it) setBy(it.key(), it.value());
}

QStringList RunSettings::originLines() const {
  const auto yesNo = [](bool b) { return b ? QStringLiteral("yes") : QStringLiteral("no"); };
  const struct {
    const char* key;
    QString value;
  } values[] = {
      {"jobs", QString::number(jobs)},
      {"probe-jobs", QString::number(probeJobs)},
      {"restart-timeout", QString::number(restartTimeoutS())},
      {"skip-current", skipCurrent ? yesNo(*skipCurrent) : QString()},
      {"no-downgrade", noDowngrade ? yesNo(*noDowngrade) : QString()},
      {"require-signature", yesNo(release.requireSignature)},
      {"trusted-keys", release.trustedKeys},
  };
  QStringList lines;
  for (const auto& v : values) {
    const QString key = QLatin1String(v.key);
    if (origins.contains(key))
      lines << QStringLiteral("%1 = %2 (%3)").arg(key, v.value, origins.value(key));
  }
  return lines;
}

RunSettingsLoad loadRunSettings() {
  const ConfigurationOutcome files = loadConfiguration();
  RunSettingsLoad out{RunSettings::builtIn(), files.defaults, files.filesRead, files.refusal};
  if (out.refusal.isEmpty()) out.settings.apply(files.defaults);
  return out;
}
