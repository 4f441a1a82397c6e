/*
 * Reads the upgrader's configuration files and merges them into one RunDefaults. loadConfiguration
 * takes three layers in order: the site path, the system path and the user's file. Each file is
 * read whole with a size bound, parsed line by line into its own RunDefaults by
 * readConfigurationText, and then laid over the result by applyConfigurationLayer. A system layer
 * without allow-user-override = yes locks the safety keys it tightens. A later layer may not
 * loosen a locked key unless an earlier system layer allowed overrides. The first refused file
 * stops loading. Refused loosenings are collected without stopping the load.
 */
#include "runs/Configuration.h"

#include "runs/MqttPublisher.h"
#include "runs/RunSettings.h"
#include "common/FileNames.h"
#include "common/Utilsfunctions.h"

#include <QStringDecoder>

#include <cerrno>

#include <sys/stat.h>

namespace {

// A configuration file holds a few lines; a bigger one is a mistake.
constexpr qint64 kMaxConfigurationBytes = 64 * 1024;

// Lists exactly the keys readSetting accepts, and is shown in the refusals for an unknown key or a
// line without "=".
const QString kKeys = QStringLiteral(
    "jobs, probe-jobs, restart-timeout, skip-current, no-downgrade, require-signature, trusted-keys, "
    "allow-user-override, metrics-file, site, mqtt-broker, mqtt-topic, mqtt-ca-file, mqtt-cert-file, mqtt-key-file, "
    "mqtt-username, mqtt-password-file");

// The keys of files the broker's connection reads: absolute paths.
bool isMqttFileKey(const QString& key) {
  return key == QLatin1String("mqtt-ca-file") || key == QLatin1String("mqtt-cert-file") ||
         key == QLatin1String("mqtt-key-file") || key == QLatin1String("mqtt-password-file");
}

// A text key (site, mqtt-*): why its value is refused, or an empty text; nullopt for a
// key that is not one of them.
std::optional<QString> readTextSetting(const QString& key, const QString& value) {
  // nullopt means "not a text key", which lets readSetting fall through to its unknown-key
  // refusal; an empty QString means accepted.
  if (key == QLatin1String("site")) {
    const QString why = siteNameProblem(value);
    return why.isEmpty() ? QString() : QStringLiteral("site = ") + why;
  }
  if (key == QLatin1String("mqtt-topic")) {
    const QString why = mqttTopicProblem(value, false);
    return why.isEmpty() ? QString() : QStringLiteral("%1 = %2: %3").arg(key, value, why);
  }
  if (key == QLatin1String("mqtt-broker")) {
    QString host;
    int port = 0;
    // The parsed host and port are thrown away here; only the refusal text is used, and
    // readSetting puts "mqtt-broker = " in front of it.
    return parseMqttBroker(value, host, port);
  }
  // An empty value fails this check too, so an empty file path is refused rather than stored.
  if (isMqttFileKey(key))
    return value.startsWith(u'/') ? QString() : QStringLiteral("%1 = %2: expected the absolute path of a file").arg(key, value);
  if (key == QLatin1String("mqtt-username"))
    return value.isEmpty() ? QStringLiteral("mqtt-username is empty") : QString();
  return std::nullopt;
}

// A whole number from min to max, plain decimal digits.
std::optional<int> numberIn(const QString& text, int min, int max) {
  // The four-character bound comes before toInt, so no value can overflow; leading zeros are
  // accepted, for example "0008" gives 8, while "12345" is refused whatever max is.
  if (text.isEmpty() || text.size() > 4) return std::nullopt;
  for (QChar c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
  }
  const int value = text.toInt();
  if (value < min || value > max) return std::nullopt;
  return value;
}

// Matching is exact and case-sensitive: "Yes" or "1" is refused.
std::optional<bool> yesOrNo(const QString& text) {
  if (text == QLatin1String("yes") || text == QLatin1String("true")) return true;
  if (text == QLatin1String("no") || text == QLatin1String("false")) return false;
  return std::nullopt;
}

// One "key = value" into `into`; the reason of a refusal, or an empty text.
QString readSetting(const QString& key, const QString& value, RunDefaults& into) {
  if (key == QLatin1String("jobs") || key == QLatin1String("probe-jobs")) {
    // A reference to whichever field the key names; on a refusal nullopt is written, which does no
    // harm because readConfigurationText discards the whole copy.
    std::optional<int>& jobs = key == QLatin1String("jobs") ? into.jobs : into.probeJobs;
    jobs = numberIn(value, 1, kFleetJobsMax);
    if (!jobs) return QStringLiteral("%1 = %2: expected a whole number from 1 to %3").arg(key, value).arg(kFleetJobsMax);
  } else if (key == QLatin1String("restart-timeout")) {
    into.restartTimeoutS = numberIn(value, kRestartTimeoutMin, kRestartTimeoutMax);
    if (!into.restartTimeoutS)
      return QStringLiteral("restart-timeout = %1: expected a whole number of seconds from %2 to %3")
          .arg(value)
          .arg(kRestartTimeoutMin)
          .arg(kRestartTimeoutMax);
  } else if (key == QLatin1String("trusted-keys")) {
    if (!value.startsWith(u'/'))
      return QStringLiteral("trusted-keys = %1: expected the absolute path of a folder").arg(value);
    into.trustedKeys = value;
  } else if (key == QLatin1String("metrics-file")) {
    if (!value.startsWith(u'/') || value.endsWith(u'/'))
      return QStringLiteral("metrics-file = %1: expected the absolute path of a file").arg(value);
    into.metricsFile = value;
  } else if (key == QLatin1String("skip-current") || key == QLatin1String("no-downgrade") ||
             key == QLatin1String("require-signature") || key == QLatin1String("allow-user-override")) {
    std::optional<bool>& flag = key == QLatin1String("skip-current")        ? into.skipCurrent
                                : key == QLatin1String("no-downgrade")      ? into.noDowngrade
                                : key == QLatin1String("require-signature") ? into.requireSignature
                                                                            : into.allowUserOverride;
    flag = yesOrNo(value);
    if (!flag) return key + QStringLiteral(" = ") + value + QStringLiteral(": expected yes or no");
  } else if (const std::optional<QString> why = readTextSetting(key, value)) {
    if (!why->isEmpty()) return key == QLatin1String("mqtt-broker") ? QStringLiteral("mqtt-broker = ") + *why : *why;
    into.texts.insert(key, value);
  } else {
    return QStringLiteral("unknown key \"%1\" (the keys: %2)").arg(key, kKeys);
  }
  return {};
}

}  // namespace

