#include "app/RoVivazava.h"

#include "cli/BatchRun.h"
#include "cli/CheckRun.h"
#include "cli/FleetRun.h"
#include "cli/HeadlessScan.h"
#include "cli/HistoryCommand.h"
#include "cli/OptionTable.h"
#include "cli/ReleaseCommands.h"
#include "runs/RunReport.h"
#include "window/AppWindows.h"
#include "window/Mainform.h"
#include "common/FileNames.h"
#include "common/Globalfunctions.h"
#include "common/UiHooks.h"
#include "common/Utilsfunctions.h"
#include "common/Version.h"
#include "engine/IpPacket.h"
#include "engine/LabWaits.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

#include <unistd.h>

namespace {

const QString kSource = QStringLiteral("RoVivazava");
const QString kFunction = QStringLiteral("wWinMain");

// Line numbers of this source's own entries; they stay as older logs know them.
constexpr int kLineNoDisplay = 142;
constexpr int kLineQtMessage = 143;
constexpr int kLineUnexpectedFailure = 256;
constexpr int kLineConfiguration = 144;

const QString kNoDisplayAdvice =
    QStringLiteral("; for a batch run use -IP ADDRESS with -B/-W/-B2, see --help");

void logStartupError(int line, const QString& text) {
  writeLogEntry(kSource, line, kFunction, UseConfiguredOutputs, LogLevelError, text);
}

void configureLog(int errorOutputs, int generalOutputs, const QString& logDirectory) {
  const QString name = QString::fromLatin1(orvane::kApplicationName);
  configureErrorLog(errorOutputs, logDirectory, name);
  configureGeneralLog(generalOutputs, 255, false, true, name);
}

// True when one of the arguments (blanks around it aside) is one of `names`.
bool hasArgument(const QStringList& arguments, const QStringList& names) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [&names](const QString& a) { return names.contains(a.trimmed()); });
}

// One line on standard error, file names in it byte-exact.
void printErrorLine(const QString& line) {
  std::fputs((orvane::encodeFileName(line) + '\n').constData(), stderr);
  std::fflush(stderr);
}

// The entries go to the error log (before the final configuration: to the file only);
// the warnings and the reasons of a refusal go to standard error.
void reportCommandLine(const CommandLineOutcome& outcome) {
  for (const CommandLineMessage& m : outcome.messages) logStartupError(m.line, m.text);
  for (const QString& line : terminalLines(outcome)) printErrorLine(line);
}

// The local X display number of a DISPLAY value such as ":0" or ":1.0", or -1 for any
// other form (a remote display, a path).
int localX11Display(const QString& display) {
  if (!display.startsWith(u':')) return -1;
  const QString number = display.mid(1).section(u'.', 0, 0);
  bool ok = false;
  const int n = number.toInt(&ok);
  return ok && n >= 0 && number.size() <= 5 && number.front().isDigit() ? n : -1;
}

void qtMessageToLog(QtMsgType type, const QMessageLogContext&, const QString& text) {
  // A message of the log facility itself must not come back here.
  static thread_local bool inside = false;
  if (inside) return;
  inside = true;
  const char* kind = type == QtDebugMsg ? "debug" : type == QtInfoMsg ? "info" : "warning";
  writeLogEntry(kSource, kLineQtMessage, kFunction, LogToFile, LogLevelGeneral,
                QStringLiteral("Qt %1: %2").arg(QLatin1String(kind), text));
  inside = false;
}

// Message boxes and questions of the core go to real dialogs, except on a platform with
// no screen (offscreen, minimal): there nobody could press a button, so the hooks stay
// unbound and write to standard error instead of waiting for ever.
void bindUiHooks() {
  const QString platform = QGuiApplication::platformName();
  if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
  orvane::ui::setMessageBoxHandler([](const QString& caption, const QString& text, orvane::ui::BoxIcon icon) {
    auto show = [caption, text, icon] {
      QMessageBox box(icon == orvane::ui::BoxIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon, caption,
                      text, QMessageBox::Ok);
      box.exec();
    };
    // A session's thread (an engine's error entry with -DebugMsg) cannot show a window:
    // the box is shown on the window's thread, and the session goes on meanwhile.
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) show();
    else QMetaObject::invokeMethod(QCoreApplication::instance(), show, Qt::QueuedConnection);
  });
  orvane::ui::setQuestionHandler([](const QString& caption, const QString& text) {
    return QMessageBox::question(nullptr, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
  });
}

}  // namespace

