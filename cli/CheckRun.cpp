/*
 * Implements three read-only commands. runCheck compares the device with the selected files,
 * runVerify tells whether the device runs exactly their type and version, and runFileCheck
 * describes the files without contacting any device. Each loads files through loadFiles, which
 * stops at the first refusal. The two device commands then call readDevices, which runs an
 * UpgradeSession in a nested event loop until it finishes, and record their run in the metrics
 * file through checkEnded or fileRefusedBeforeTheDevice. Results come out as plain lines or, with
 * --json, as JSON objects, and each command returns the process exit code.
 */
#include "cli/CheckRun.h"

#include "cli/BatchOutput.h"
#include "cli/ReleaseCommands.h"
#include "runs/ExitCodes.h"
#include "runs/FirmwareStore.h"
#include "runs/MetricsFile.h"
#include "runs/UpgradeSession.h"
#include "common/Globalfunctions.h"
#include "discovery/ScanOrvaneModule.h"
#include "engine/FirmwareFile.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonObject>
#include <cstdio>
#include <optional>

using orvane::FirmwareKind;
using orvane::proto::versionText;

namespace {

// Loads the selected files through the firmware store; a refusal is logged, said on
// standard error and ends the load.
std::optional<QList<FirmwarePtr>> loadFiles(const GlobalSelection& selection, const ScriptOptions& options) {
  FirmwareStore store;
  QList<FirmwarePtr> files;
  // The load order here is bin, web, bi2. The returned list keeps this order, which releaseChecks
  // and the signature lines rely on.
  const std::pair<FirmwareKind, QString> chosen[] = {
      {FirmwareKind::Bin, selection.BinFileName}, {FirmwareKind::Web, selection.WebFileName},
      {FirmwareKind::Bi2, selection.Bi2FileName}};
  for (const auto& [kind, path] : chosen) {
    // A path equal to "0" means that kind was not selected.
    if (path == QLatin1String("0")) continue;
    const FirmwareLoadResult loaded = store.load(path, kind);
    if (!loaded) {
      // The same refusal line is written to the log and to standard error.
      const QString text = options.refusalLine(loaded.refusal, kind, path);
      writeLogEntry(QStringLiteral("CheckRun"), __LINE__, QStringLiteral("loadFiles"), UseConfiguredOutputs,
                    LogLevelError, text);
      printProgramError(text);
      return std::nullopt;
    }
    files.append(loaded.file);
  }
  return files;
}

// Each file's release checks, in the order of `files`; the policy's first refusal (logged)
// in `refusal`.
QList<FileSignature> releaseChecks(const QList<FirmwarePtr>& files, const ReleasePolicy& policy, QString* refusal) {
  ReleaseVerifier verifier(policy);
  QList<FileSignature> signatures;
  for (const FirmwarePtr& f : files) {
    FileSignature signature;
    const QString line = checkRelease(verifier, *f, signature);
    // Only the first refusal is kept and logged. Every file still gets a signature entry, so
    // signatures[i] always belongs to files[i].
    if (!line.isEmpty() && refusal->isEmpty()) {
      *refusal = line;
      writeLogEntry(QStringLiteral("CheckRun"), __LINE__, QStringLiteral("releaseChecks"), UseConfiguredOutputs,
                    LogLevelError, line);
    }
    signatures.append(signature);
  }
  return signatures;
}

// A file's release checks as a line of the check: "fw.bin: Signed by KEY-ID (comment),
// sequence 42", "fw.bin: Unsigned", "fw.bin: Signature invalid: why".
QString signatureStateLine(const StoredFirmware& file, const FileSignature& signature) {
  return QFileInfo(file.path).fileName() + QStringLiteral(": ") + badgeText(signature) +
         (signature.isSigned() ? QStringLiteral(", sequence %1").arg(signature.sequence) : QString());
}

FirmwarePtr fileOf(const QList<FirmwarePtr>& files, FirmwareKind kind) {
  // Returns the first file of that kind, or null when that kind was not selected.
  for (const FirmwarePtr& f : files)
    if (f->kind == kind) return f;
  return nullptr;
}

// One reading of the devices (reachability, types and versions, the comparisons with the
// files) in a session; nothing is written. Messages become JSON events with --json.
RunSummary readDevices(RunMode mode, const GlobalSelection& selection, const QList<FirmwarePtr>& files,
                       const ScriptOptions& options, const RunSettings& settings,
                       const QList<FileSignature>& signatures = {}) {
  UpgradeJob job;
  job.mode = mode;
  job.ip = selection.IPAddress;
  job.i2cAddress = i2cAddressNumber(selection.I2CAddress);
  job.bin = fileOf(files, FirmwareKind::Bin);
  job.web = fileOf(files, FirmwareKind::Web);
  job.bi2 = fileOf(files, FirmwareKind::Bi2);
  job.batch = true;
  // Pairs signatures with files by index and stops at the shorter list. runVerify passes none, so
  // no signature is set for a verification.
  for (qsizetype i = 0; i < signatures.size() && i < files.size(); ++i) job.setSignature(files[i]->kind, signatures[i]);
  UpgradeSession session(job, settings);
  // context receives both lambdas and is destroyed before session, so the connections end before
  // the session does.
  QObject context;
  if (options.json)
    QObject::connect(&session, &UpgradeSession::message, &context,
                     [](const QString& text) { printJsonLine(messageEvent(text)); });
  RunSummary summary;
  QObject::connect(&session, &UpgradeSession::finished, &context, [&summary](const RunSummary& s) {
    summary = s;
    // Leaves the exec() below once the summary has been copied.
    QCoreApplication::exit(0);
  });
  session.start();
  // Blocks in a nested event loop until the session reports finished.
  QCoreApplication::exec();
  summary.configFiles = settings.filesRead;
  return summary;
}

// The label of one device in the printed lines: "10.77.1.1 .bin", "10.77.1.1 I2C 80 .bi2".
QString deviceLabel(const RunSummary& s, bool i2c) {
  return i2c ? s.ip + QStringLiteral(" I2C %1 .bi2").arg(s.i2cAddress) : s.ip + QStringLiteral(" .bin");
}

// The check's or the verification's end in the metrics file, when one is set; its exit code.
int checkEnded(const RunSummary& s, const RunSettings& settings) {
  recordMetrics(settings, metricsRunOf(toString(s.mode), {s}, s.started, s.seconds, s.exitCode),
                metricsDevicesOf({s}));
  return s.exitCode;
}

// A file was refused before the device was asked anything: the run alone in the metrics
// file, without devices. Its exit code.
int fileRefusedBeforeTheDevice(RunMode mode, const RunSettings& settings) {
  // With no devices, a duration of 0 and the file-refused exit code, the metrics record a run that
  // never reached a device.
  recordMetrics(settings, metricsRunOf(toString(mode), {}, QDateTime::currentDateTimeUtc(), 0, kExitFileRefused), {});
  return kExitFileRefused;
}

// The run could not compare: unreachable, or another failure. Its exit code.
int endWithoutComparison(RunSummary& s, const ScriptOptions& options, const RunSettings& settings) {
  if (options.json) printJsonLine(resultEvent(s));
  // failureLine is empty only for success results, and this path is reached only when the result
  // is not Checked.
  printProgramError(failureLine(s, options.restartTimeoutS));
  return checkEnded(s, settings);
}

}  // namespace

