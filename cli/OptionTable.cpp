/*
 * Keeps every command-line option in one constant table and derives both the --help text and a
 * bash completion script from it, so lookups, help and the shell read names, values and limits
 * from the same rows. Each row gives an option's id, name, blank-separated aliases, value
 * placeholder, the modes it belongs to, its help section and help text, plus an optional note,
 * configuration key and value completion. A compile-time check makes each id appear exactly once,
 * which optionSpec relies on. usageText walks the rows in order, starting a heading wherever the
 * section changes; bashCompletionScript groups value-taking options with equal completions into
 * one case arm.
 */
#include "cli/OptionTable.h"

#include "cli/CommandLine.h"
#include "cli/ScriptOptions.h"
#include "engine/IpPacket.h"
#include "runs/FleetJobs.h"

#include <algorithm>
#include <iterator>

namespace {

using M = Mode;
using S = HelpSection;
using C = ValueCompletion;

// The modes of an upgrade: an option that sets how devices are flashed.
constexpr Modes kUpgrade = M::Batch | M::Fleet;
// Where a release's trust applies: every run that loads a file, and the window.
constexpr Modes kReleaseRuns = M::Window | M::Batch | M::Check | M::Verify | M::Fleet | M::History;

// The words --result completes to: the results of an upgrade's history line.
constexpr char kResultWords[] =
    "upgraded current failed unreachable incompatible file-refused unconfirmed cancelled busy not-started skipped "
    "activating";

// Row order is the order shown by --help. A section's rows must stay together, because usageText
// prints a heading each time a row's section differs from the row before it. Help texts break
// lines with "\n" and may name limits such as {jobs-max}, which withLimits fills in. A row with a
// configuration key adds that key to the list at the end of --help.
constexpr OptionSpec kOptions[] = {
    {OptionId::Ip, "-IP", nullptr, "ADDRESS", M::Batch | M::Check | M::Verify, S::Batch,
     "IPv4 address of the network device, dotted decimal"},
    {OptionId::Bin, "-B", nullptr, "FILE", M::Batch | M::Check | M::Verify | M::Fleet, S::Batch,
     ".bin firmware file of the network device", nullptr, nullptr, {C::FilesEnding, "bin"}},
    {OptionId::Web, "-W", nullptr, "FILE", M::Batch | M::Check | M::Fleet, S::Batch,
     ".web content file of the network device", nullptr, nullptr, {C::FilesEnding, "web"}},
    {OptionId::Bi2, "-B2", nullptr, "FILE", M::Batch | M::Check | M::Verify | M::Fleet, S::Batch,
     ".bi2 firmware file of the I2C device behind it (needs -I2CA)", nullptr, nullptr, {C::FilesEnding, "bi2"}},
    // Alone it also lets the window open, as it always did (the parser's rule, not a mode:
    // the window shows an I2C address only with a device).
    {OptionId::I2cAddress, "-I2CA", nullptr, "ADDRESS", M::Batch | M::Check | M::Verify | M::Fleet, S::Batch,
     "decimal I2C address of that device, {i2c-min} to {i2c-max} (needs -B2)",
     "-IP needs at least one of -B, -B2, -W, and they need -IP.\n"
     "A relative FILE is looked for in the directory of the executable, then in the\n"
     "current directory.",
     nullptr,
     {C::Numbers, nullptr, orvane::proto::kI2cAddressMin, orvane::proto::kI2cAddressMax}},
    {OptionId::RestartTimeout, "--restart-timeout", nullptr, "SECONDS", kUpgrade, S::Batch,
     "how long the flashed device has to answer again,\n"
     "{timeout-min} to {timeout-max} (default {timeout-default}), counted from the start of the\n"
     "flashing wait (15 s) that follows the activation; never\n"
     "shorter than that wait: at or below 15 the device is asked\n"
     "once, when the wait ends",
     nullptr, "restart-timeout"},

    {OptionId::Fleet, "--fleet", nullptr, "TARGETS", M::Fleet, S::Fleet,
     "upgrade the devices of the targets file TARGETS (one address,\n"
     "range or CIDR block a line, each with optional bin=, web=,\n"
     "bi2= and i2ca=), or of \"discover\": the listed devices of the\n"
     "type of -B (or with a device of the type of -B2 at -I2CA)",
     nullptr, nullptr, {C::Files, "discover"}},
    {OptionId::Jobs, "--jobs", nullptr, "N", M::Fleet, S::Fleet, "devices at a time, 1 to {jobs-max} (default {jobs-default})",
     nullptr, "jobs", {C::Numbers, nullptr, 1, kFleetJobsMax}},
    {OptionId::ProbeJobs, "--probe-jobs", nullptr, "N", M::Fleet, S::Fleet,
     "I2C buses scanned at a time to find the devices of\n"
     "--fleet discover with -B2, 1 to {jobs-max} (default {jobs-default})",
     nullptr, "probe-jobs", {C::Numbers, nullptr, 1, kFleetJobsMax}},
    {OptionId::Canary, "--canary", nullptr, "N", M::Fleet, S::Fleet,
     "the first N devices alone; the rest start only when each of\n"
     "them ended upgraded or current, else the run stops there"},
    {OptionId::Waves, "--waves", nullptr, "LIST", M::Fleet, S::Fleet,
     "batches, each a number or a percentage of the fleet, counted\n"
     "from the start (e.g. 1,10%,100%); each starts when the one\n"
     "before has ended"},
    {OptionId::MaxFailures, "--max-failures", nullptr, "N|P%", M::Fleet, S::Fleet,
     "once N devices (or P% of the fleet) failed or are\n"
     "unconfirmed, no further device starts (\"not-started\")"},
    {OptionId::Retry, "--retry", nullptr, "FILE", M::Fleet, S::Fleet,
     "a fleet over the devices an earlier run's --json output or\n"
     "JSON report lists as failed, unconfirmed, cancelled or not\n"
     "started (with their files, unless -B, -W or -B2 are given)",
     nullptr, nullptr, {C::Files}},
    {OptionId::Report, "--report", nullptr, "FILE", M::Fleet, S::Fleet,
     "also write the summary to FILE: .csv or .json", nullptr, nullptr, {C::Files}},
    {OptionId::Verbose, "--verbose", nullptr, nullptr, M::Fleet, S::Fleet,
     "in a pipe or a log, every line of every device (otherwise one\n"
     "line per device at its end); first, which file or option set\n"
     "each setting of the run that is not built in",
     "With --fleet, --check prints the plan and writes nothing."},

    {OptionId::SkipCurrent, "--skip-current", nullptr, nullptr, kUpgrade, S::Safety,
     "leave a device that already runs the file's version alone", nullptr, "skip-current"},
    {OptionId::Force, "--force", nullptr, nullptr, kUpgrade, S::Safety,
     "flash a device that already runs the file's version again"},
    {OptionId::NoDowngrade, "--no-downgrade", nullptr, nullptr, kUpgrade, S::Safety,
     "refuse a file older than what the device runs", nullptr, "no-downgrade"},
    {OptionId::AllowDowngrade, "--allow-downgrade", nullptr, nullptr, kUpgrade, S::Safety,
     "flash a file older than what the device runs"},

    {OptionId::Check, "--check", nullptr, nullptr, M::Check | M::Fleet, S::Scripts,
     "with -IP and files: read the device and compare, write nothing;\n"
     "without -IP: print the identification of the files"},
    {OptionId::Verify, "--verify", nullptr, nullptr, M::Verify, S::Scripts,
     "with -IP and -B and/or -B2 with -I2CA: does the device run\n"
     "the files' type and version? (not with -W)"},
    {OptionId::History, "--history", nullptr, nullptr, M::History, S::Scripts, "list the past runs"},
    {OptionId::Since, "--since", nullptr, "DATE", M::History, S::Scripts,
     "with --history: only the runs from that date on"},
    {OptionId::Device, "--device", nullptr, "TEXT", M::History, S::Scripts,
     "with --history: only the runs of the device with that\n"
     "address, MAC or name"},
    {OptionId::Result, "--result", nullptr, "WORD", M::History, S::Scripts,
     "with --history: only the runs that ended so (e.g. failed)", nullptr, nullptr, {C::Words, kResultWords}},
    {OptionId::Csv, "--csv", nullptr, nullptr, M::History, S::Scripts, "with --history: print CSV"},
    {OptionId::Json, "--json", nullptr, nullptr, M::Batch | M::Check | M::Verify | M::Fleet | M::History | M::Scan,
     S::Scripts,
     "print one JSON object per line (batch, --check, --verify,\n"
     "--history); with --scan or --scan-i2c: print a JSON array"},
    {OptionId::MetricsFile, "--metrics-file", nullptr, "FILE", M::Batch | M::Check | M::Verify | M::Fleet | M::Scan,
     S::Scripts,
     "write the site's devices and the run's outcome to\n"
     "FILE for Prometheus after the run or the listing\n"
     "(node_exporter's textfile collector; see the manual page)",
     nullptr, "metrics-file", {C::Files}},
    {OptionId::Site, "--site", nullptr, "NAME", M::Batch | M::Check | M::Verify | M::Fleet | M::Scan, S::Scripts,
     "the site's name in the metrics file and the MQTT reports\n"
     "(default: the configuration's site, else the host's name)",
     nullptr, "site"},
    {OptionId::MqttBroker, "--mqtt-broker", nullptr, "HOST[:PORT]", kUpgrade | M::Scan, S::Scripts,
     "publish each device's result and the run's summary (a\n"
     "listing: the site's inventory) to this MQTT broker (port\n"
     "1883 by default; the mqtt-* keys of the configuration say\n"
     "the rest); what it does not take waits in the spool for the\n"
     "next run",
     nullptr, "mqtt-broker"},
    {OptionId::NoPublish, "--no-publish", nullptr, nullptr, kUpgrade | M::Scan, S::Scripts,
     "publish nothing to the MQTT broker in this run"},

    {OptionId::RequireSignature, "--require-signature", nullptr, nullptr, kReleaseRuns | M::MakeManifest, S::Releases,
     "flash only files listed in a release manifest whose\n"
     "signature verifies with a trusted key (else exit 5)",
     nullptr, "require-signature"},
    {OptionId::Manifest, "--manifest", nullptr, "FILE", kReleaseRuns, S::Releases,
     "the release manifest (default: release.json beside each file)", nullptr, nullptr, {C::FilesEnding, "json"}},
    {OptionId::TrustedKeys, "--trusted-keys", nullptr, "DIR", kReleaseRuns | M::MakeManifest, S::Releases,
     "the folder of the trusted minisign public keys (*.pub)\n"
     "instead of /etc/orvane-upgrader/trusted-keys and\n"
     "~/.config/orvane-upgrader/trusted-keys",
     nullptr, "trusted-keys", {C::Directories}},
    {OptionId::MakeManifest, "--make-manifest", nullptr, "DIR", M::MakeManifest, S::Releases,
     "write DIR/release.json from the files in DIR, for the\n"
     "vendor to sign with minisign (see the manual page)",
     nullptr, nullptr, {C::Directories}},
    {OptionId::Product, "--product", nullptr, "NAME", M::MakeManifest, S::Releases,
     "with --make-manifest: the product the release is for\n"
     "(required: the rollback guard counts per product)"},
    {OptionId::Channel, "--channel", nullptr, "NAME", M::MakeManifest, S::Releases,
     "with --make-manifest: the release's channel, e.g. stable\n"
     "(required: each channel counts its own sequence)"},
    {OptionId::Notes, "--notes", nullptr, "TEXT", M::MakeManifest, S::Releases,
     "with --make-manifest: the release notes (default: those\n"
     "of the earlier manifest in DIR, else none)"},
    {OptionId::Expires, "--expires", nullptr, "DATE", M::MakeManifest, S::Releases,
     "with --make-manifest: when the manifest expires, UTC\n"
     "(2027-12-01 or 2027-12-01T10:00:00Z; default: in 365 days)"},

    {OptionId::DebugMsg, "-DebugMsg", nullptr, nullptr, kEveryMode, S::Other,
     "also show every error entry in a message box"},
    {OptionId::NoLogFile, "-NoLogFile", nullptr, nullptr, kEveryMode, S::Other,
     "write no general entries to a log file"},
    {OptionId::Scan, "--scan", nullptr, nullptr, M::Scan, S::Other,
     "list the Orvane devices on the local networks, no window"},
    {OptionId::ScanI2c, "--scan-i2c", nullptr, "ADDRESS", M::Scan, S::Other,
     "list the I2C devices behind the network device at ADDRESS"},
    {OptionId::Targets, "--targets", nullptr, "FILE", M::Scan, S::Other,
     "with --scan: ask each address, range or CIDR block of FILE\n"
     "directly (reaches routed networks)",
     nullptr, nullptr, {C::Files}},
    {OptionId::ShowConfig, "--show-config", nullptr, nullptr,
     M::Window | M::Batch | M::Check | M::Verify | M::Fleet | M::History | M::MakeManifest, S::Other,
     "print the settings the run would have, the file or option each\n"
     "came from and the site's policy, then end"},
    {OptionId::Help, "--help", "-h -?", nullptr, kEveryMode, S::Other, "print this text"},
    {OptionId::Version, "--version", nullptr, nullptr, kEveryMode, S::Other, "print the program's version"},
};

// Every option id has exactly one row.
constexpr bool everyOptionOnce() {
  // Walks every value from 0 to OptionId::Version, so the check presumes the ids run from 0
  // without gaps and that Version is the last. An id with no row, or with two rows, returns false.
  for (int id = 0; id <= int(OptionId::Version); ++id) {
    int rows = 0;
    for (const OptionSpec& option : kOptions) rows += int(option.id) == id ? 1 : 0;
    if (rows != 1) return false;
  }
  return true;
}
// Evaluated at compile time, so a missing or doubled row stops the build and optionSpec always
// finds its row.
static_assert(everyOptionOnce(), "an option id without its row, or with two");

// Where the text of an option's lines starts in --help.
constexpr qsizetype kHelpTextColumn = 20;

// A null pointer in a row (no note, aliases or completion words) becomes an empty text; any other
// text is read as UTF-8.
QString textOrEmpty(const char* text) { return text == nullptr ? QString() : QString::fromUtf8(text); }

// The limits named in the help texts.
QString withLimits(QString text) {
  // Each placeholder maps to its number. {timeout-default} is read from a default-constructed
  // ScriptOptions, so the help shows whatever default the options start with.
  const std::pair<const char*, int> limits[] = {
      {"{i2c-min}", orvane::proto::kI2cAddressMin}, {"{i2c-max}", orvane::proto::kI2cAddressMax},
      {"{jobs-max}", kFleetJobsMax},                 {"{jobs-default}", kFleetJobsDefault},
      {"{timeout-min}", kRestartTimeoutMin},         {"{timeout-max}", kRestartTimeoutMax},
      {"{timeout-default}", ScriptOptions{}.restartTimeoutS},
  };
  // Replaces every occurrence of each placeholder; a placeholder that is not in this list stays in
  // the text unchanged.
  for (const auto& [name, value] : limits) text.replace(QLatin1String(name), QString::number(value));
  return text;
}

}  // namespace