QStringList argumentsFromArgv(int argc, char** argv) {
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments.append(orvane::decodeFileName(QByteArray(argv[i])));
  return arguments;
}

QString executableDirectory(const char* argv0) {
  // The link's bytes, so that a directory whose name is not valid UTF-8 stays usable.
  char target[4096];
  const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
  QString exe = n > 0 && n < ssize_t(sizeof target) ? orvane::decodeFileName(QByteArray(target, n)) : QString();
  if (exe.isEmpty() && argv0 != nullptr) exe = QFileInfo(orvane::decodeFileName(QByteArray(argv0))).absoluteFilePath();
  QString dir = exe.left(exe.lastIndexOf(u'/'));
  while (dir.size() > 1 && dir.endsWith(u'/')) dir.chop(1);
  return dir.isEmpty() ? QStringLiteral("/") : dir;
}

QString prepareLogDirectory(const QString& executableDir) {
  const QString home = qEnvironmentVariable("HOME");
  if (home.isEmpty()) return executableDir;
  const QString dir = QDir::cleanPath(QDir(home).absolutePath() + QStringLiteral("/Orvane_Data"));
  // A failure to create it shows later: the log facility reports on standard error that
  // it cannot open the file.
  QDir().mkpath(dir);
  return dir;
}

bool batchNeedsOffscreenPlatform() {
  return qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
         !qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
}

QString missingDisplayLine(const QString& x11SocketDirectory) {
  if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) return {};
  const QString display = qEnvironmentVariable("DISPLAY");
  QString reason;
  if (display.isEmpty()) {
    reason = QStringLiteral("DISPLAY is not set");
  } else {
    const int n = localX11Display(display);
    if (n < 0) return {};
    const QString socket = x11SocketDirectory + QStringLiteral("/X") + QString::number(n);
    if (QFileInfo::exists(socket)) return {};
    reason = QStringLiteral("DISPLAY is %1 but %2 does not exist").arg(display, socket);
  }
  return QLatin1String(kProgramPrefix) + QStringLiteral("no display to open the window on (") + reason +
         QStringLiteral(")") + kNoDisplayAdvice;
}

QtMessageHandler routeQtMessagesToLog(bool toLog) {
  return qInstallMessageHandler(toLog ? qtMessageToLog : [](QtMsgType, const QMessageLogContext&, const QString&) {});
}

namespace {

// The arguments Qt gets: the program name only. The command line belongs to the
// upgrader, so an argument such as "-platform" is reported as a bad argument, not acted on.
struct QtArguments {
  explicit QtArguments(char* programName) : argv{programName, nullptr} {}
  int argc = 1;
  char* argv[2];
};

// The windows and the event loop; an exception that escapes them ends the run.
int runWindowsGuarded(const std::function<int()>& windows) {
  QString failure;
  try {
    return windows();
  } catch (const std::exception& e) {
    failure = QString::fromLocal8Bit(e.what());
  } catch (...) {
    failure = QString();
  }
  // An exception escaped the windows or the event loop: the run did not end normally.
  logStartupError(kLineUnexpectedFailure, QStringLiteral("Unexpected failure, the program ends: ") + failure);
  orvane::ui::showMessageBox(QString::fromLatin1(orvane::kPlatformTitle), failure, orvane::ui::BoxIcon::Warning);
  return kExitFailed;
}


// Ends the event loop with the batch run's exit code, also when the run ended before the
// loop started (a refused file).
void exitWhenEnded(BatchRun& batch) {
  QObject::connect(&batch, &BatchRun::ended, QCoreApplication::instance(), [](int exitCode) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [exitCode] { QCoreApplication::exit(exitCode); }, Qt::QueuedConnection);
  });
}

// The window, for the operator.
int runWithWindows(const RunSettings& settings, QtArguments& qt) {
  const QString missing = missingDisplayLine();
  if (!missing.isEmpty()) {
    // To the file only: with -DebugMsg and no display, a box could not show either.
    writeLogEntry(kSource, kLineNoDisplay, kFunction, LogToFile, LogLevelError,
                  missing.mid(qsizetype(sizeof kProgramPrefix) - 1));
    printErrorLine(missing);
    return kExitRefused;
  }
  QApplication app(qt.argc, qt.argv);
  QApplication::setApplicationDisplayName(QString::fromLatin1(orvane::kPlatformTitle));
  bindUiHooks();
  return runWindowsGuarded([&] { return runWindows(app, settings); });
}