// A length check first, then the topic check, whose reason is prefixed with the name.
QString siteNameProblem(const QString& name) {
  if (name.isEmpty() || name.size() > kSiteNameMaxChars)
    return QStringLiteral("%1: expected a name of 1 to %2 characters").arg(name).arg(kSiteNameMaxChars);
  const QString why = mqttTopicProblem(name, true);
  return why.isEmpty() ? QString() : name + QStringLiteral(": ") + why;
}

QString systemConfigurationPath() {
  // An empty variable counts as unset and gives the built-in path.
  const QString set = qEnvironmentVariable("ORVANE_SYSTEM_CONFIG");
  return set.isEmpty() ? QStringLiteral("/etc/orvane-upgrader/config") : set;
}

QString userConfigurationPath() {
  const QString folder = userSettingsFolder();
  // Without a settings folder the path is empty, and loadConfiguration skips that layer.
  return folder.isEmpty() ? QString() : folder + QStringLiteral("/config");
}

QString readConfigurationText(const QByteArray& text, const QString& name, RunDefaults& into) {
  // Parses into a copy that reaches `into` only at the end, so a refused file changes nothing.
  RunDefaults read = into;
  QStringList seen;
  const QList<QByteArray> lines = text.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString where = name + u':' + QString::number(i + 1) + QStringLiteral(": ");
    QByteArray bytes = lines[i];
    if (bytes.endsWith('\r')) bytes.chop(1);
    // A fresh stateless decoder per line ties an invalid byte sequence to its own line number.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString line = decoder.decode(bytes);
    if (decoder.hasError()) return where + QStringLiteral("the line is not valid UTF-8");
    // A "#" anywhere starts a comment, so no value can contain "#"; control characters after it
    // are cut off before the check below.
    if (const qsizetype hash = line.indexOf(u'#'); hash >= 0) line.truncate(hash);
    for (QChar c : line) {
      // Tab is the only control character accepted, since the trimming below removes it at the
      // ends.
      if ((c.unicode() < 0x20 && c != u'\t') || c.unicode() == 0x7F)
        return where + QStringLiteral("the line holds a control character");
    }
    line = line.trimmed();
    if (line.isEmpty()) continue;
    // The first "=" splits the line, so a value may itself contain "=", and "key =" gives an empty
    // value.
    const qsizetype equals = line.indexOf(u'=');
    if (equals < 0) return where + QStringLiteral("expected \"key = value\" (the keys: %1)").arg(kKeys);
    const QString key = line.left(equals).trimmed();
    const QString value = line.mid(equals + 1).trimmed();
    // A key repeated inside one file is refused; across files a later layer simply takes over.
    if (seen.contains(key)) return where + key + QStringLiteral(" is set twice in this file");
    if (const QString why = readSetting(key, value, read); !why.isEmpty()) return where + why;
    // The origin "path:line" is what refusals and the locks quote later.
    read.origins.insert(key, name + u':' + QString::number(i + 1));
    seen << key;
  }
  into = read;
  return {};
}