// The name comes first, then the aliases split at blanks, so the --help row reads "--help, -h,
// -?".
QStringList OptionSpec::names() const {
  QStringList all{QLatin1String(name)};
  if (aliases != nullptr) all += QString::fromLatin1(aliases).split(u' ', Qt::SkipEmptyParts);
  return all;
}

// A view over the static array, valid for the whole life of the program.
std::span<const OptionSpec> optionTable() { return kOptions; }

// A linear search whose result is dereferenced without a test, relying on the static_assert's
// guarantee of one row per id.
const OptionSpec& optionSpec(OptionId id) {
  const auto* found = std::find_if(std::begin(kOptions), std::end(kOptions),
                                   [id](const OptionSpec& option) { return option.id == id; });
  return *found;  // every id has its row (everyOptionOnce)
}

// Compares exactly and case-sensitively against every name and alias, so "-?" finds the --help
// row. An unknown name gives nullptr.
const OptionSpec* findOption(const QString& name) {
  for (const OptionSpec& option : kOptions) {
    if (option.names().contains(name)) return &option;
  }
  return nullptr;
}

// Returns every name in table order, each name followed by its aliases; this is the word list the
// completion script offers.
QStringList allOptionNames() {
  QStringList names;
  for (const OptionSpec& option : kOptions) names += option.names();
  return names;
}

