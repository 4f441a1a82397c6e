/*
 * Gives each test run of the upgrader a private directory tree and an environment that points the
 * program at it. The constructor makes home, tmp and runtime folders inside a QTemporaryDir, which
 * is removed with the object. The path getters derive every other location from that root, and
 * environment() maps those paths onto HOME, TMPDIR, XDG_RUNTIME_DIR and the program's own
 * variables. run() starts a program with that environment plus per-call changes and collects its
 * exit and output; the free functions read files back.
 */
#include "TempHome.h"

#include "common/Globalfunctions.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

namespace orvane::test {

QString builtProgram(const QString& name) {
  // The variable wins over the compiled-in default, so tests can run binaries from another folder.
  QString dir = qEnvironmentVariable("ORVANE_BIN_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(ORVANE_BIN_DIR);
  return dir + u'/' + name;
}

TempHome::TempHome() : dir_(QDir::tempPath() + QStringLiteral("/orvane-home-XXXXXX")) {
  if (dir_.isValid()) {
    QDir(dir_.path()).mkpath(QStringLiteral("home"));
    QDir(dir_.path()).mkpath(QStringLiteral("tmp"));
    // A runtime directory must be closed to everyone else, or the log facility does not
    // use it.
    QDir(dir_.path()).mkpath(QStringLiteral("runtime"));
    // Owner read, write and search only, that is mode 0700.
    QFile::setPermissions(runtimePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
}

bool TempHome::isValid() const { return dir_.isValid(); }
QString TempHome::homePath() const { return dir_.path() + QStringLiteral("/home"); }
QString TempHome::tempPath() const { return dir_.path() + QStringLiteral("/tmp"); }
QString TempHome::runtimePath() const { return dir_.path() + QStringLiteral("/runtime"); }
QString TempHome::systemConfigPath() const { return dir_.path() + QStringLiteral("/etc-orvane-upgrader-config"); }
QString TempHome::systemTrustedKeysPath() const { return dir_.path() + QStringLiteral("/etc-trusted-keys"); }
QString TempHome::userConfigPath() const { return homePath() + QStringLiteral("/.config/orvane-upgrader/config"); }
QString TempHome::lockPath() const { return dir_.path() + QStringLiteral("/locks"); }
QString TempHome::logDirectory() const { return homePath() + QStringLiteral("/Orvane_Data"); }
QString TempHome::errorLogPath() const {
  return logDirectory() + QStringLiteral("/Error_Orvane - Firmware upgrader.log");
}

QProcessEnvironment TempHome::environment() const {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("HOME"), homePath());
  env.insert(QStringLiteral("TMPDIR"), tempPath());
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimePath());
  // The configuration files of the runs are theirs: none of the machine's or the user's.
  env.insert(QStringLiteral("ORVANE_SYSTEM_CONFIG"), systemConfigPath());
  env.insert(QStringLiteral("ORVANE_SYSTEM_TRUSTED_KEYS"), systemTrustedKeysPath());
  // Without XDG_CONFIG_HOME, the XDG default lies under HOME/.config, the folder userConfigPath()
  // names.
  env.remove(QStringLiteral("XDG_CONFIG_HOME"));
  env.insert(QStringLiteral("ORVANE_LOCK_DIR"), lockPath());
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.remove(QStringLiteral("DISPLAY"));
  env.remove(QStringLiteral("WAYLAND_DISPLAY"));
  // An empty value is removed rather than set, so a run inherits none from this process and uses
  // the shipped waits.
  if (labWaits_.isEmpty()) {
    env.remove(QStringLiteral("ORVANE_LAB_WAITS"));
  } else {
    env.insert(QStringLiteral("ORVANE_LAB_WAITS"), labWaits_);
  }
  return env;
}

ProgramRun TempHome::run(const QStringList& arguments, const QStringList& extraEnvironment, int timeoutMs,
                         const QString& program) const {
  QProcessEnvironment env = environment();
  // Each entry is split at its first '=': "A=b=c" sets A to "b=c", and "A" alone removes A.
  // Entries apply after environment(), so they override it.
  for (const QString& e : extraEnvironment) {
    const qsizetype eq = e.indexOf(u'=');
    if (eq < 0) {
      env.remove(e);
    } else {
      env.insert(e.left(eq), e.mid(eq + 1));
    }
  }
  QProcess p;
  p.setProcessEnvironment(env);
  p.setWorkingDirectory(homePath());
  p.start(program.isEmpty() ? builtProgram() : program, arguments);
  ProgramRun r;
  // A program that never starts leaves finished false and exitCode -1, with the start error as its
  // standard error.
  if (!p.waitForStarted(timeoutMs)) {
    r.standardError = p.errorString().toUtf8();
    return r;
  }
  // At the deadline the process is killed and finished stays false; the output read so far is
  // still returned.
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished(5000);
  } else {
    // A crash also gives finished false, though exitCode then holds whatever QProcess reports.
    r.finished = p.exitStatus() == QProcess::NormalExit;
    r.exitCode = p.exitCode();
  }
  r.standardOutput = p.readAllStandardOutput();
  r.standardError = p.readAllStandardError();
  return r;
}

QString TempHome::errorLogText() const { return readLogFileText(errorLogPath()); }
QByteArray TempHome::errorLogBytes() const { return readFileBytes(errorLogPath()); }

ErrorLogFile::ErrorLogFile() {
  configureErrorLog(LogToFile, dir_.path(), QStringLiteral("Orvane - Firmware upgrader"));
}

ErrorLogFile::~ErrorLogFile() {
  configureErrorLog(LogToConsole, QStringLiteral("."), QStringLiteral("My ORV Application"));
}

QString ErrorLogFile::text() const { return readLogFileText(errorLogFilePath()); }

QByteArray readFileBytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

QString readLogFileText(const QString& path) {
  QByteArray bytes = readFileBytes(path);
  // Drops the three-byte UTF-8 byte-order mark that the error log files begin with.
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  return QString::fromUtf8(bytes);
}

QStringList filesMatching(const QString& directory, const QString& wildcard) {
  QStringList out;
  const QDir dir(directory);
  for (const QString& name : dir.entryList({wildcard}, QDir::Files, QDir::Name)) out.append(dir.filePath(name));
  return out;
}

}  // namespace orvane::test

namespace orvane::test {

bool runMinisign(const QStringList& arguments) {
  const QString program = QStandardPaths::findExecutable(QStringLiteral("minisign"));
  if (program.isEmpty()) return false;
  QProcess p;
  p.start(program, arguments);
  return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace orvane::test
