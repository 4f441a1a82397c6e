#pragma once

#include "runs/Configuration.h"
#include "runs/RunSettings.h"
#include "runs/ExitCodes.h"
#include "runs/GlobalSelection.h"
#include "cli/ScriptOptions.h"

#include <QList>
#include <QString>
#include <QStringList>

// The upgrader's command line: the arguments read into the global selection and the
// options for scripts, the consistency rules between them, and the usage text.

// One error entry the command line produces, with the line number it is logged under
// (source "RoVivazava", function "wWinMain").
struct CommandLineMessage {
  int line = 0;
  QString text;
  // The line for standard error when this entry refuses the command line, starting with
  // "orvane-upgrader: "; empty for entries that are not refusals.
  QString terminal;
};

enum class CommandLineResult {
  Interactive,  // no batch request: the windows open for the operator
  Batch,        // a consistent batch request: one upgrade runs without questions
  Refused,      // a bad value, inconsistent options or a mistyped option: the program ends
  Check,        // --check with -IP and files: read the device and compare, write nothing
  FileCheck,    // --check with files and no -IP: print the files' identification blocks
  Verify,       // --verify with -IP and -B and/or -B2 with -I2CA: does the device run them?
  History,      // --history (with --since and --json only): the past runs
  Fleet,        // --fleet TARGETS: many devices, in parallel (with --check: the plan only)
  MakeManifest, // --make-manifest DIR: write DIR/release.json for a vendor to sign
};

struct CommandLineOutcome {
  GlobalSelection selection;
  ScriptOptions script;
  int errorOutputs = 1;    // LogToFile; "-DebugMsg" adds the message box
  int generalOutputs = 0;  // "-NoLogFile" removes LogToFile
  QList<CommandLineMessage> messages;  // error entries, in the order they were found
  // Lines for standard error about arguments that were ignored (unknown ones), in order.
  QStringList warnings;
  CommandLineResult result = CommandLineResult::Interactive;
};

// What every line the program writes to standard error about its command line starts with.
inline constexpr char kProgramPrefix[] = "orvane-upgrader: ";

// Line number of the "-IP" refusal in the error log; operators' scripts look for it.
inline constexpr int kInvalidIpLogLine = 107;
// Exit code of a command line that was refused.
inline constexpr int kExitRefusedCommandLine = kExitRefused;

// Reads the arguments (without the program name) into a selection and script options,
// starting from the initial values. A relative file value is looked for in
// `executableDir` first, then in `currentDir`; an absolute one is used as it is. Nothing
// is logged or printed here: the caller writes `messages` and `warnings`. `defaults` (from
// the configuration files) stand where the command line says nothing.
CommandLineOutcome parseCommandLine(const QStringList& arguments, const QString& executableDir,
                                    const QString& currentDir, const RunDefaults& defaults = {});

// The settings of a run for scripts: the command line's values over `files` (the
// configuration files' settings), each option given named as its value's origin.
RunSettings runSettingsOf(const CommandLineOutcome& outcome, RunSettings files);

// The known option closest to a mistyped one ("--no-downgrad": "--no-downgrade"), or an
// empty text when none is close.
QString closestOption(const QString& argument);
// The reason an unknown argument refuses a run: "unknown option --no-downgrad; did you mean
// --no-downgrade?", or for a word that is no option "unexpected argument ...".
QString unknownArgumentText(const QString& argument);
// The refusal of arguments that do not go with --scan / --scan-i2c (an unknown option, an
// option of another mode), as the line for standard error; empty when they all fit.
QString scanArgumentsRefusal(const QStringList& arguments);

// The lines for standard error, in the order they are printed: the warnings, then the
// reasons of the refusal.
QStringList terminalLines(const CommandLineOutcome& outcome);

// The usage text printed by "--help", "-h" and "-?", written from the option table
// (cli/OptionTable.h).
QString usageText();