QString helpSectionHeading(HelpSection section) {
  switch (section) {
    case HelpSection::Batch: return QStringLiteral("Batch mode (one upgrade without any question, then the program ends):");
    case HelpSection::Fleet: return QStringLiteral("Fleet mode (many devices, in parallel, one summary at the end):");
    case HelpSection::Safety:
      return QStringLiteral(
          "Upgrade safety (batch and fleet; a batch run flashes a current device and accepts\n"
          "a downgrade within the major version, a fleet run does neither, unless the\n"
          "configuration files or these options say otherwise):");
    case HelpSection::Scripts: return QStringLiteral("Runs for scripts (no window):");
    case HelpSection::Releases: return QStringLiteral("Signed releases (batch, --check, fleet and the window):");
    case HelpSection::Other: return QStringLiteral("Other options:");
  }
  // Reached only for a value outside the sections listed above.
  return QString();
}

QString helpRows(const OptionSpec& option) {
  QString label = option.names().join(QStringLiteral(", "));
  // Builds the label: "-IP ADDRESS" is 11 characters.
  if (option.takesValue()) label += u' ' + QLatin1String(option.value);
  // The text starts at its column, or two blanks after a label too long for it.
  const qsizetype labelWidth = kHelpTextColumn - 2;
  // A label shorter than 18 characters is padded to 18, so with the two leading blanks its text
  // starts at column 20. "--restart-timeout SECONDS" is 25 characters, so its text follows two
  // blanks after the label, and only its later lines line up at column 20.
  label = label.size() < labelWidth ? label.leftJustified(labelWidth) : label + QStringLiteral("  ");
  QString rows;
  const QStringList text = textOrEmpty(option.help).split(u'\n');
  // The first help line shares the label's row; each later line is indented by kHelpTextColumn
  // blanks.
  for (qsizetype i = 0; i < text.size(); ++i)
    rows += (i == 0 ? QStringLiteral("  ") + label : QString(kHelpTextColumn, u' ')) + text[i] + u'\n';
  // The note follows the help lines, indented two blanks like a label, and is not aligned to the
  // text column; an example is the -I2CA note about -IP and relative files.
  if (option.note != nullptr) {
    for (const QString& line : textOrEmpty(option.note).split(u'\n')) rows += QStringLiteral("  ") + line + u'\n';
  }
  // Limits are filled in last, so both the help lines and the note may name them.
  return withLimits(rows);
}