namespace {

// The safety keys given as yes or no: yes is the tighter.
struct SafetyFlag {
  const char* key;
  // A pointer to the RunDefaults member the key sets, so one loop handles all three flags.
  std::optional<bool> RunDefaults::*flag;
};
constexpr SafetyFlag kSafetyFlags[] = {
    {"require-signature", &RunDefaults::requireSignature},
    {"no-downgrade", &RunDefaults::noDowngrade},
    {"skip-current", &RunDefaults::skipCurrent},
};
const QString kTrustedKeys = QStringLiteral("trusted-keys");

// Names the loosening layer's line and the line of the system file that locked the key.
QString leftOutLine(const RunDefaults& into, const RunDefaults& layer, const QString& key, const QString& value) {
  return QStringLiteral("%1: %2 = %3 left out: the site's policy (%4) holds it; allow-user-override = yes in "
                        "the system's file lets users change it")
      .arg(layer.origins.value(key), key, value, into.locked.value(key));
}

}  // namespace

// The safety keys of `layer` over `into` (applyConfigurationLayer): a loosening of what the
// site holds is left out and said in `refused`.
static void applySafetyKeys(RunDefaults& into, const RunDefaults& layer, bool locks, bool mayLoosen,
                            QStringList& refused) {
  const auto take = [&](const QString& key) { into.origins.insert(key, layer.origins.value(key)); };
  for (const SafetyFlag& f : kSafetyFlags) {
    const std::optional<bool>& value = layer.*f.flag;
    const QString key = QLatin1String(f.key);
    if (!value) continue;
    // Only a change from a held yes to no is refused; yes is always taken. For example, a system
    // require-signature = yes locks the key, and a user's no is left out unless an earlier system
    // file allowed overrides.
    if (!*value && (into.*f.flag).value_or(false) && into.locked.contains(key) && !mayLoosen) {
      refused << leftOutLine(into, layer, key, QStringLiteral("no"));
      continue;
    }
    into.*f.flag = value;
    take(key);
    // Only a yes locks, since no is already the looser value.
    if (locks && *value) into.locked.insert(key, layer.origins.value(key));
  }
  if (layer.trustedKeys) {
    // A locked trusted-keys accepts the same path again; only a different path is refused.
    if (into.locked.contains(kTrustedKeys) && !mayLoosen && layer.trustedKeys != into.trustedKeys) {
      refused << leftOutLine(into, layer, kTrustedKeys, *layer.trustedKeys);
    } else {
      into.trustedKeys = layer.trustedKeys;
      take(kTrustedKeys);
      if (locks) into.locked.insert(kTrustedKeys, layer.origins.value(kTrustedKeys));
    }
  }
  // Only signed files: nobody but the site names the keys they are checked with.
  if (locks && layer.requireSignature.value_or(false) && !into.locked.contains(kTrustedKeys))
    into.locked.insert(kTrustedKeys, layer.origins.value(QStringLiteral("require-signature")));
}

