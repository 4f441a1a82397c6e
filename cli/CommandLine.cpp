#include "cli/CommandLine.h"

#include "common/FileNames.h"
#include "common/Globalfunctions.h"
#include "common/Utilsfunctions.h"
#include "engine/IpPacket.h"

#include <QDir>

#include <algorithm>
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

// Every option the program knows, also those handled before the parser (help, version,
// listings): an argument that differs from one of them only in case is a typing error.
const char* const kKnownOptions[] = {
    "-IP", "-I2CA", "-B", "-B2", "-W", "-DebugMsg", "-NoLogFile",
    "--json", "--check", "--verify", "--skip-current", "--no-downgrade", "--restart-timeout", "--history", "--since",
    "--fleet", "--jobs", "--force", "--allow-downgrade", "--targets",
    "--canary", "--waves", "--max-failures", "--retry", "--report", "--verbose", "--csv", "--device", "--result",
    "--help", "-h", "-?", "--version", "--scan", "--scan-i2c",
    "--manifest", "--require-signature", "--trusted-keys", "--make-manifest",
};

// The on/off options for scripts.
const std::pair<const char*, bool ScriptOptions::*> kScriptFlags[] = {
    {"--json", &ScriptOptions::json},
    {"--check", &ScriptOptions::check},
    {"--verify", &ScriptOptions::verify},
    {"--history", &ScriptOptions::history},
    {"--verbose", &ScriptOptions::verbose},
    {"--csv", &ScriptOptions::csv},
    {"--require-signature", &ScriptOptions::requireSignature},
};

// The options that take a value; each may be given once.
const char* const kValueOptions[] = {"-IP",      "-I2CA",    "-B",       "-B2",       "-W",
                                     "--restart-timeout",   "--since",  "--fleet",   "--jobs",
                                     "--canary", "--waves",  "--max-failures",       "--retry",
                                     "--report", "--device", "--result", "--manifest", "--trusted-keys",
                                     "--make-manifest"};

// The safety of an upgrade: two pairs of opposite options, one choice each.
struct SafetyPair {
  const char* on;   // sets the choice
  const char* off;  // clears it
};
constexpr SafetyPair kSkipCurrentPair{"--skip-current", "--force"};
constexpr SafetyPair kNoDowngradePair{"--no-downgrade", "--allow-downgrade"};

QString terminalLine(const QString& text) { return QLatin1String(kProgramPrefix) + text; }