namespace {

// `words` with `separator` after each but the last, and `last` after the last, broken
// into lines of at most `width` characters: the first starts with `first`, the others
// with `indent`.
QString wrapped(const QString& first, const QStringList& words, const QString& separator, const QString& last,
                const QString& indent, qsizetype width) {
  // The first word always joins `first`, even when it alone is wider than `width`, because a line
  // without a word never breaks. At width 80, a 75-character line and the word "jobs," give 75 + 1
  // + 5 = 81, so the word starts a new line that begins with `indent`.
  QString text, line = first;
  bool lineHasWord = false;
  for (qsizetype i = 0; i < words.size(); ++i) {
    const QString word = words[i] + (i + 1 < words.size() ? separator : last);
    if (lineHasWord && line.size() + 1 + word.size() > width) {
      text += line + u'\n';
      line = indent;
    } else if (lineHasWord) {
      line += u' ';
    }
    line += word;
    lineHasWord = true;
  }
  // The last line always ends with a newline; with no words at all it is `first` alone.
  return text + line + u'\n';
}

}  // namespace

// Builds the help text: a fixed introduction, then each row under its section heading, then the
// exit codes, the configuration files, the wrapped list of configuration keys and the log file.
QString usageText() {
  QString text = QStringLiteral(
      "Usage: orvane-upgrader [options]\n"
      "\n"
      "Without options the upgrader opens its window for the operator.\n");
  bool first = true;
  HelpSection section = HelpSection::Batch;
  QStringList configKeys;
  for (const OptionSpec& option : kOptions) {
    // The first row always gets a heading, and later rows only when their section changes, so the
    // starting value of `section` does not matter.
    if (first || option.section != section) text += u'\n' + helpSectionHeading(option.section) + u'\n';
    first = false;
    section = option.section;
    text += helpRows(option);
    // Keys are collected in table order, one for each row that has a key.
    if (option.configKey != nullptr) configKeys << QLatin1String(option.configKey);
  }
  text += QStringLiteral(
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
      "Defaults: /etc/orvane-upgrader/config, then ~/.config/orvane-upgrader/config\n");
  // Wraps the key list at 80 characters with unindented continuation lines. The list opens with
  // "(keys " and ends with the reference to the manual page.
  text += wrapped(QStringLiteral("(keys "), configKeys, QStringLiteral(","), QStringLiteral("; see the manual page)."),
                  QString(), 80);
  text += QStringLiteral("Problems are written to ~/Orvane_Data/Error_Orvane - Firmware upgrader.log.\n");
  return text;
}