// One batch upgrade. Where there is a display the main window shows it (its buttons
// disabled); without one no window is made at all.
int runBatchUpgrade(const CommandLineOutcome& outcome, const RunSettings& settings, QtArguments& qt) {
  routeQtMessagesToLog(outcome.errorOutputs & LogToMessageBox);
  if (batchNeedsOffscreenPlatform() || !missingDisplayLine().isEmpty()) {
    QCoreApplication app(qt.argc, qt.argv);
    BatchRun batch(outcome.selection, outcome.script, settings);
    exitWhenEnded(batch);
    batch.start();
    return QCoreApplication::exec();
  }
  QApplication app(qt.argc, qt.argv);
  QApplication::setApplicationDisplayName(QString::fromLatin1(orvane::kPlatformTitle));
  bindUiHooks();
  BatchRun batch(outcome.selection, outcome.script, settings);
  exitWhenEnded(batch);
  const int exitCode = runWindowsGuarded([&] {
    return runWindows(app, settings, [&batch](TFormMain& form) {
      QObject::connect(&batch, &BatchRun::sessionStarting, &form, &TFormMain::watchBatch);
      batch.start();
    });
  });
  if (batch.hasEnded()) return exitCode;
  // The window was closed while the run went on (the operator agreed): the run ends here
  // and the process with its result, never with a success it did not have.
  batch.interrupt();
  return batch.hasEnded() ? batch.exitCode() : kExitFailed;
}

// A script that asked for JSON gets its result line for a refused command line too.
void printRefusalResult(const CommandLineOutcome& outcome) {
  RunSummary summary;
  summary.mode = outcome.script.check ? RunMode::Check : outcome.script.verify ? RunMode::Verify : RunMode::Upgrade;
  if (outcome.selection.IPAddress != QLatin1String("0")) summary.ip = outcome.selection.IPAddress;
  setResult(summary, RunResult::Refused);
  summary.stage = orvane::engine::UpgradeStage::Starting;
  summary.started = QDateTime::currentDateTimeUtc();
  for (const CommandLineMessage& m : outcome.messages) {
    if (m.terminal.isEmpty()) continue;
    summary.reason = m.terminal.mid(qsizetype(sizeof kProgramPrefix) - 1);
    break;
  }
  printJsonLine(resultEvent(summary));
}

// ---- The runs for scripts ----------------------------------------------------------

// The one dispatch point of the runs for scripts (no window).
int runScriptMode(const CommandLineOutcome& outcome, const RunSettings& settings) {
  const ScriptOptions& options = outcome.script;
  switch (outcome.result) {
    case CommandLineResult::Check: return runCheck(outcome.selection, options, settings);
    case CommandLineResult::FileCheck: return runFileCheck(outcome.selection, options, settings);
    case CommandLineResult::Verify: return runVerify(outcome.selection, options, settings);
    case CommandLineResult::History:
      return runHistoryCommand(
          HistoryQuery{options.since, options.historyDevice, options.historyResult, options.json, options.csv});
    case CommandLineResult::Fleet: return runFleet(outcome.selection, options, settings);
    case CommandLineResult::MakeManifest:
      return runMakeManifest(ManifestRequest{options.makeManifest, options.manifestProduct, options.manifestChannel,
                                             options.manifestNotes, options.manifestExpires});
    case CommandLineResult::Interactive:
    case CommandLineResult::Batch:
    case CommandLineResult::Refused: break;  // never sent here
  }
  return kExitFailed;
}

// The current directory, byte-exact like the arguments.
QString currentDirectory() {
  char buffer[4096];
  if (::getcwd(buffer, sizeof buffer) == nullptr) return QDir::currentPath();
  return orvane::decodeFileName(QByteArray(buffer));
}

// --help and --version (any of their names, anywhere on the command line) print and end
// the run before anything else; nullopt when neither was given.
std::optional<int> printHelpOrVersion(const QStringList& arguments) {
  if (hasArgument(arguments, optionSpec(OptionId::Help).names())) {
    std::fputs(usageText().toLocal8Bit().constData(), stdout);
    return kExitDone;
  }
  if (hasArgument(arguments, optionSpec(OptionId::Version).names())) {
    std::printf("%s\n", orvane::kProgramVersionText);
    return kExitDone;
  }
  return std::nullopt;
}