int runCheck(const GlobalSelection& selection, const ScriptOptions& options, const RunSettings& settings) {
  const std::optional<QList<FirmwarePtr>> files = loadFiles(selection, options);
  if (!files) return fileRefusedBeforeTheDevice(RunMode::Check, settings);
  // Under --require-signature the check says what an upgrade would: refused, before the
  // device is asked anything.
  QString refusal;
  const QList<FileSignature> signatures = releaseChecks(*files, settings.release, &refusal);
  if (!refusal.isEmpty()) {
    printProgramError(refusal);
    return fileRefusedBeforeTheDevice(RunMode::Check, settings);
  }
  RunSummary s = readDevices(RunMode::Check, selection, *files, options, settings, signatures);
  // Anything other than Checked (unreachable or failed) ends without comparing versions.
  if (s.result != RunResult::Checked) return endWithoutComparison(s, options, settings);
  const bool incompatible =
      s.network.relation == DeviceRelation::Incompatible || s.i2c.relation == DeviceRelation::Incompatible;
  // When both devices are incompatible, the reason given is the network device's.
  if (incompatible)
    setResult(s, RunResult::Incompatible,
              s.network.relation == DeviceRelation::Incompatible ? s.network.reason : s.i2c.reason);
  // With --json, the result object alone says everything, and the plain lines below are skipped.
  if (options.json) {
    printJsonLine(resultEvent(s));
    return checkEnded(s, settings);
  }
  // The network line needs both a read device and a .bin file; the .web line reports only the size
  // that would be uploaded.
  if (s.network.read && fileOf(*files, FirmwareKind::Bin)) printOutputLine(deviceLabel(s, false) + QStringLiteral(": ") + relationText(s.network));
  if (const FirmwarePtr web = fileOf(*files, FirmwareKind::Web))
    printOutputLine(s.ip + QStringLiteral(" .web: %1 bytes would be uploaded").arg(web->firmware.content.size()));
  if (s.i2c.read) printOutputLine(deviceLabel(s, true) + QStringLiteral(": ") + relationText(s.i2c));
  // One signature line per file, in load order; signatures has the same size as files.
  for (qsizetype i = 0; i < files->size(); ++i) printOutputLine(signatureStateLine(*(*files)[i], signatures[i]));
  return checkEnded(s, settings);
}