namespace {

// The "case" arm of the completion for the options whose values complete alike.
QString completionArm(const QStringList& options, const ValueCompletion& c) {
  // Joins all names and aliases of the options that share this completion with "|", so the arm
  // matches when the word before the cursor is any one of them.
  const QString pattern = QStringLiteral("    ") + options.join(u'|') + QStringLiteral(")\n");
  const QString text = textOrEmpty(c.text);
  QString body;
  switch (c.kind) {
    // A value with nothing to complete returns with no reply, before the function reaches the
    // option names, so the shell does not offer option names where a value belongs.
    case ValueCompletion::Nothing: return pattern + QStringLiteral("      return ;;\n");
    // Hands the extension to the helper function, which offers directories and the files whose
    // extension is exactly that one.
    case ValueCompletion::FilesEnding: body = QStringLiteral("      _orvane_upgrader_files %1\n").arg(text); break;
    case ValueCompletion::Directories:
      body = QStringLiteral(
          "      local IFS=$'\\n'\n"
          "      compopt -o dirnames 2>/dev/null\n"
          "      # shellcheck disable=SC2207\n"
          "      COMPREPLY=($(compgen -d -- \"$cur\"))\n");
      break;
    case ValueCompletion::Files:
      body = QStringLiteral(
          "      local IFS=$'\\n'\n"
          "      compopt -o filenames 2>/dev/null\n"
          "      # shellcheck disable=SC2207\n"
          "      COMPREPLY=($(compgen -f -- \"$cur\"))\n");
      // Extra words offered beside file names, such as "discover" for --fleet.
      if (!text.isEmpty())
        body += QStringLiteral(
                    "      # shellcheck disable=SC2207\n"
                    "      COMPREPLY+=($(compgen -W \"%1\" -- \"$cur\"))\n")
                    .arg(text);
      break;
    case ValueCompletion::Words:
      body = QStringLiteral(
                 "      # shellcheck disable=SC2207\n"
                 "      COMPREPLY=($(compgen -W \"%1\" -- \"$cur\"))\n")
                 .arg(text);
      break;
    case ValueCompletion::Numbers:
      // Offers every integer from `from` to `to` through seq; for --jobs that is 1 up to the jobs
      // maximum.
      body = QStringLiteral(
                 "      # shellcheck disable=SC2207\n"
                 "      COMPREPLY=($(compgen -W \"$(seq %1 %2)\" -- \"$cur\"))\n")
                 .arg(c.from)
                 .arg(c.to);
      break;
  }
  return pattern + body + QStringLiteral("      return ;;\n");
}

// Texts are compared by content, so a null text and an empty text count as the same completion.
bool sameCompletion(const ValueCompletion& a, const ValueCompletion& b) {
  return a.kind == b.kind && textOrEmpty(a.text) == textOrEmpty(b.text) && a.from == b.from && a.to == b.to;
}

}  // namespace