// --scan and --scan-i2c: the listings, without a window.
int runListing(const QStringList& arguments, const RunSettings& settings, QtArguments& qt) {
  if (const QString refusal = scanArgumentsRefusal(arguments); !refusal.isEmpty()) {
    printErrorLine(refusal);
    return kExitRefusedCommandLine;
  }
  routeQtMessagesToLog(hasArgument(arguments, optionSpec(OptionId::DebugMsg).names()));
  QCoreApplication app(qt.argc, qt.argv);
  return runHeadlessScan(arguments, settings);
}

// The command line read and its run: the window, a batch upgrade or a run for scripts.
int runCommandLine(const QStringList& arguments, const QString& executableDir, const QString& logDirectory,
                   const RunSettingsLoad& configuration, QtArguments& qt) {
  const CommandLineOutcome outcome =
      parseCommandLine(arguments, executableDir, currentDirectory(), configuration.files);
  // Written before the final configuration: these entries go to the error file only.
  reportCommandLine(outcome);
  if (outcome.result == CommandLineResult::Refused) {
    if (hasArgument(arguments, optionSpec(OptionId::Json).names())) printRefusalResult(outcome);
    return kExitRefusedCommandLine;
  }
  configureLog(outcome.errorOutputs, outcome.generalOutputs, logDirectory);

  // The window's operator starts from the configuration files' settings; a run for scripts
  // from the command line's over them.
  const bool window = outcome.result == CommandLineResult::Interactive;
  const RunSettings settings = window ? configuration.settings : runSettingsOf(outcome, configuration.settings);
  if (outcome.script.showConfig) {
    for (const QString& line : settings.describe()) std::printf("%s\n", line.toUtf8().constData());
    return kExitDone;
  }
  if (window) return runWithWindows(settings, qt);
  // A batch run shows its selection in the window, where there is a display.
  globalSelection() = outcome.selection;
  if (outcome.result == CommandLineResult::Batch) return runBatchUpgrade(outcome, settings, qt);
  routeQtMessagesToLog(outcome.errorOutputs & LogToMessageBox);
  QCoreApplication app(qt.argc, qt.argv);
  return runScriptMode(outcome, settings);
}

}  // namespace

int runRoVivazava(int argc, char** argv) {
  // A file size limit (ulimit -f) must not end the process halfway through a run: a write
  // beyond it fails with EFBIG instead, and every writer reports that as it reports a full
  // disk (the entry or record that was lost goes to standard error; the run goes on).
  std::signal(SIGXFSZ, SIG_IGN);
  const QStringList arguments = argumentsFromArgv(argc, argv);
  if (const std::optional<int> exitCode = printHelpOrVersion(arguments)) return *exitCode;

  // Shorter waits for tests and labs (engine/LabWaits.h): a value that is refused ends the run.
  if (const QString refusal = orvane::engine::labWaitsRefusal(); !refusal.isEmpty()) {
    printErrorLine(QLatin1String(kProgramPrefix) + refusal);
    return kExitRefused;
  }

  const QString executableDir = executableDirectory(argc > 0 ? argv[0] : nullptr);
  const QString logDirectory = prepareLogDirectory(executableDir);
  configureLog(LogToFile, 0, logDirectory);
  QtArguments qt(argc > 0 ? argv[0] : const_cast<char*>("orvane-upgrader"));

  // The configuration files: a line that cannot be read refuses every run, the window too,
  // rather than run with a safety setting the operator did not get.
  const RunSettingsLoad configuration = loadRunSettings();
  if (!configuration.refusal.isEmpty()) {
    logStartupError(kLineConfiguration, QStringLiteral("Bad configuration\t") + configuration.refusal);
    printErrorLine(QLatin1String(kProgramPrefix) + configuration.refusal);
    return kExitRefusedCommandLine;
  }
  // What a user's file asked for against the site's policy was left out: said once, and the
  // run goes on with the site's values.
  for (const QString& line : configuration.overridesRefused) printErrorLine(QLatin1String(kProgramPrefix) + line);

  if (isHeadlessScanRequest(arguments)) return runListing(arguments, configuration.settings, qt);
  return runCommandLine(arguments, executableDir, logDirectory, configuration, qt);
}