namespace {

// Whether a device runs exactly its file's type and version; the line that says so.
bool verifyDevice(const DeviceFacts& d, const QString& label, bool json) {
  // A match needs a read device whose type and version both equal the file's. The line below
  // reports the first condition that fails: unread, then type, then version.
  const bool match = d.read && d.type == d.fileType && d.from == d.fileVersion;
  QString line = label + QStringLiteral(": ");
  if (!d.read) line += QStringLiteral("not read: mismatch");
  else if (d.type != d.fileType)
    line += QStringLiteral("device is type ") + versionText(d.type) + QStringLiteral(", the file is for type ") +
            versionText(d.fileType) + QStringLiteral(": mismatch");
  else if (!match)
    line += QStringLiteral("runs ") + versionText(d.from) + QStringLiteral(", the file is ") +
            versionText(d.fileVersion) + QStringLiteral(": mismatch");
  else line += QStringLiteral("runs ") + versionText(d.from) + QStringLiteral(" as the file: match");
  if (!json) printOutputLine(line);
  return match;
}

}  // namespace

int runVerify(const GlobalSelection& selection, const ScriptOptions& options, const RunSettings& settings) {
  const std::optional<QList<FirmwarePtr>> files = loadFiles(selection, options);
  if (!files) return fileRefusedBeforeTheDevice(RunMode::Verify, settings);
  RunSummary s = readDevices(RunMode::Verify, selection, *files, options, settings);
  if (s.result != RunResult::Checked) return endWithoutComparison(s, options, settings);
  bool match = true;
  // verifyDevice is called before "&& match", so each device's line still prints after an earlier
  // mismatch.
  if (fileOf(*files, FirmwareKind::Bin)) match = verifyDevice(s.network, deviceLabel(s, false), options.json) && match;
  if (fileOf(*files, FirmwareKind::Bi2)) match = verifyDevice(s.i2c, deviceLabel(s, true), options.json) && match;
  // The result becomes Match or Mismatch. On a match the reason is empty.
  setResult(s, match ? RunResult::Match : RunResult::Mismatch,
            match ? QString() : QStringLiteral("the device does not run the file's type and version"));
  if (options.json) printJsonLine(resultEvent(s));
  return checkEnded(s, settings);
}