QStringList applyConfigurationLayer(RunDefaults& into, const RunDefaults& layer, bool systemLayer, bool mayLoosen) {
  QStringList refused;
  // What an earlier system file holds stays held: a later one (a file named by the
  // environment, which any user can set) cannot open it to the users again.
  const bool alreadyHeld = !into.locked.isEmpty() && !mayLoosen;
  // Only a system layer locks, and not when it sets allow-user-override = yes itself.
  const bool locks = systemLayer && !layer.allowUserOverride.value_or(false);
  const auto take = [&](const QString& key) { into.origins.insert(key, layer.origins.value(key)); };
  applySafetyKeys(into, layer, locks, mayLoosen, refused);
  // Numbers, metrics-file and the text keys are never locked: a later layer always replaces them.
  for (auto [number, key] : {std::pair{&RunDefaults::jobs, "jobs"}, std::pair{&RunDefaults::probeJobs, "probe-jobs"},
                             std::pair{&RunDefaults::restartTimeoutS, "restart-timeout"}}) {
    if (!(layer.*number)) continue;
    into.*number = layer.*number;
    take(QLatin1String(key));
  }
  if (layer.metricsFile) {
    into.metricsFile = layer.metricsFile;
    take(QStringLiteral("metrics-file"));
  }
  for (auto it = layer.texts.begin(); it != layer.texts.end(); ++it) {
    into.texts.insert(it.key(), it.value());
    take(it.key());
  }
  if (layer.allowUserOverride) {
    // section(':', 0, -2) drops the line number from the lock's origin and leaves the file's path.
    if (systemLayer && alreadyHeld && *layer.allowUserOverride) {
      refused << layer.origins.value(QStringLiteral("allow-user-override")) +
                     QStringLiteral(": allow-user-override = yes left out: the site's policy (%1) holds its "
                                    "safety settings")
                         .arg(into.locked.first().section(u':', 0, -2));
    } else if (systemLayer) {
      into.allowUserOverride = layer.allowUserOverride;
      take(QStringLiteral("allow-user-override"));
    } else {
      refused << layer.origins.value(QStringLiteral("allow-user-override")) +
                     QStringLiteral(": allow-user-override left out: only the system's file sets it");
    }
  }
  return refused;
}

ConfigurationOutcome loadConfiguration(const QString& site) {
  ConfigurationOutcome out;
  const QString system = systemConfigurationPath();
  // The system path is emptied, and so skipped, when it is the site path, so one file is not read
  // twice.
  const std::pair<QString, bool> layers[] = {{site, true}, {system == site ? QString() : system, true},
                                             {userConfigurationPath(), false}};
  for (const auto& [path, systemLayer] : layers) {
    if (path.isEmpty()) continue;
    struct stat st {};
    // Only a missing file is skipped; any other stat failure goes on to the read, which reports
    // it.
    if (::stat(orvane::encodeFileName(path).constData(), &st) != 0 && errno == ENOENT) continue;
    QByteArray bytes;
    RunDefaults layer;
    out.refusal = orvane::readBoundedRegularFile(path, kMaxConfigurationBytes, QStringLiteral("a configuration file"),
                                                 bytes);
    if (out.refusal.isEmpty()) out.refusal = readConfigurationText(bytes, path, layer);
    // A refused file ends loading; out.defaults keeps the layers applied before it.
    if (!out.refusal.isEmpty()) return out;
    // Read from the layers already merged, so only an earlier system file's allow-user-override
    // opens the locks to this layer.
    const bool mayLoosen = out.defaults.allowUserOverride.value_or(false);
    out.overridesRefused += applyConfigurationLayer(out.defaults, layer, systemLayer, mayLoosen);
    out.filesRead << path;
  }
  return out;
}
