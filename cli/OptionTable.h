#pragma once

#include <QString>
#include <QStringList>

#include <span>

// The upgrader's options, each declared once: its names, the form of its value, the
// modes of the command line that take it, its lines in --help and the configuration key
// that sets its default. The parser reads the arguments through this table, --help is
// written from it, the build writes the bash completion from it (packaging/), and the
// manual page is held to it by a unit test.

// What a command line asks for. A run takes only the options of its mode; another option
// refuses it.
enum class Mode : unsigned {
  Window = 1u << 0,        // no run for scripts: the window opens
  Batch = 1u << 1,         // -IP with files: one upgrade without questions
  Check = 1u << 2,         // --check: read and compare, write nothing
  Verify = 1u << 3,        // --verify: does the device run the files?
  Fleet = 1u << 4,         // --fleet or --retry: many devices
  History = 1u << 5,       // --history: the past runs
  Scan = 1u << 6,          // --scan or --scan-i2c: the listings, read before the parser
  MakeManifest = 1u << 7,  // --make-manifest: a release's manifest
};

class Modes {
 public:
  constexpr Modes() = default;
  constexpr Modes(Mode mode) : bits_(unsigned(mode)) {}  // NOLINT: a mode is a set of one
  constexpr Modes operator|(Modes other) const { return Modes(bits_ | other.bits_, 0); }
  constexpr bool has(Mode mode) const { return (bits_ & unsigned(mode)) != 0; }
  constexpr bool operator==(const Modes&) const = default;

 private:
  constexpr Modes(unsigned bits, int) : bits_(bits) {}
  unsigned bits_ = 0;
};
constexpr Modes operator|(Mode a, Mode b) { return Modes(a) | Modes(b); }

// Every mode at once (the options that go with any run).
inline constexpr Modes kEveryMode = Mode::Window | Mode::Batch | Mode::Check | Mode::Verify | Mode::Fleet |
                                    Mode::History | Mode::Scan | Mode::MakeManifest;

enum class OptionId {
  Ip, Bin, Web, Bi2, I2cAddress, RestartTimeout,
  Fleet, Jobs, ProbeJobs, Canary, Waves, MaxFailures, Retry, Report, Verbose,
  SkipCurrent, Force, NoDowngrade, AllowDowngrade,
  Check, Verify, History, Since, Device, Result, Csv, Json, MqttBroker, NoPublish,
  RequireSignature, Manifest, TrustedKeys, MakeManifest, Product, Channel, Notes, Expires,
  DebugMsg, NoLogFile, Scan, ScanI2c, Targets, MetricsFile, Site, ShowConfig, Help, Version,  // Version stays the last
};

// The groups of --help, in their order.
enum class HelpSection { Batch, Fleet, Safety, Scripts, Releases, Other };

// What the bash completion offers for an option's value.
struct ValueCompletion {
  enum Kind {
    Nothing,      // a value to type (an address, a date, a number)
    Files,        // any file; `text`: words offered beside them
    FilesEnding,  // directories and the files whose name ends in "." + `text`
    Directories,  // directories only
    Words,        // the words of `text`
    Numbers,      // the whole numbers `from` to `to`
  };
  Kind kind = Nothing;
  const char* text = nullptr;
  int from = 0, to = 0;
};

struct OptionSpec {
  OptionId id;
  const char* name;
  const char* aliases;  // other names, separated by blanks ("-h -?"), or nullptr
  const char* value;    // the value's placeholder in --help ("FILE"), or nullptr for a flag
  Modes modes;          // the modes that take it
  HelpSection section;
  // Its lines in --help ('\n' between lines); "{name}" stands for a limit (see helpRows).
  const char* help;
  // Lines printed after its own, at the margin of the options ('\n' between lines).
  const char* note = nullptr;
  const char* configKey = nullptr;  // the configuration files' key that sets its default
  ValueCompletion completion = {};

  bool takesValue() const { return value != nullptr; }
  // The name, then the aliases.
  QStringList names() const;
};

// The options in the order --help shows them.
std::span<const OptionSpec> optionTable();
const OptionSpec& optionSpec(OptionId id);
// The option one of whose names is exactly `name` (case-sensitive), or nullptr.
const OptionSpec* findOption(const QString& name);
// Every name of every option, in the table's order.
QStringList allOptionNames();

// The heading of a group of --help (one or more lines, without the final newline).
QString helpSectionHeading(HelpSection section);
// The option's lines in --help: "  -B FILE           .bin firmware ...", then its note;
// each line ends with a newline.
QString helpRows(const OptionSpec& option);

// The bash completion script of orvane-upgrader: the option names and what each value
// completes to, from the table.
QString bashCompletionScript();
