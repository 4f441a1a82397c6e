#include "cli/CommandLine.h"

#include "cli/OptionTable.h"
#include "common/FileNames.h"
#include "common/Globalfunctions.h"
#include "common/Utilsfunctions.h"
#include "engine/IpPacket.h"
#include "runs/ReleaseManifest.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QTime>

#include <algorithm>
#include <climits>
#include <utility>

#include <sys/stat.h>

namespace {

// Line numbers of the entries in the error log. They stay as operators' scripts and older
// logs know them, wherever the code that writes them moves.
constexpr int kLineInvalidI2c = 107;
constexpr int kLineBadArgument = 120;
constexpr int kLineFileWithoutIp = 132;
constexpr int kLineIpWithoutFile = 133;
constexpr int kLineI2cWithoutBi2 = 134;
constexpr int kLineBatchStarted = 138;
constexpr int kLineScriptOption = 141;  // refusals of the options for scripts


const QString kNotEnough = QStringLiteral("Not enough parameters for batch mode !");
const QString kIpExpected = QStringLiteral("an IPv4 address (four decimal numbers 0 to 255, e.g. 10.77.1.1)");
const QString kBadArgument = QStringLiteral("Bad executable argument\t");

// The on/off options for scripts and the field each sets.
const std::pair<OptionId, bool ScriptOptions::*> kScriptFlags[] = {
    {OptionId::Json, &ScriptOptions::json},
    {OptionId::Check, &ScriptOptions::check},
    {OptionId::Verify, &ScriptOptions::verify},
    {OptionId::History, &ScriptOptions::history},
    {OptionId::Verbose, &ScriptOptions::verbose},
    {OptionId::Csv, &ScriptOptions::csv},
    {OptionId::RequireSignature, &ScriptOptions::requireSignature},
    {OptionId::ShowConfig, &ScriptOptions::showConfig},
    {OptionId::NoPublish, &ScriptOptions::noPublish},
};

// The safety of an upgrade: two pairs of opposite options, one choice each.
struct SafetyPair {
  OptionId on;   // sets the choice
  OptionId off;  // clears it
};
constexpr SafetyPair kSafetyPairs[] = {{OptionId::SkipCurrent, OptionId::Force},
                                       {OptionId::NoDowngrade, OptionId::AllowDowngrade}};

// --help, --version and the listings are read before the parser (app/); the parser takes
// them for unknown arguments, as it always did.
bool readBeforeTheParser(OptionId id) {
  return id == OptionId::Help || id == OptionId::Version || id == OptionId::Scan || id == OptionId::ScanI2c;
}

QString nameOf(OptionId id) { return QLatin1String(optionSpec(id).name); }

QString terminalLine(const QString& text) { return QLatin1String(kProgramPrefix) + text; }

// A value as shown on standard error: control characters would break the line apart.
QString shown(const QString& value) { return printableText(value); }

// The refusal of a number out of its range: "OPTION needs EXPECTED" for an empty value,
// else "OPTION VALUE: expected EXPECTED".
QString numberRefusal(const QString& option, const QString& value, const QString& expected) {
  return value.isEmpty() ? option + QStringLiteral(" needs ") + expected
                         : option + u' ' + shown(value) + QStringLiteral(": expected ") + expected;
}

// Plain decimal digits only (no sign, no blanks, no hex), at most `maxDigits` of them,
// with a value from `min` to `max`.
bool isDecimalInRange(const QString& text, qsizetype maxDigits, int min, int max) {
  if (text.isEmpty() || text.size() > maxDigits) return false;
  for (QChar c : text) {
    if (c < u'0' || c > u'9') return false;
  }
  const int value = text.toInt();
  return value >= min && value <= max;
}

bool isExistingFile(const QString& path) {
  struct stat st {};
  return ::stat(orvane::encodeFileName(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// A file value: an absolute path stands as it is. A relative one (an empty value too) is
// looked for in the executable's directory, then in the current one; the first existing
// file is used. When neither holds it, the executable's directory stays the choice, so
// that loading it reports the missing file; `tried` lists the paths looked at.
QString resolveFile(const QString& value, const QString& executableDir, const QString& currentDir,
                    QStringList& tried) {
  tried.clear();
  if (!value.isEmpty() && QDir::isAbsolutePath(value)) return value;
  for (const QString& dir : {executableDir, currentDir}) {
    tried.append(dir + u'/' + value);
    if (isExistingFile(tried.last())) return tried.last();
  }
  return tried.first();
}

// The number of single-character edits (insert, delete, replace) from `a` to `b`.
qsizetype editDistance(const QString& a, const QString& b) {
  QList<qsizetype> row(b.size() + 1);
  for (qsizetype j = 0; j <= b.size(); ++j) row[j] = j;
  for (qsizetype i = 1; i <= a.size(); ++i) {
    qsizetype diagonal = row[0];
    row[0] = i;
    for (qsizetype j = 1; j <= b.size(); ++j) {
      const qsizetype above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

QString closestOption(const QString& argument) {
  QString best;
  qsizetype bestDistance = 0;
  for (const QString& known : allOptionNames()) {
    if (known.size() < 3) continue;  // "-h", "-?": anything is close to them
    // A beginning of an option ("--no-down") is that option; a few typing errors too.
    const qsizetype distance =
        argument.size() >= 4 && known.startsWith(argument) ? 1 : editDistance(argument.toLower(), known.toLower());
    const qsizetype allowed = known.size() >= 6 ? 2 : 1;
    if (distance <= allowed && (best.isEmpty() || distance < bestDistance)) {
      best = known;
      bestDistance = distance;
    }
  }
  return best;
}

QString unknownArgumentText(const QString& argument) {
  if (!argument.startsWith(u'-'))
    return QStringLiteral("unexpected argument \"") + shown(argument) +
           QStringLiteral("\": not an option or an option's value (see --help)");
  const QString meant = closestOption(argument);
  return QStringLiteral("unknown option ") + shown(argument) +
         (meant.isEmpty() ? QStringLiteral(" (see --help)") : QStringLiteral("; did you mean ") + meant + u'?');
}


namespace {

// The known option `argument` is a case variant of, or an empty text.
QString caseVariantOf(const QString& argument) {
  for (const QString& known : allOptionNames()) {
    if (argument != known && argument.compare(known, Qt::CaseInsensitive) == 0) return known;
  }
  return QString();
}

// What the selection and options name, for the consistency rules.
struct Named {
  bool ip, bin, web, bi2, i2c;
  bool file() const { return bin || web || bi2; }
  QString firstFileOption() const {
    return bin ? QStringLiteral("-B") : web ? QStringLiteral("-W") : QStringLiteral("-B2");
  }
};

// Why the options given do not go together, as the line that refuses them. When there are
// several reasons the lowest rank is said, and of one rank the reason of the option given
// first: the mode's own rules before those of a single option.
struct Mismatch {
  enum Rank {
    WholeMakeManifest,  // --make-manifest takes (almost) nothing else
    CheckAndVerify,
    WholeHistory,       // --history takes only its filters
    NeedsHistory,       // a filter of --history without it
    NeedsMakeManifest,  // a field of the manifest without --make-manifest
    CsvAndJson,
    NeedsFleet,         // an option of a fleet run without one
    FleetAndRetry,
    UpgradeOnly,        // an option of an upgrade with a check, a verification or the window
    OfOneOption,        // the rules of single options (kOneOptionRefusals), in their order
    Other = OfOneOption + 8,
    None = INT_MAX,
  };
  int rank = None;
  QString text;
};

// The key of the run setting an option sets: its configuration key, or for the other
// option of a safety pair the pair's key; nullptr for none.
const char* settingKey(const OptionSpec& option) {
  if (option.id == OptionId::Force) return optionSpec(OptionId::SkipCurrent).configKey;
  if (option.id == OptionId::AllowDowngrade) return optionSpec(OptionId::NoDowngrade).configKey;
  return option.configKey;
}

class Parser {
 public:
  Parser(const QStringList& arguments, const QString& executableDir, const QString& currentDir,
         const RunDefaults& defaults)
      : arguments_(arguments), executableDir_(executableDir), currentDir_(currentDir), defaults_(defaults) {
    out_.script.jobs = defaults.jobs.value_or(kFleetJobsDefault);
    out_.script.probeJobs = defaults.probeJobs.value_or(kFleetJobsDefault);
    out_.script.restartTimeoutS = defaults.restartTimeoutS.value_or(out_.script.restartTimeoutS);
    out_.script.requireSignature = defaults.requireSignature.value_or(false);
    out_.script.trustedKeys = defaults.trustedKeys.value_or(QString());
  }

  CommandLineOutcome run() {
    for (qsizetype i = 0; i < arguments_.size(); ++i) {
      if (!readArgument(i)) {
        settleUnknown(true);
        return out_;
      }
    }
    if (!settleUnknown(runsForScripts())) decide();
    for (const OptionSpec* option : std::as_const(given_))
      if (const char* key = settingKey(*option)) out_.script.keysGiven.insert(QLatin1String(key), QLatin1String(option->name));
    return out_;
  }

 private:
  // A value option as the last argument takes an empty value.
  QString takeValue(qsizetype& i) const {
    if (i + 1 >= arguments_.size()) return QString();
    return arguments_[++i].trimmed();
  }

  void refuse(int line, const QString& text, const QString& terminal) {
    out_.messages.append({line, text, terminalLine(terminal)});
    out_.result = CommandLineResult::Refused;
  }
  // The options for scripts log the same text they print.
  void refuseOption(const QString& text) { refuse(kLineScriptOption, text, text); }

  Named named() const {
    const GlobalSelection& s = out_.selection;
    return {s.IPAddress != kNotSelected, s.BinFileName != kNotSelected, s.WebFileName != kNotSelected, s.Bi2FileName != kNotSelected,
            s.I2CAddress != QLatin1String("-1")};
  }
  bool isGiven(OptionId id) const {
    return std::any_of(given_.begin(), given_.end(), [id](const OptionSpec* o) { return o->id == id; });
  }

  bool readArgument(qsizetype& i);
  bool readValue(const OptionSpec& option, const QString& value);
  bool readFlag(const OptionSpec& option);
  bool readIp(const QString& value);
  bool readI2cAddress(const QString& value);
  bool readWholeNumber(const QString& option, const QString& value, qsizetype maxDigits, int min, int max,
                       const QString& expected, int& into);
  bool readSince(const QString& value);
  bool readFleet(const QString& value);
  bool readShare(const OptionSpec& option, const QString& value);
  bool readPath(const OptionSpec& option, const QString& value, QString& path);
  bool readReport(const OptionSpec& option, const QString& value);
  bool readMqttBroker(const QString& value);
  bool readSite(const QString& value);
  bool readHistoryFilter(const OptionSpec& option, const QString& value, QString& filter);
  bool readReleasePath(const OptionSpec& option, const QString& value);
  bool readManifestField(const OptionSpec& option, const QString& value);
  bool readSafety(OptionId id);
  void readUnknown(const QString& argument);
  bool runsForScripts() const;
  void settleSafety(bool fleet);
  bool sitePolicyAllows();
  bool settleUnknown(bool refusing);

  Mode mode() const;
  QString modeOption(Mode mode) const;
  Mismatch mismatch(const OptionSpec& option, Mode mode) const;
  Mismatch firstMismatch(Mode mode) const;
  void decide();
  void decideVerify();
  void decideCheck();
  void decideBatch();
  void decideFleet();
  void decideMakeManifest();
  bool targetAgrees();

  const QStringList& arguments_;
  const QString executableDir_, currentDir_;
  const RunDefaults defaults_;
  CommandLineOutcome out_;
  bool caseTypo_ = false;
  // The options read, in the order they were given (not those read before the parser).
  QList<const OptionSpec*> given_;
  // The safety options as given: the option that made the choice of each pair
  // (kSafetyPairs), or nullptr.
  const OptionSpec* safetyChoice_[2] = {nullptr, nullptr};
  // The unknown arguments and their entries (indexes in out_.messages), whose terminal line
  // is decided at the end: a warning when the window opens, a refusal for a run for scripts.
  struct Unknown {
    qsizetype entry;
    QString argument;
  };
  QList<Unknown> unknown_;
};

// False when the argument refused the command line: nothing after it is read.
bool Parser::readArgument(qsizetype& i) {
  const QString arg = arguments_[i].trimmed();
  const OptionSpec* option = findOption(arg);
  if (option == nullptr || readBeforeTheParser(option->id)) {
    readUnknown(arg);
    return true;
  }
  if (!option->takesValue()) {
    given_ << option;
    return readFlag(*option);
  }
  // A value option given a second time: which value is meant? The run is refused.
  if (isGiven(option->id)) {
    refuseOption(arg + QStringLiteral(" is given twice: give it once"));
    return false;
  }
  given_ << option;
  return readValue(*option, takeValue(i));
}

bool Parser::readValue(const OptionSpec& option, const QString& value) {
  GlobalSelection& sel = out_.selection;
  ScriptOptions& script = out_.script;
  switch (option.id) {
    case OptionId::Ip: return readIp(value);
    case OptionId::I2cAddress: return readI2cAddress(value);
    case OptionId::Bin: sel.BinFileName = resolveFile(value, executableDir_, currentDir_, script.binTried); return true;
    case OptionId::Bi2: sel.Bi2FileName = resolveFile(value, executableDir_, currentDir_, script.bi2Tried); return true;
    case OptionId::Web: sel.WebFileName = resolveFile(value, executableDir_, currentDir_, script.webTried); return true;
    case OptionId::RestartTimeout:
      return readWholeNumber(QLatin1String(option.name), value, 4, kRestartTimeoutMin, kRestartTimeoutMax,
                             QStringLiteral("a whole number of seconds from %1 to %2")
                                 .arg(kRestartTimeoutMin)
                                 .arg(kRestartTimeoutMax),
                             script.restartTimeoutS);
    case OptionId::Jobs:
      return readWholeNumber(QLatin1String(option.name), value, 2, 1, kFleetJobsMax,
                             QStringLiteral("a whole number of devices from 1 to %1").arg(kFleetJobsMax), script.jobs);
    case OptionId::ProbeJobs:
      return readWholeNumber(QLatin1String(option.name), value, 2, 1, kFleetJobsMax,
                             QStringLiteral("a whole number of I2C buses from 1 to %1").arg(kFleetJobsMax),
                             script.probeJobs);
    case OptionId::Canary:
      return readWholeNumber(QLatin1String(option.name), value, 7, 1, kMaxFleetShareCount,
                             QStringLiteral("a number of devices from 1 to %1").arg(kMaxFleetShareCount),
                             script.rollout.canary);
    case OptionId::Since: return readSince(value);
    case OptionId::Fleet: return readFleet(value);
    case OptionId::Waves:
    case OptionId::MaxFailures: return readShare(option, value);
    case OptionId::Retry: return readPath(option, value, script.retry);
    case OptionId::Report: return readReport(option, value);
    case OptionId::MetricsFile: return readPath(option, value, script.metricsFile);
    case OptionId::MqttBroker: return readMqttBroker(value);
    case OptionId::Site: return readSite(value);
    case OptionId::Device: return readHistoryFilter(option, value, script.historyDevice);
    case OptionId::Result: return readHistoryFilter(option, value, script.historyResult);
    case OptionId::Manifest:
    case OptionId::TrustedKeys:
    case OptionId::MakeManifest: return readReleasePath(option, value);
    case OptionId::Product:
    case OptionId::Channel:
    case OptionId::Notes:
    case OptionId::Expires: return readManifestField(option, value);
    case OptionId::Targets:
      // With --scan the listing takes the command line before this parser sees it.
      refuseOption(QStringLiteral("--targets FILE goes with --scan: orvane-upgrader --scan --targets FILE"));
      return false;
    default: break;
  }
  // A value option of the table that this parser has no reading for.
  given_.removeLast();
  readUnknown(QLatin1String(option.name));
  return true;
}

bool Parser::readFlag(const OptionSpec& option) {
  for (const auto& [id, flag] : kScriptFlags) {
    if (id == option.id) {
      out_.script.*flag = true;
      return true;
    }
  }
  switch (option.id) {
    case OptionId::SkipCurrent:
    case OptionId::Force:
    case OptionId::NoDowngrade:
    case OptionId::AllowDowngrade: return readSafety(option.id);
    case OptionId::DebugMsg: out_.errorOutputs |= LogToMessageBox; return true;
    case OptionId::NoLogFile: out_.generalOutputs &= ~LogToFile; return true;
    default: break;
  }
  // A flag of the table that this parser has no reading for.
  given_.removeLast();
  readUnknown(QLatin1String(option.name));
  return true;
}

bool Parser::readIp(const QString& value) {
  const std::optional<quint32> address = parseIpv4Text(value);
  if (address && isDeviceAddress(*address)) {
    out_.selection.IPAddress = value;
    return true;
  }
  if (address) {
    // 0.0.0.0, a multicast or broadcast address: never a device's own.
    refuse(kInvalidIpLogLine, QStringLiteral("Invalid IP address with -IP !"),
           QStringLiteral("-IP ") + value +
               QStringLiteral(": not a device's address (1.0.0.0 to 223.255.255.255, no broadcast or multicast)"));
    return false;
  }
  refuse(kInvalidIpLogLine, QStringLiteral("Invalid IP address with -IP !"),
         value.isEmpty() ? QStringLiteral("-IP needs ") + kIpExpected
                         : QStringLiteral("-IP ") + shown(value) + QStringLiteral(": not ") + kIpExpected);
  return false;
}

// Plain decimal from 8 to 119; anything else (a sign, hex, blanks inside) is refused like
// an address out of range.
bool Parser::readI2cAddress(const QString& value) {
  if (isDecimalInRange(value, 3, orvane::proto::kI2cAddressMin, orvane::proto::kI2cAddressMax)) {
    out_.selection.I2CAddress = QString::number(value.toInt());
    return true;
  }
  const QString expected = QStringLiteral("a decimal I2C address from %1 to %2")
                               .arg(orvane::proto::kI2cAddressMin)
                               .arg(orvane::proto::kI2cAddressMax);
  refuse(kLineInvalidI2c, QStringLiteral("Invalid I2C address with -I2CA !"),
         numberRefusal(nameOf(OptionId::I2cAddress), value, expected));
  return false;
}

// Plain decimal digits, at most `maxDigits` of them, from `min` to `max`.
bool Parser::readWholeNumber(const QString& option, const QString& value, qsizetype maxDigits, int min, int max,
                             const QString& expected, int& into) {
  if (isDecimalInRange(value, maxDigits, min, max)) {
    into = value.toInt();
    return true;
  }
  refuseOption(numberRefusal(option, value, expected));
  return false;
}

// The date is kept as text: the history reads it.
bool Parser::readSince(const QString& value) {
  if (!value.isEmpty()) {
    out_.script.since = value;
    return true;
  }
  refuseOption(QStringLiteral("--since needs a date, e.g. 2026-12-01"));
  return false;
}

// "discover", or a targets file: a relative path is taken from the current directory.
bool Parser::readFleet(const QString& value) {
  if (value.isEmpty()) {
    refuseOption(QStringLiteral("--fleet needs TARGETS: a targets file, or \"discover\""));
    return false;
  }
  out_.script.fleet = value == QLatin1String(kFleetDiscover) || QDir::isAbsolutePath(value)
                          ? value
                          : currentDir_ + u'/' + value;
  return true;
}

// --waves LIST and --max-failures N|P%: shares of the fleet (runs/RolloutPolicy.h).
bool Parser::readShare(const OptionSpec& option, const QString& value) {
  const bool waves = option.id == OptionId::Waves;
  QString error;
  if (waves) {
    if (const std::optional<QList<FleetShare>> sizes = parseWaves(value, &error)) {
      out_.script.rollout.waves = *sizes;
      return true;
    }
  } else if (const std::optional<FleetShare> limit = parseFleetShare(value, &error)) {
    out_.script.rollout.maxFailures = *limit;
    return true;
  }
  const QString name = QLatin1String(option.name);
  refuseOption(!value.isEmpty() ? name + u' ' + shown(value) + QStringLiteral(": ") + error
               : waves          ? QStringLiteral("--waves needs the waves' sizes, e.g. 1,10%,100%")
                                : QStringLiteral("--max-failures needs a number of devices or a percentage, e.g. 2 or 5%"));
  return false;
}

// A file value taken from the current directory when relative.
bool Parser::readPath(const OptionSpec& option, const QString& value, QString& path) {
  if (value.isEmpty()) {
    refuseOption(QLatin1String(option.name) + QStringLiteral(" needs ") + QLatin1String(option.value));
    return false;
  }
  path = QDir::isAbsolutePath(value) ? value : currentDir_ + u'/' + value;
  return true;
}

bool Parser::readReport(const OptionSpec& option, const QString& value) {
  if (!readPath(option, value, out_.script.report)) return false;
  if (value.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive) ||
      value.endsWith(QLatin1String(".json"), Qt::CaseInsensitive))
    return true;
  refuseOption(QStringLiteral("--report ") + shown(value) +
               QStringLiteral(": the file's name must end in .csv or .json (the report's form)"));
  return false;
}

bool Parser::readMqttBroker(const QString& value) {
  QString host;
  int port = 0;
  if (const QString why = parseMqttBroker(value, host, port); !why.isEmpty()) {
    refuseOption(value.isEmpty() ? QStringLiteral("--mqtt-broker needs HOST[:PORT]")
                                 : QStringLiteral("--mqtt-broker ") + shown(why));
    return false;
  }
  out_.script.mqttBroker = value;
  return true;
}

bool Parser::readSite(const QString& value) {
  if (const QString why = siteNameProblem(value); !why.isEmpty()) {
    refuseOption(QStringLiteral("--site ") + shown(why));
    return false;
  }
  out_.script.site = value;
  return true;
}

bool Parser::readHistoryFilter(const OptionSpec& option, const QString& value, QString& filter) {
  const bool result = option.id == OptionId::Result;
  if (value.isEmpty()) {
    refuseOption(result ? QStringLiteral("--result needs a result, e.g. failed")
                        : QStringLiteral("--device needs a device's address, MAC or name"));
    return false;
  }
  if (result && !runResultFromString(value) && value != QLatin1String("activating")) {
    refuseOption(QStringLiteral("--result ") + shown(value) +
                 QStringLiteral(": not a result (upgraded, current, failed, unreachable, incompatible, unconfirmed, "
                                "cancelled, not-started, busy, ...; see --help)"));
    return false;
  }
  filter = value;
  return true;
}

// --manifest FILE, --trusted-keys DIR, --make-manifest DIR: a relative path is taken from
// the current directory.
bool Parser::readReleasePath(const OptionSpec& option, const QString& value) {
  const bool manifest = option.id == OptionId::Manifest;
  if (value.isEmpty()) {
    refuseOption(QLatin1String(option.name) + QStringLiteral(" needs ") + QLatin1String(option.value) +
                 (manifest ? QStringLiteral(": a release manifest") : QStringLiteral(": a folder")));
    return false;
  }
  const QString path = QDir::isAbsolutePath(value) ? value : currentDir_ + u'/' + value;
  ScriptOptions& script = out_.script;
  (manifest                                 ? script.manifest
   : option.id == OptionId::TrustedKeys ? script.trustedKeys
                                            : script.makeManifest) = path;
  return true;
}

// --product NAME, --channel NAME, --notes TEXT, --expires DATE of --make-manifest, held
// to what a manifest may hold (runs/ReleaseManifest.h).
bool Parser::readManifestField(const OptionSpec& option, const QString& value) {
  ScriptOptions& script = out_.script;
  const QString name = QLatin1String(option.name);
  auto hasControl = [](const QString& text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; });
  };
  switch (option.id) {
    case OptionId::Product:
    case OptionId::Channel:
      if (value.isEmpty() || value.size() > kManifestMaxNameChars || hasControl(value)) {
        refuseOption(name + QStringLiteral(" needs NAME: one line of 1 to %1 characters").arg(kManifestMaxNameChars));
        return false;
      }
      (option.id == OptionId::Product ? script.manifestProduct : script.manifestChannel) = value;
      return true;
    case OptionId::Notes:
      if (value.size() > kManifestMaxTextChars) {
        refuseOption(name + QStringLiteral(" takes at most %1 characters").arg(kManifestMaxTextChars));
        return false;
      }
      script.manifestNotes = value;
      return true;
    case OptionId::Expires: {
      QDateTime when;
      if (value.size() == 10) {
        const QDate date = QDate::fromString(value, Qt::ISODate);
        if (date.isValid()) when = QDateTime(date, QTime(0, 0), Qt::UTC);
      } else if (value.size() == 20 && value.endsWith(u'Z')) {
        when = QDateTime::fromString(value, Qt::ISODate);
      }
      if (!when.isValid()) {
        refuseOption(name + QStringLiteral(" ") + shown(value) +
                     QStringLiteral(": not a date (2027-12-01, or 2027-12-01T10:00:00Z in UTC)"));
        return false;
      }
      script.manifestExpires = when.toUTC();
      return true;
    }
    default: return false;
  }
}

// --skip-current / --force and --no-downgrade / --allow-downgrade: both of a pair refuse
// the run; one of them given twice is one choice.
bool Parser::readSafety(OptionId id) {
  const int pair = id == kSafetyPairs[0].on || id == kSafetyPairs[0].off ? 0 : 1;
  const OptionSpec& option = optionSpec(id);
  const OptionSpec*& choice = safetyChoice_[pair];
  if (choice != nullptr && choice != &option) {
    refuseOption(nameOf(kSafetyPairs[pair].off) + QStringLiteral(" and ") + nameOf(kSafetyPairs[pair].on) +
                 QStringLiteral(" cannot be used together: use one of them"));
    return false;
  }
  choice = &option;
  return true;
}

// An unknown argument is logged and parsing goes on; whether it refuses the run is decided
// at the end (settleUnknown). One that is a known option typed in another case refuses the
// command line whatever the mode: it surely meant that option.
void Parser::readUnknown(const QString& argument) {
  const QString meant = caseVariantOf(argument);
  if (meant.isEmpty()) {
    unknown_.append({out_.messages.size(), argument});
    out_.messages.append({kLineBadArgument, kBadArgument + argument, QString()});
    return;
  }
  caseTypo_ = true;
  out_.messages.append({kLineBadArgument, kBadArgument + argument,
                        terminalLine(argument + QStringLiteral(": unknown option; options are case-sensitive (did "
                                                               "you mean ") +
                                     meant + QStringLiteral("?)"))});
}

// True when the arguments ask for anything but the window: an option given that the
// window does not take.
bool Parser::runsForScripts() const {
  return std::any_of(given_.begin(), given_.end(), [](const OptionSpec* o) { return !o->modes.has(Mode::Window); });
}

// The unknown arguments: before the window they are warnings and the window opens; a run
// that would send anything is refused for them, before any packet: a mistyped safety
// option must not let an upgrade go ahead without it. True when they refused the run.
bool Parser::settleUnknown(bool refusing) {
  for (const auto& [entry, argument] : std::as_const(unknown_)) {
    if (refusing) {
      out_.messages[entry].terminal = terminalLine(unknownArgumentText(argument));
    } else {
      out_.warnings.append(terminalLine(QStringLiteral("warning: unknown argument \"") + shown(argument) +
                                        QStringLiteral("\" ignored (see --help)")));
    }
  }
  if (!refusing || unknown_.isEmpty()) return false;
  out_.result = CommandLineResult::Refused;
  return true;
}

// A manifest names its product and channel: the rollback guard counts each channel of a
// product on its own, so they are never guessed (from the folder's name or a default).
void Parser::decideMakeManifest() {
  const ScriptOptions& script = out_.script;
  QStringList missing;
  if (script.manifestProduct.isEmpty()) missing << QStringLiteral("--product NAME");
  if (script.manifestChannel.isEmpty()) missing << QStringLiteral("--channel NAME");
  if (!missing.isEmpty()) {
    refuseOption(QStringLiteral("--make-manifest DIR needs ") + missing.join(QStringLiteral(" and ")) +
                 QStringLiteral(": the product and channel the release is for, e.g. --product \"Orvane meter\" "
                                "--channel stable"));
    return;
  }
  out_.result = CommandLineResult::MakeManifest;
}

// What the options given ask for; each mode before it in this order wins over it.
Mode Parser::mode() const {
  const ScriptOptions& script = out_.script;
  const Named n = named();
  if (isGiven(OptionId::MakeManifest)) return Mode::MakeManifest;
  if (script.history) return Mode::History;
  if (script.fleetRun()) return Mode::Fleet;
  if (script.verify) return Mode::Verify;
  if (script.check) return Mode::Check;
  return n.ip || n.file() ? Mode::Batch : Mode::Window;
}

// The option that chose the mode, as refusals name it.
QString Parser::modeOption(Mode mode) const {
  switch (mode) {
    case Mode::Fleet: return nameOf(out_.script.retry.isEmpty() ? OptionId::Fleet : OptionId::Retry);
    case Mode::Check: return nameOf(OptionId::Check);
    case Mode::Verify: return nameOf(OptionId::Verify);
    case Mode::History: return nameOf(OptionId::History);
    case Mode::MakeManifest: return nameOf(OptionId::MakeManifest);
    case Mode::Scan: return nameOf(OptionId::Scan);
    case Mode::Batch: return nameOf(OptionId::Ip);
    case Mode::Window: break;
  }
  return QStringLiteral("the window");
}

namespace {

// The options that a mode refuses with a text of their own, in the order they are said.
struct OneOptionRefusal {
  OptionId option;
  Mode mode;
  // "{chooser}": the option that chose the fleet run, "{chooser-value}": its value's placeholder.
  const char* text;
};
constexpr OneOptionRefusal kOneOptionRefusals[] = {
    {OptionId::Ip, Mode::Fleet, "{chooser} takes its devices from {chooser-value}, not from -IP"},
    {OptionId::Verify, Mode::Fleet, "--verify is for one device: use --fleet with --check for the plan"},
    {OptionId::Web, Mode::Verify, "--verify with -W: a .web file has no version; verify -B and/or -B2 with -I2CA"},
    {OptionId::Json, Mode::Window,
     "--json needs a run for scripts: -IP ADDRESS with -B, -W or -B2, --check, --verify or --history"},
};
static_assert(std::size(kOneOptionRefusals) < Mismatch::Other - Mismatch::OfOneOption);

}  // namespace

// Why `mode` does not take `option`; no text when it does.
Mismatch Parser::mismatch(const OptionSpec& option, Mode mode) const {
  // -I2CA alone lets the window open, as it always did (the window shows an I2C address
  // only with a device); it still makes the command line one for scripts.
  if (option.modes.has(mode) || (option.id == OptionId::I2cAddress && mode == Mode::Window)) return {};
  const QString name = QLatin1String(option.name);
  if (mode == Mode::MakeManifest)
    return {Mismatch::WholeMakeManifest, QStringLiteral("--make-manifest DIR takes no device, file or run option: it "
                                                        "writes DIR/release.json from the files in DIR")};
  if (mode == Mode::History)
    return {Mismatch::WholeHistory, QStringLiteral("--history takes no device, file or other run option: only "
                                                   "--since, --device, --result, --csv and --json")};
  if (option.modes == Modes(Mode::History)) return {Mismatch::NeedsHistory, name + QStringLiteral(" needs --history")};
  if (option.modes == Modes(Mode::MakeManifest))
    return {Mismatch::NeedsMakeManifest, name + QStringLiteral(" needs --make-manifest DIR")};
  if (option.modes == Modes(Mode::Fleet))
    return {Mismatch::NeedsFleet, name + QStringLiteral(" needs --fleet TARGETS (or --retry FILE)")};
  if (option.modes == (Mode::Batch | Mode::Fleet)) {
    if (mode == Mode::Window)
      return {Mismatch::UpgradeOnly, name + QStringLiteral(" needs a batch upgrade: -IP ADDRESS with -B, -W or -B2")};
    return {Mismatch::UpgradeOnly,
            name + QStringLiteral(" applies to a batch upgrade only, not to ") + modeOption(mode)};
  }
  for (qsizetype i = 0; i < qsizetype(std::size(kOneOptionRefusals)); ++i) {
    const OneOptionRefusal& r = kOneOptionRefusals[i];
    if (r.option != option.id || r.mode != mode) continue;
    const OptionSpec& chooser = optionSpec(out_.script.retry.isEmpty() ? OptionId::Fleet : OptionId::Retry);
    QString text = QString::fromLatin1(r.text);
    text.replace(QStringLiteral("{chooser}"), QLatin1String(chooser.name));
    text.replace(QStringLiteral("{chooser-value}"), QLatin1String(chooser.value));
    return {int(Mismatch::OfOneOption + i), text};
  }
  return {Mismatch::Other, name + QStringLiteral(" does not go with ") + modeOption(mode) + QStringLiteral(" (see --help)")};
}

// The first reason (Mismatch's order) why the options given do not go with `mode`, or
// with each other.
Mismatch Parser::firstMismatch(Mode mode) const {
  const ScriptOptions& script = out_.script;
  Mismatch first;
  auto consider = [&first](Mismatch m) {
    if (m.rank < first.rank) first = std::move(m);
  };
  if (script.check && script.verify)
    consider({Mismatch::CheckAndVerify, QStringLiteral("--check and --verify cannot be used together: use one of them")});
  if (script.csv && script.json)
    consider({Mismatch::CsvAndJson, QStringLiteral("--csv and --json cannot be used together: use one of them")});
  if (!script.fleet.isEmpty() && !script.retry.isEmpty())
    consider({Mismatch::FleetAndRetry,
              QStringLiteral("--fleet and --retry cannot be used together: --retry takes its devices from FILE")});
  for (const OptionSpec* option : given_) consider(mismatch(*option, mode));
  return first;
}

void Parser::decide() {
  if (caseTypo_) {
    out_.result = CommandLineResult::Refused;
    return;
  }
  const Mode mode = this->mode();
  if (const Mismatch m = firstMismatch(mode); m.rank != Mismatch::None) {
    refuseOption(m.text);
    return;
  }
  if (!sitePolicyAllows()) return;
  switch (mode) {
    case Mode::MakeManifest: decideMakeManifest(); break;
    case Mode::History: out_.result = CommandLineResult::History; break;
    case Mode::Fleet: decideFleet(); break;
    case Mode::Verify: decideVerify(); break;
    case Mode::Check: decideCheck(); break;
    case Mode::Batch: decideBatch(); break;
    case Mode::Window:
    case Mode::Scan: break;  // the window opens
  }
}

void Parser::decideVerify() {
  const Named n = named();
  if (!n.ip) {
    refuseOption(QStringLiteral("--verify needs -IP ADDRESS: the network device to compare with"));
  } else if (!n.bin && !n.bi2) {
    refuseOption(QStringLiteral("--verify needs -B FILE and/or -B2 FILE with -I2CA"));
  } else if (targetAgrees()) {
    out_.result = CommandLineResult::Verify;
  }
}

// With -IP the files are compared with the device; without, they are only read.
void Parser::decideCheck() {
  const Named n = named();
  if (n.ip) {
    if (targetAgrees()) out_.result = CommandLineResult::Check;
  } else if (!n.file()) {
    refuseOption(QStringLiteral("--check needs at least one file: -B, -W or -B2 (with -IP ADDRESS to compare them "
                                "with a device)"));
  } else if (n.i2c) {
    refuseOption(QStringLiteral("-I2CA needs -IP ADDRESS; --check without -IP only reads the files"));
  } else {
    out_.result = CommandLineResult::FileCheck;
  }
}

void Parser::decideBatch() {
  if (!targetAgrees()) return;
  out_.selection.BatchMode = true;
  out_.result = CommandLineResult::Batch;
  settleSafety(false);
  out_.messages.append(
      {kLineBatchStarted, QStringLiteral("Batch mode started on IP ") + out_.selection.IPAddress, QString()});
}

// A fleet run takes its devices from TARGETS: the files of the command line are the
// defaults of its targets; "discover" needs the file whose type picks the devices.
void Parser::decideFleet() {
  const Named n = named();
  if (n.i2c != n.bi2) {
    refuseOption(n.bi2 ? QStringLiteral("-B2 needs -I2CA ADDRESS: the decimal I2C address of the devices, %1 to %2")
                             .arg(orvane::proto::kI2cAddressMin)
                             .arg(orvane::proto::kI2cAddressMax)
                       : QStringLiteral("-I2CA needs -B2 FILE: the .bi2 firmware file of the I2C devices"));
  } else if (out_.script.fleet == QLatin1String(kFleetDiscover) && !n.bin && !n.bi2) {
    refuseOption(QStringLiteral("--fleet discover needs -B FILE and/or -B2 FILE with -I2CA: their types pick "
                                "the devices"));
  } else {
    out_.result = CommandLineResult::Fleet;
    settleSafety(true);
  }
}

// The safety of the upgrade: the command line's choice, else the configuration's, else
// the run's own default (a fleet leaves current devices and refuses downgrades; a batch
// run, as it always did, flashes whatever the checks allow).
// An option that would loosen what the site's policy holds refuses the run: the operator
// asked for something the site does not allow and hears it before anything is sent.
bool Parser::sitePolicyAllows() {
  if (defaults_.allowUserOverride.value_or(false)) return true;
  const struct {
    OptionId option;
    const char* key;
    bool loosens;
  } loosenings[] = {
      {OptionId::Force, "skip-current", true},
      {OptionId::AllowDowngrade, "no-downgrade", true},
      {OptionId::TrustedKeys, "trusted-keys", out_.script.trustedKeys != defaults_.trustedKeys.value_or(QString())},
  };
  for (const auto& l : loosenings) {
    const QString key = QLatin1String(l.key);
    if (!l.loosens || !isGiven(l.option) || !defaults_.locked.contains(key)) continue;
    refuseOption(QStringLiteral("%1 is refused by the site's policy (%2 holds %3); ask the site's administrator")
                     .arg(QLatin1String(optionSpec(l.option).name), defaults_.locked.value(key), key));
    return false;
  }
  return true;
}

void Parser::settleSafety(bool fleet) {
  ScriptOptions& script = out_.script;
  const OptionSpec* skip = safetyChoice_[0];
  const OptionSpec* noDowngrade = safetyChoice_[1];
  script.skipCurrent = skip != nullptr ? skip->id == kSafetyPairs[0].on : defaults_.skipCurrent.value_or(fleet);
  script.noDowngrade =
      noDowngrade != nullptr ? noDowngrade->id == kSafetyPairs[1].on : defaults_.noDowngrade.value_or(fleet);
}

// The address and the files together: an address names at least one file, a file needs
// the address, and an I2C address comes exactly with a .bi2 file.
bool Parser::targetAgrees() {
  const Named n = named();
  if (!n.ip) {
    refuse(kLineFileWithoutIp, kNotEnough + QStringLiteral(" -B and/or -B2 and/or -W must be used with -IP !"),
           n.firstFileOption() + QStringLiteral(" needs -IP ADDRESS: the IPv4 address of the network device"));
  } else if (!n.file()) {
    refuse(kLineIpWithoutFile, kNotEnough + QStringLiteral(" -IP must be used with -B and/or -B2 and/or -W !"),
           QStringLiteral("-IP needs at least one file: -B, -W or -B2 with -I2CA"));
  } else if (n.i2c != n.bi2) {
    refuse(kLineI2cWithoutBi2, kNotEnough + QStringLiteral(" -I2CA must be used with -B2 !"),
           n.bi2 ? QStringLiteral("-B2 needs -I2CA ADDRESS: the decimal I2C address of the device, %1 to %2")
                       .arg(orvane::proto::kI2cAddressMin)
                       .arg(orvane::proto::kI2cAddressMax)
                 : QStringLiteral("-I2CA needs -B2 FILE: the .bi2 firmware file of the I2C device"));
  } else {
    return true;
  }
  return false;
}

}  // namespace

CommandLineOutcome parseCommandLine(const QStringList& arguments, const QString& executableDir,
                                    const QString& currentDir, const RunDefaults& defaults) {
  return Parser(arguments, executableDir, currentDir, defaults).run();
}

QString ScriptOptions::refusalLine(const orvane::FirmwareRefusal& refusal, orvane::FirmwareKind kind,
                                   const QString& path) const {
  using orvane::FirmwareKind;
  QString line = refusal.text;
  if (!refusal.detail.isEmpty()) {
    // "This file is not valid !" / "Wrong file extension." go on with what failed.
    while (line.endsWith(u'!') || line.endsWith(u'.') || line.endsWith(u' ')) line.chop(1);
    line += QStringLiteral(": ") + refusal.detail;
  }
  if (refusal.kind == orvane::FileRefusal::WrongExtension) {
    // A file of another kind given with the wrong option: the option it goes with.
    const QString name = path.mid(path.lastIndexOf(u'/') + 1);
    const struct {
      FirmwareKind kind;
      const char* extension;
      const char* option;
    } kinds[] = {{FirmwareKind::Bin, ".bin", "-B"}, {FirmwareKind::Web, ".web", "-W"}, {FirmwareKind::Bi2, ".bi2", "-B2"}};
    for (const auto& k : kinds) {
      if (k.kind != kind && name.endsWith(QLatin1String(k.extension), Qt::CaseInsensitive))
        line += QStringLiteral("; a %1 file goes with %2").arg(QLatin1String(k.extension), QLatin1String(k.option));
    }
  }
  return line + QStringLiteral(" (tried ") + pathsTried(kind, path).join(QStringLiteral(", ")) + u')';
}

QString scanArgumentsRefusal(const QStringList& arguments) {
  const QString scan = arguments.contains(QStringLiteral("--scan-i2c")) ? QStringLiteral("--scan-i2c")
                                                                        : QStringLiteral("--scan");
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString arg = arguments[i].trimmed();
    if (const OptionSpec* option = findOption(arg); option != nullptr && option->modes.has(Mode::Scan)) {
      if (option->takesValue()) ++i;  // the value is checked by the scan
      continue;
    }
    if (findOption(arg) != nullptr) return terminalLine(arg + QStringLiteral(" does not go with ") + scan + QStringLiteral(" (see --help)"));
    if (const QString meant = caseVariantOf(arg); !meant.isEmpty())
      return terminalLine(shown(arg) + QStringLiteral(": unknown option; options are case-sensitive (did you mean ") +
                          meant + QStringLiteral("?)"));
    return terminalLine(unknownArgumentText(arg));
  }
  return {};
}

QStringList terminalLines(const CommandLineOutcome& outcome) {
  QStringList lines = outcome.warnings;
  for (const CommandLineMessage& m : outcome.messages) {
    if (!m.terminal.isEmpty()) lines.append(m.terminal);
  }
  return lines;
}

RunSettings runSettingsOf(const CommandLineOutcome& outcome, RunSettings settings) {
  const ScriptOptions& options = outcome.script;
  settings.jobs = options.jobs;
  settings.probeJobs = options.probeJobs;
  settings.setRestartTimeout(options.restartTimeoutS);
  settings.skipCurrent = options.skipCurrent;
  settings.noDowngrade = options.noDowngrade;
  settings.rollout = options.rollout;
  if (!options.mqttBroker.isEmpty()) parseMqttBroker(options.mqttBroker, settings.mqtt.host, settings.mqtt.port);
  if (options.noPublish) settings.mqtt.publish = false;
  // The command line's release choices; which folders of keys the site's policy allows
  // (userKeys, systemKeysFromEnvironment) stay as the configuration decided.
  settings.release.requireSignature = options.requireSignature;
  settings.release.manifest = options.manifest;
  settings.release.trustedKeys = options.trustedKeys;
  if (!options.metricsFile.isEmpty()) settings.metricsFile = options.metricsFile;
  if (!options.site.isEmpty()) settings.site = options.site;
  for (auto it = options.keysGiven.begin(); it != options.keysGiven.end(); ++it) settings.setBy(it.key(), it.value());
  return settings;
}