namespace {

QString boundsText(const orvane::FileIdentification& id) {
  auto bound = [](orvane::proto::PackedVersion v) {
    // A bound that is not set prints as "any".
    return v == orvane::proto::kNoVersion ? QStringLiteral("any") : versionText(v);
  };
  // With both bounds unset the text is "any hardware". With only the minimum unset it becomes
  // "hardware any to" followed by the maximum.
  if (id.fileMinHardware == orvane::proto::kNoVersion && id.fileMaxHardware == orvane::proto::kNoVersion)
    return QStringLiteral("any hardware");
  return QStringLiteral("hardware %1 to %2").arg(bound(id.fileMinHardware), bound(id.fileMaxHardware));
}

QJsonObject fileObject(const StoredFirmware& f) {
  const RunFile facts = f.hashedRecord();
  QJsonObject o{{QStringLiteral("event"), QStringLiteral("file")}, {QStringLiteral("kind"), toString(facts.kind)},
                {QStringLiteral("name"), facts.name},      {QStringLiteral("path"), facts.path},
                {QStringLiteral("size"), facts.size},      {QStringLiteral("sha256"), facts.sha256}};
  // A .web file carries no identification, so its object stops at the hash fields.
  if (f.kind == FirmwareKind::Web) return o;
  const orvane::FileIdentification& id = f.firmware.identification;
  o.insert(QStringLiteral("type"), typeJson(id.fileFirmwareType));
  o.insert(QStringLiteral("version"), versionJson(id.fileFirmwareVersion));
  o.insert(QStringLiteral("minFirmware"), versionJson(id.fileMinDeviceFirmware));
  o.insert(QStringLiteral("minHardware"), versionJson(id.fileMinHardware));
  o.insert(QStringLiteral("maxHardware"), versionJson(id.fileMaxHardware));
  return o;
}

QString fileLine(const StoredFirmware& f) {
  const RunFile facts = f.hashedRecord();
  // Every file line ends with its size and its SHA-256 hash.
  const QString tail = QStringLiteral(", %1 bytes, sha256 %2").arg(facts.size).arg(facts.sha256);
  if (f.kind == FirmwareKind::Web) return facts.name + QStringLiteral(": .web content") + tail;
  const orvane::FileIdentification& id = f.firmware.identification;
  return facts.name + QStringLiteral(": .%1 for type %2, version %3, minimum firmware %4, %5")
                          .arg(toString(f.kind), versionText(id.fileFirmwareType),
                               versionText(id.fileFirmwareVersion), versionText(id.fileMinDeviceFirmware),
                               boundsText(id)) +
         tail;
}

}  // namespace

int runFileCheck(const GlobalSelection& selection, const ScriptOptions& options, const RunSettings& settings) {
  const std::optional<QList<FirmwarePtr>> files = loadFiles(selection, options);
  // A refused file ends the command here, without recording anything in the metrics file.
  if (!files) return kExitFileRefused;
  QString refusal;
  const QList<FileSignature> signatures = releaseChecks(*files, settings.release, &refusal);
  for (qsizetype i = 0; i < files->size(); ++i) {
    const StoredFirmware& f = *(*files)[i];
    if (options.json) {
      QJsonObject o = fileObject(f);
      o.insert(QStringLiteral("signature"), signatureJson(signatures[i]));
      printJsonLine(o);
    } else {
      printOutputLine(fileLine(f));
      printOutputLine(signatureStateLine(f, signatures[i]));
    }
  }
  // The files are shown either way; under --require-signature one that is not signed
  // makes the check end as a refused file.
  if (refusal.isEmpty()) return kExitDone;
  printProgramError(refusal);
  return kExitFileRefused;
}