// A value as shown on standard error: control characters would break the line apart.
QString shown(const QString& value) { return printableText(value); }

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
  for (const char* option : kKnownOptions) {
    const QString known = QLatin1String(option);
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
  for (const char* option : kKnownOptions) {
    const QLatin1String known(option);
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

class Parser {
 public:
  Parser(const QStringList& arguments, const QString& executableDir, const QString& currentDir,
         const RunDefaults& defaults)
      : arguments_(arguments), executableDir_(executableDir), currentDir_(currentDir), defaults_(defaults) {
    out_.script.jobs = defaults.jobs.value_or(kFleetJobsDefault);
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

  bool readArgument(qsizetype& i);
  bool readIp(const QString& value);
  bool readI2cAddress(const QString& value);
  bool readRestartTimeout(const QString& value);
  bool readSince(const QString& value);
  bool readFleet(const QString& value);
  bool readJobs(const QString& value);
  bool readCanary(const QString& value);
  bool readWaves(const QString& value);
  bool readMaxFailures(const QString& value);
  bool readPath(const QString& option, const QString& value, QString& path);
  bool readReport(const QString& value);
  bool readHistoryFilter(const QString& option, const QString& value, QString& filter);
  bool readReleasePath(const QString& option, const QString& value);
  bool readFlag(const QString& argument);
  bool readSafety(const QString& argument);
  void readUnknown(const QString& argument);
  bool givenOnce(const QString& option);
  bool runsForScripts() const;
  void settleSafety(bool fleet);
  bool settleUnknown(bool refusing);

  void decide();
  bool scriptOptionsAgree();
  QString batchOnlyOption() const;
  QString fleetOnlyOption() const;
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
  bool restartTimeoutGiven_ = false;
  bool sinceGiven_ = false;
  bool jobsGiven_ = false;
  // The fleet options given, in the order they were given (each needs a fleet run).
  QStringList fleetOptionsGiven_;
  QStringList valueOptionsGiven_;
  // The safety options as given: the option that made each choice, and the choice.
  QString skipCurrentOption_, noDowngradeOption_;
  bool skipCurrent_ = false, noDowngrade_ = false;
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
  GlobalSelection& sel = out_.selection;
  ScriptOptions& script = out_.script;
  if (!givenOnce(arg)) return false;
  if (arg == QLatin1String("-IP")) return readIp(takeValue(i));
  if (arg == QLatin1String("-I2CA")) return readI2cAddress(takeValue(i));
  if (arg == QLatin1String("--restart-timeout")) return readRestartTimeout(takeValue(i));
  if (arg == QLatin1String("--since")) return readSince(takeValue(i));
  if (arg == QLatin1String("--fleet")) return readFleet(takeValue(i));
  if (arg == QLatin1String("--jobs")) return readJobs(takeValue(i));
  if (arg == QLatin1String("--canary")) return readCanary(takeValue(i));
  if (arg == QLatin1String("--waves")) return readWaves(takeValue(i));
  if (arg == QLatin1String("--max-failures")) return readMaxFailures(takeValue(i));
  if (arg == QLatin1String("--retry")) return readPath(arg, takeValue(i), out_.script.retry);
  if (arg == QLatin1String("--report")) return readReport(takeValue(i));
  if (arg == QLatin1String("--device")) return readHistoryFilter(arg, takeValue(i), out_.script.historyDevice);
  if (arg == QLatin1String("--result")) return readHistoryFilter(arg, takeValue(i), out_.script.historyResult);
  if (arg == QLatin1String("--manifest") || arg == QLatin1String("--trusted-keys") ||
      arg == QLatin1String("--make-manifest"))
    return readReleasePath(arg, takeValue(i));
  if (arg == QLatin1String("--targets")) {
    // With --scan the listing takes the command line before this parser sees it.
    refuseOption(QStringLiteral("--targets FILE goes with --scan: orvane-upgrader --scan --targets FILE"));
    return false;
  }
  for (const SafetyPair& pair : {kSkipCurrentPair, kNoDowngradePair}) {
    if (arg == QLatin1String(pair.on) || arg == QLatin1String(pair.off)) return readSafety(arg);
  }
  if (arg == QLatin1String("-B")) {
    sel.BinFileName = resolveFile(takeValue(i), executableDir_, currentDir_, script.binTried);
  } else if (arg == QLatin1String("-B2")) {
    sel.Bi2FileName = resolveFile(takeValue(i), executableDir_, currentDir_, script.bi2Tried);
  } else if (arg == QLatin1String("-W")) {
    sel.WebFileName = resolveFile(takeValue(i), executableDir_, currentDir_, script.webTried);
  } else if (!readFlag(arg)) {
    readUnknown(arg);
  }
  return true;
}

// A value option given a second time: which value is meant? The run is refused.
bool Parser::givenOnce(const QString& option) {
  for (const char* known : kValueOptions) {
    if (option != QLatin1String(known)) continue;
    if (valueOptionsGiven_.contains(option)) {
      refuseOption(option + QStringLiteral(" is given twice: give it once"));
      return false;
    }
    valueOptionsGiven_ << option;
  }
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
         value.isEmpty() ? QStringLiteral("-I2CA needs ") + expected
                         : QStringLiteral("-I2CA ") + shown(value) + QStringLiteral(": expected ") + expected);
  return false;
}

bool Parser::readRestartTimeout(const QString& value) {
  restartTimeoutGiven_ = true;
  if (isDecimalInRange(value, 4, kRestartTimeoutMin, kRestartTimeoutMax)) {
    out_.script.restartTimeoutS = value.toInt();
    return true;
  }
  const QString expected =
      QStringLiteral("a whole number of seconds from %1 to %2").arg(kRestartTimeoutMin).arg(kRestartTimeoutMax);
  refuseOption(value.isEmpty() ? QStringLiteral("--restart-timeout needs ") + expected
                               : QStringLiteral("--restart-timeout ") + shown(value) + QStringLiteral(": expected ") +
                                     expected);
  return false;
}

// The date is kept as text: the history reads it.
bool Parser::readSince(const QString& value) {
  sinceGiven_ = true;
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

bool Parser::readJobs(const QString& value) {
  jobsGiven_ = true;
  if (isDecimalInRange(value, 2, 1, kFleetJobsMax)) {
    out_.script.jobs = value.toInt();
    return true;
  }
  const QString expected = QStringLiteral("a whole number of devices from 1 to %1").arg(kFleetJobsMax);
  refuseOption(value.isEmpty() ? QStringLiteral("--jobs needs ") + expected
                               : QStringLiteral("--jobs ") + shown(value) + QStringLiteral(": expected ") + expected);
  return false;
}

bool Parser::readCanary(const QString& value) {
  fleetOptionsGiven_ << QStringLiteral("--canary");
  if (isDecimalInRange(value, 7, 1, kMaxFleetShareCount)) {
    out_.script.rollout.canary = value.toInt();
    return true;
  }
  const QString expected = QStringLiteral("a number of devices from 1 to %1").arg(kMaxFleetShareCount);
  refuseOption(value.isEmpty() ? QStringLiteral("--canary needs ") + expected
                               : QStringLiteral("--canary ") + shown(value) + QStringLiteral(": expected ") + expected);
  return false;
}

bool Parser::readWaves(const QString& value) {
  fleetOptionsGiven_ << QStringLiteral("--waves");
  QString error;
  if (const std::optional<QList<FleetShare>> waves = parseWaves(value, &error)) {
    out_.script.rollout.waves = *waves;
    return true;
  }
  refuseOption(value.isEmpty() ? QStringLiteral("--waves needs the waves' sizes, e.g. 1,10%,100%")
                               : QStringLiteral("--waves ") + shown(value) + QStringLiteral(": ") + error);
  return false;
}

bool Parser::readMaxFailures(const QString& value) {
  fleetOptionsGiven_ << QStringLiteral("--max-failures");
  QString error;
  if (const std::optional<FleetShare> limit = parseFleetShare(value, &error)) {
    out_.script.rollout.maxFailures = *limit;
    return true;
  }
  refuseOption(value.isEmpty() ? QStringLiteral("--max-failures needs a number of devices or a percentage, e.g. 2 or 5%")
                               : QStringLiteral("--max-failures ") + shown(value) + QStringLiteral(": ") + error);
  return false;
}

// A file value taken from the current directory when relative.
bool Parser::readPath(const QString& option, const QString& value, QString& path) {
  if (value.isEmpty()) {
    refuseOption(option + QStringLiteral(" needs FILE"));
    return false;
  }
  path = QDir::isAbsolutePath(value) ? value : currentDir_ + u'/' + value;
  return true;
}

bool Parser::readReport(const QString& value) {
  fleetOptionsGiven_ << QStringLiteral("--report");
  if (!readPath(QStringLiteral("--report"), value, out_.script.report)) return false;
  if (value.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive) ||
      value.endsWith(QLatin1String(".json"), Qt::CaseInsensitive))
    return true;
  refuseOption(QStringLiteral("--report ") + shown(value) +
               QStringLiteral(": the file's name must end in .csv or .json (the report's form)"));
  return false;
}

bool Parser::readHistoryFilter(const QString& option, const QString& value, QString& filter) {
  if (value.isEmpty()) {
    refuseOption(option == QLatin1String("--device")
                     ? QStringLiteral("--device needs a device's address, MAC or name")
                     : QStringLiteral("--result needs a result, e.g. failed"));
    return false;
  }
  if (option == QLatin1String("--result") && !runResultFromString(value) && value != QLatin1String("activating")) {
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
bool Parser::readReleasePath(const QString& option, const QString& value) {
  if (value.isEmpty()) {
    refuseOption(option + (option == QLatin1String("--manifest") ? QStringLiteral(" needs FILE: a release manifest")
                                                                  : QStringLiteral(" needs DIR: a folder")));
    return false;
  }
  const QString path = QDir::isAbsolutePath(value) ? value : currentDir_ + u'/' + value;
  ScriptOptions& script = out_.script;
  (option == QLatin1String("--manifest")       ? script.manifest
   : option == QLatin1String("--trusted-keys") ? script.trustedKeys
                                               : script.makeManifest) = path;
  return true;
}

// --skip-current / --force and --no-downgrade / --allow-downgrade (an argument of
// either pair): both of a pair refuse the run; one of them given twice is one choice.
bool Parser::readSafety(const QString& argument) {
  const bool skipPair =
      argument == QLatin1String(kSkipCurrentPair.on) || argument == QLatin1String(kSkipCurrentPair.off);
  const SafetyPair& pair = skipPair ? kSkipCurrentPair : kNoDowngradePair;
  QString& given = skipPair ? skipCurrentOption_ : noDowngradeOption_;
  if (!given.isEmpty() && given != argument) {
    refuseOption(QLatin1String(pair.off) + QStringLiteral(" and ") + QLatin1String(pair.on) +
                 QStringLiteral(" cannot be used together: use one of them"));
    return false;
  }
  given = argument;
  (skipPair ? skipCurrent_ : noDowngrade_) = argument == QLatin1String(pair.on);
  return true;
}

bool Parser::readFlag(const QString& argument) {
  for (const auto& [option, flag] : kScriptFlags) {
    if (argument == QLatin1String(option)) {
      out_.script.*flag = true;
      return true;
    }
  }
  if (argument == QLatin1String("-DebugMsg")) {
    out_.errorOutputs |= LogToMessageBox;
  } else if (argument == QLatin1String("-NoLogFile")) {
    out_.generalOutputs &= ~LogToFile;
  } else {
    return false;
  }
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

// True when the arguments ask for anything but the window: a batch upgrade, a check, a
// fleet, the history, or one of their options.
bool Parser::runsForScripts() const {
  const Named n = named();
  const ScriptOptions& script = out_.script;
  return n.ip || n.file() || n.i2c || script.json || script.check || script.verify || script.history ||
         script.fleetRun() || !script.makeManifest.isEmpty() || !skipCurrentOption_.isEmpty() ||
         !noDowngradeOption_.isEmpty() || restartTimeoutGiven_ || sinceGiven_ || jobsGiven_ ||
         !fleetOptionsGiven_.isEmpty() || script.verbose || script.csv || !script.historyDevice.isEmpty() ||
         !script.historyResult.isEmpty();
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

void Parser::decide() {
  if (caseTypo_) {
    out_.result = CommandLineResult::Refused;
    return;
  }
  const ScriptOptions& script = out_.script;
  if (!script.makeManifest.isEmpty()) {
    decideMakeManifest();
    return;
  }
  if (!scriptOptionsAgree()) return;
  if (script.history) {
    out_.result = CommandLineResult::History;
  } else if (script.fleetRun()) {
    decideFleet();
  } else if (script.verify) {
    decideVerify();
  } else if (script.check) {
    decideCheck();
  } else {
    decideBatch();
  }
}

// The first option given that applies to an upgrade only (batch or fleet), or an empty text.
QString Parser::batchOnlyOption() const {
  if (!skipCurrentOption_.isEmpty()) return skipCurrentOption_;
  if (!noDowngradeOption_.isEmpty()) return noDowngradeOption_;
  if (restartTimeoutGiven_) return QStringLiteral("--restart-timeout");
  if (!out_.script.fleet.isEmpty()) return QStringLiteral("--fleet");
  if (!out_.script.retry.isEmpty()) return QStringLiteral("--retry");
  return QString();
}

// The first option given that applies to a fleet run only, or an empty text.
QString Parser::fleetOnlyOption() const {
  if (jobsGiven_) return QStringLiteral("--jobs");
  if (!fleetOptionsGiven_.isEmpty()) return fleetOptionsGiven_.first();
  if (out_.script.verbose) return QStringLiteral("--verbose");
  return QString();
}

// The first option given that applies to --history only, or an empty text.
QString historyOnlyOption(const ScriptOptions& script) {
  if (!script.historyDevice.isEmpty()) return QStringLiteral("--device");
  if (!script.historyResult.isEmpty()) return QStringLiteral("--result");
  if (script.csv) return QStringLiteral("--csv");
  return QString();
}

// The rules between the modes for scripts, before the target is looked at.
bool Parser::scriptOptionsAgree() {
  const ScriptOptions& script = out_.script;
  const Named n = named();
  const QString batchOnly = batchOnlyOption();
  if (script.check && script.verify) {
    refuseOption(QStringLiteral("--check and --verify cannot be used together: use one of them"));
  } else if (script.history && (n.ip || n.file() || n.i2c || script.check || script.verify || !batchOnly.isEmpty() ||
                                 !fleetOnlyOption().isEmpty())) {
    refuseOption(QStringLiteral("--history takes no device, file or other run option: only --since, --device, "
                                "--result, --csv and --json"));
  } else if (sinceGiven_ && !script.history) {
    refuseOption(QStringLiteral("--since needs --history"));
  } else if (!historyOnlyOption(script).isEmpty() && !script.history) {
    refuseOption(historyOnlyOption(script) + QStringLiteral(" needs --history"));
  } else if (script.csv && script.json) {
    refuseOption(QStringLiteral("--csv and --json cannot be used together: use one of them"));
  } else if (!script.fleetRun() && fleetOnlyOption().size()) {
    refuseOption(fleetOnlyOption() + QStringLiteral(" needs --fleet TARGETS (or --retry FILE)"));
  } else if (!script.fleet.isEmpty() && !script.retry.isEmpty()) {
    refuseOption(QStringLiteral("--fleet and --retry cannot be used together: --retry takes its devices from FILE"));
  } else if (script.fleetRun()) {
    return true;  // decideFleet has the rules of a fleet run
  } else if ((script.check || script.verify) && !batchOnly.isEmpty()) {
    refuseOption(batchOnly + QStringLiteral(" applies to a batch upgrade only, not to ") +
                 (script.check ? QStringLiteral("--check") : QStringLiteral("--verify")));
  } else {
    return true;
  }
  return false;
}

void Parser::decideVerify() {
  const Named n = named();
  if (n.web) {
    refuseOption(QStringLiteral("--verify with -W: a .web file has no version; verify -B and/or -B2 with -I2CA"));
  } else if (!n.ip) {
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
  const Named n = named();
  if (!n.ip && !n.file()) {
    // Nothing for a batch run: the window opens, unless an option for scripts was given.
    const QString batchOnly = batchOnlyOption();
    if (!batchOnly.isEmpty()) {
      refuseOption(batchOnly + QStringLiteral(" needs a batch upgrade: -IP ADDRESS with -B, -W or -B2"));
    } else if (out_.script.json) {
      refuseOption(QStringLiteral("--json needs a run for scripts: -IP ADDRESS with -B, -W or -B2, --check, "
                                  "--verify or --history"));
    }
    return;
  }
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
  const ScriptOptions& script = out_.script;
  if (n.ip) {
    refuseOption(script.retry.isEmpty() ? QStringLiteral("--fleet takes its devices from TARGETS, not from -IP")
                                        : QStringLiteral("--retry takes its devices from FILE, not from -IP"));
  } else if (script.verify) {
    refuseOption(QStringLiteral("--verify is for one device: use --fleet with --check for the plan"));
  } else if (n.i2c != n.bi2) {
    refuseOption(n.bi2 ? QStringLiteral("-B2 needs -I2CA ADDRESS: the decimal I2C address of the devices, %1 to %2")
                             .arg(orvane::proto::kI2cAddressMin)
                             .arg(orvane::proto::kI2cAddressMax)
                       : QStringLiteral("-I2CA needs -B2 FILE: the .bi2 firmware file of the I2C devices"));
  } else if (script.fleet == QLatin1String(kFleetDiscover) && !n.bin && !n.bi2) {
    refuseOption(QStringLiteral("--fleet discover needs -B FILE and/or -B2 FILE with -I2CA: their types pick "
                                "the devices"));
  } else {
    out_.result = CommandLineResult::Fleet;
    settleSafety(true);
  }
}

// --make-manifest DIR lists the files of DIR: it takes no device, file or run option.
void Parser::decideMakeManifest() {
  const Named n = named();
  const ScriptOptions& script = out_.script;
  if (n.ip || n.file() || n.i2c || script.json || script.check || script.verify || script.history ||
      !script.fleet.isEmpty() || !batchOnlyOption().isEmpty() || jobsGiven_ || sinceGiven_ || !script.manifest.isEmpty())
    refuseOption(QStringLiteral("--make-manifest DIR takes no device, file or run option: it writes DIR/release.json "
                                "from the files in DIR"));
  else out_.result = CommandLineResult::MakeManifest;
}

// The safety of the upgrade: the command line's choice, else the configuration's, else
// the run's own default (a fleet leaves current devices and refuses downgrades; a batch
// run, as it always did, flashes whatever the checks allow).
void Parser::settleSafety(bool fleet) {
  ScriptOptions& script = out_.script;
  script.skipCurrent = !skipCurrentOption_.isEmpty() ? skipCurrent_ : defaults_.skipCurrent.value_or(fleet);
  script.noDowngrade = !noDowngradeOption_.isEmpty() ? noDowngrade_ : defaults_.noDowngrade.value_or(fleet);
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
    if (arg == QLatin1String("--scan-i2c") || arg == QLatin1String("--targets")) {
      ++i;  // their value is checked by the scan
      continue;
    }
    if (arg == QLatin1String("--scan") || arg == QLatin1String("--json") || arg == QLatin1String("-DebugMsg") ||
        arg == QLatin1String("-NoLogFile"))
      continue;
    const bool known = std::any_of(std::begin(kKnownOptions), std::end(kKnownOptions),
                                   [&arg](const char* option) { return arg == QLatin1String(option); });
    if (known) return terminalLine(arg + QStringLiteral(" does not go with ") + scan + QStringLiteral(" (see --help)"));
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

QString usageText() {
  return QStringLiteral(
             "Usage: orvane-upgrader [options]\n"
             "\n"
             "Without options the upgrader opens its window for the operator.\n"
             "\n"
             "Batch mode (one upgrade without any question, then the program ends):\n"
             "  -IP ADDRESS       IPv4 address of the network device, dotted decimal\n"
             "  -B FILE           .bin firmware file of the network device\n"
             "  -W FILE           .web content file of the network device\n"
             "  -B2 FILE          .bi2 firmware file of the I2C device behind it (needs -I2CA)\n"
             "  -I2CA ADDRESS     decimal I2C address of that device, %1 to %2 (needs -B2)\n"
             "  -IP needs at least one of -B, -B2, -W, and they need -IP.\n"
             "  A relative FILE is looked for in the directory of the executable, then in the\n"
             "  current directory.\n"
             "  --restart-timeout SECONDS  how long the flashed device has to answer again,\n"
             "                    1 to 3600 (default 60)\n"
             "\n"
             "Fleet mode (many devices, in parallel, one summary at the end):\n"
             "  --fleet TARGETS   upgrade the devices of the targets file TARGETS (one address,\n"
             "                    range or CIDR block a line, each with optional bin=, web=,\n"
             "                    bi2= and i2ca=), or of \"discover\": the listed devices of the\n"
             "                    type of -B (or with a device of the type of -B2 at -I2CA)\n"
             "  --jobs N          devices at a time, 1 to %3 (default %4)\n"
             "  --check           with --fleet: print the plan, write nothing\n"
             "  --canary N        the first N devices alone; the rest start only when each of\n"
             "                    them ended upgraded or current, else the run stops there\n"
             "  --waves LIST      batches, each a number or a percentage of the fleet, counted\n"
             "                    from the start (e.g. 1,10%,100%); each starts when the one\n"
             "                    before has ended\n"
             "  --max-failures N|P%  once N devices (or P% of the fleet) failed or are\n"
             "                    unconfirmed, no further device starts (\"not-started\")\n"
             "  --retry FILE      a fleet over the devices an earlier run's --json output or\n"
             "                    JSON report lists as failed, unconfirmed, cancelled or not\n"
             "                    started (with their files, unless -B, -W or -B2 are given)\n"
             "  --report FILE     also write the summary to FILE: .csv or .json\n"
             "  --verbose         in a pipe or a log, every line of every device (otherwise one\n"
             "                    line per device at its end)\n"
             "\n"
             "Upgrade safety (batch and fleet; a batch run flashes a current device and accepts\n"
             "a downgrade within the major version, a fleet run does neither, unless the\n"
             "configuration files or these options say otherwise):\n"
             "  --skip-current    leave a device that already runs the file's version alone\n"
             "  --force           flash a device that already runs the file's version again\n"
             "  --no-downgrade    refuse a file older than what the device runs\n"
             "  --allow-downgrade flash a file older than what the device runs\n"
             "\n"
             "Runs for scripts (no window):\n"
             "  --check           with -IP and files: read the device and compare, write nothing;\n"
             "                    without -IP: print the identification of the files\n"
             "  --verify          with -IP and -B and/or -B2 with -I2CA: does the device run\n"
             "                    the files' type and version? (not with -W)\n"
             "  --history         list the past runs\n"
             "  --since DATE      with --history: only the runs from that date on\n"
             "  --device TEXT     with --history: only the runs of the device with that\n"
             "                    address, MAC or name\n"
             "  --result WORD     with --history: only the runs that ended so (e.g. failed)\n"
             "  --csv             with --history: print CSV\n"
             "  --json            print one JSON object per line (batch, --check, --verify,\n"
             "                    --history); with --scan or --scan-i2c: print a JSON array\n"
             "\n"
             "Signed releases (batch, --check, fleet and the window):\n"
             "  --require-signature  flash only files listed in a release manifest whose\n"
             "                    signature verifies with a trusted key (else exit 5)\n"
             "  --manifest FILE   the release manifest (default: release.json beside each file)\n"
             "  --trusted-keys DIR  the folder of the trusted minisign public keys (*.pub)\n"
             "                    instead of /etc/orvane-upgrader/trusted-keys and\n"
             "                    ~/.config/orvane-upgrader/trusted-keys\n"
             "  --make-manifest DIR  write DIR/release.json from the files in DIR, for the\n"
             "                    vendor to sign with minisign (see the manual page)\n"
             "\n"
             "Other options:\n"
             "  -DebugMsg         also show every error entry in a message box\n"
             "  -NoLogFile        write no general entries to a log file\n"
             "  --scan            list the Orvane devices on the local networks, no window\n"
             "  --scan-i2c ADDRESS  list the I2C devices behind the network device at ADDRESS\n"
             "  --targets FILE    with --scan: ask each address, range or CIDR block of FILE\n"
             "                    directly (reaches routed networks)\n"
             "  --help, -h, -?    print this text\n"
             "  --version         print the program's version\n"
             "Options are case-sensitive.\n"
             "\n"
             "Exit codes:\n"
             "  0  done, or nothing to do\n"
             "  1  the upgrade failed, or the device was busy (another upgrader process)\n"
             "  2  the command line was refused, or there is no display for the window\n"
             "  3  the device could not be reached (a fleet: also a probe that hit a limit)\n"
             "  4  the device and the file are not compatible\n"
             "  5  a file was refused (also by --require-signature)\n"
             "  6  activated but the new version was not confirmed (--verify: mismatch)\n"
             "  130  the run was stopped (Ctrl-C, SIGTERM or SIGHUP) before every device was done\n"
             "  A fleet run exits with the code of its worst device (6, 1, 130, 3, 4, 5, 2).\n"
             "\n"
             "A refused command line is explained in one line on standard error; so is an\n"
             "unknown option, which refuses every run but the window's.\n"
             "Defaults: /etc/orvane-upgrader/config, then ~/.config/orvane-upgrader/config\n"
             "(keys jobs, restart-timeout, skip-current, no-downgrade, require-signature,\n"
             "trusted-keys; see the manual page).\n"
             "Problems are written to ~/Orvane_Data/Error_Orvane - Firmware upgrader.log.\n")
      .arg(orvane::proto::kI2cAddressMin)
      .arg(orvane::proto::kI2cAddressMax)
      .arg(kFleetJobsMax)
      .arg(kFleetJobsDefault);
}