// Writes a bash function that completes the value after an option that takes one, and otherwise
// offers the option names that match the current word.
QString bashCompletionScript() {
  QString arms;
  QList<const OptionSpec*> done;
  for (const OptionSpec& option : kOptions) {
    // Options without a value get no arm. An option already placed in an earlier arm is skipped,
    // recognised by its address in `done`.
    if (!option.takesValue() || done.contains(&option)) continue;
    QStringList alike;
    for (const OptionSpec& other : kOptions) {
      // Gathers every value-taking option with the same completion, the current one included, so
      // each distinct completion yields exactly one arm.
      if (other.takesValue() && sameCompletion(other.completion, option.completion)) {
        alike += other.names();
        done << &other;
      }
    }
    arms += completionArm(alike, option.completion);
  }
  // The option list is wrapped at 88 characters, with a four-blank indent inside its double-quoted
  // string. A matching case arm returns; a word that matches no arm falls through to offering the
  // option names.
  return QStringLiteral(
             "# bash completion for orvane-upgrader\n"
             "# Written by the build from the upgrader's option table (cli/OptionTable.cpp).\n"
             "\n"
             "_orvane_upgrader() {\n"
             "  local cur prev\n"
             "  cur=${COMP_WORDS[COMP_CWORD]}\n"
             "  prev=${COMP_WORDS[COMP_CWORD-1]}\n") +
         wrapped(QStringLiteral("  local options=\""), allOptionNames(), QString(), QStringLiteral("\""),
                 QStringLiteral("    "), 88) +
         QStringLiteral(
             "\n"
             "  case $prev in\n") +
         arms +
         QStringLiteral(
             "  esac\n"
             "  # shellcheck disable=SC2207\n"
             "  COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
             "}\n"
             "\n"
             "# Directories and files whose extension is exactly .$1 (the upgrader's extensions are\n"
             "# case-sensitive).\n"
             "_orvane_upgrader_files() {\n"
             "  local IFS=$'\\n'\n"
             "  compopt -o filenames 2>/dev/null\n"
             "  # shellcheck disable=SC2207\n"
             "  COMPREPLY=($(compgen -d -- \"$cur\") $(compgen -f -X \"!*.$1\" -- \"$cur\"))\n"
             "}\n"
             "\n"
             "complete -F _orvane_upgrader orvane-upgrader\n");
}
