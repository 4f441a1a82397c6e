/*
 * Loads the firmware files chosen on the command line and serves three runs for scripts: a check
 * that compares the devices with the files, a verify that requires each device to run exactly its
 * file's type and version, and a file check that only describes the files. Check and verify both
 * go through DeviceReading. It starts the upgrade engine in check-only mode, records the stages in
 * a RunRecorder and waits in a local event loop until the engine's status callback reports an end.
 * Each run prints plain lines or JSON events, as options.json says. Each returns kExitFileRefused
 * for a refused file, kExitFailed when no engine could be created, and otherwise the summary's
 * exit code.
 */
#include "app/CheckRun.h"

#include "app/BatchOutput.h"
#include "app/ExitCodes.h"
#include "app/RunRecorder.h"
#include "common/Globalfunctions.h"
#include "discovery/ScanOrvaneModule.h"
#include "engine/FirmwareFile.h"

#include <QEventLoop>
#include <QJsonObject>
#include <cstdio>
#include <optional>

using orvane::FirmwareKind;
using orvane::proto::versionText;

namespace {

// One selected file, loaded.
struct CheckedFile {
  FirmwareKind kind;
  QString path;
  orvane::LoadedFirmware firmware;
};

// Any kind other than Bin or Bi2 is named "web".
const char* kindName(FirmwareKind kind) {
  return kind == FirmwareKind::Bin ? "bin" : kind == FirmwareKind::Bi2 ? "bi2" : "web";
}

// Loads the selected files; a refusal is logged, said on standard error and ends the load.
std::optional<QList<CheckedFile>> loadFiles(const GlobalSelection& selection, const ScriptOptions& options) {
  // The files come out in the order .bin, .web, .bi2, whatever order the options were given in;
  // every listing below follows that order.
  QList<CheckedFile> files;
  const std::pair<FirmwareKind, QString> chosen[] = {
      {FirmwareKind::Bin, selection.BinFileName}, {FirmwareKind::Web, selection.WebFileName},
      {FirmwareKind::Bi2, selection.Bi2FileName}};
  for (const auto& [kind, path] : chosen) {
    // A path of "0" is skipped, so that kind is simply absent from the result.
    if (path == QLatin1String("0")) continue;
    orvane::FirmwareLoad loaded = orvane::loadFirmwareFile(path, kind);
    if (!loaded) {
      const QString text = options.refusalLine(loaded.refusal().text, kind, path);
      writeLogEntry(QStringLiteral("CheckRun"), __LINE__, QStringLiteral("loadFiles"), UseConfiguredOutputs,
                    LogLevelError, text);
      printProgramError(text);
      // The first refusal drops the files already loaded, so a caller gets either every chosen
      // file or none.
      return std::nullopt;
    }
    files.append({kind, path, std::move(*loaded)});
  }
  return files;
}

// Keeps the order of `files`; the kind is passed as its short name, such as "bi2".
QList<RunFile> runFiles(const QList<CheckedFile>& files) {
  QList<RunFile> out;
  for (const CheckedFile& f : files) out.append(runFile(QString::fromLatin1(kindName(f.kind)), f.path, f.firmware.content));
  return out;
}

// The first file of that kind, or nullptr. The pointer points into `files` and is valid only while
// that list is unchanged.
const CheckedFile* fileOf(const QList<CheckedFile>& files, FirmwareKind kind) {
  for (const CheckedFile& f : files)
    if (f.kind == kind) return &f;
  return nullptr;
}

}  // namespace

namespace {

// One checking run of the upgrade engine: reachability, the devices' types and versions,
// the comparisons with the files; nothing is written to the device.
class DeviceReading {
 public:
  // options_ is kept by reference, so the ScriptOptions must outlive this object.
  DeviceReading(const QString& mode, const ScriptOptions& options) : mode_(mode), options_(options) {}

  // The summary of the run, or nullopt when the engine could not be created.
  std::optional<RunSummary> run(const GlobalSelection& selection, const QList<CheckedFile>& files) {
    // The engine lives on this stack frame. status gets `this` as its owner, and each ping test
    // goes to discovery_.
    bool created = false;
    ORVCRoVivazava engine(created, &DeviceReading::status, this,
                          [&discovery = discovery_](const QString& ip) { return discovery.testPing(ip); },
                          orvane::engine::withLabWaits({}));
    if (!created) return std::nullopt;
    // engine_ lets status and the stage observer reach the engine. It is cleared again before the
    // engine is destroyed.
    engine_ = &engine;
    const CheckedFile* bin = fileOf(files, FirmwareKind::Bin);
    const CheckedFile* bi2 = fileOf(files, FirmwareKind::Bi2);
    // The files' identifications are stored before the start, because the engine compares the
    // devices against them.
    if (bin) ORVCRoVivazava::storeFileIdentification(engine.network, bin->firmware.identification);
    if (bi2) ORVCRoVivazava::storeFileIdentification(engine.i2c, bi2->firmware.identification);
    bool i2cOk = false;
    // An I2C address that does not parse as a number becomes -1. For example "80" gives 80, and an
    // empty or non-numeric text gives -1.
    const int i2c = selection.I2CAddress.toInt(&i2cOk);
    recorder_.begin(mode_, selection.IPAddress, i2cOk ? i2c : -1, runFiles(files));
    engine.setStageObserver([this](orvane::engine::UpgradeStage s) { recorder_.stageChanged(s, *engine_); });
    orvane::engine::UpgradeOptions checkOnly;
    checkOnly.checkOnly = true;
    const QByteArray* web = fileOf(files, FirmwareKind::Web) ? &fileOf(files, FirmwareKind::Web)->firmware.content : nullptr;
    // A .web alone still needs a file to start: the engine then reads the device's version.
    engine.startUpgrade(selection.IPAddress, i2cOk ? i2c : -1, bin ? &bin->firmware.content : nullptr,
                        bi2 ? &bi2->firmware.content : nullptr, web, true, checkOnly);
    // The engine may end before startUpgrade returns; status has then already ended the recording.
    // Entering the loop then would wait with nobody left to quit it.
    if (recorder_.running()) loop_.exec();
    engine_ = nullptr;
    return recorder_.summary();
  }

 private:
  // Messages are only forwarded, as JSON message events when JSON is on. Progress is ignored. Any
  // other kind ends the recording, only once thanks to the running() guard, and leaves the loop.
  static void status(void* owner, int kind, int /*value*/, const QString& text) {
    auto* self = static_cast<DeviceReading*>(owner);
    if (kind == StatusMessage) {
      if (self->options_.json && text != QLatin1String("0")) printJsonLine(messageEvent(text));
      return;
    }
    if (kind == StatusProgress || !self->recorder_.running()) return;
    self->recorder_.end(*self->engine_);
    self->loop_.quit();
  }

  QString mode_;
  const ScriptOptions& options_;
  ORVCScanOrvaneDevice discovery_{kDiscoveryReplyWaitMs};
  ORVCRoVivazava* engine_ = nullptr;
  RunRecorder recorder_;
  QEventLoop loop_;
};

// The label of one device in the printed lines: "10.77.1.1 .bin", "10.77.1.1 I2C 80 .bi2".
QString deviceLabel(const RunSummary& s, bool i2c) {
  return i2c ? s.ip + QStringLiteral(" I2C %1 .bi2").arg(s.i2cAddress) : s.ip + QStringLiteral(" .bin");
}

// The run could not compare: unreachable, or another failure. Its exit code.
int endWithoutComparison(RunSummary& s, const ScriptOptions& options) {
  // The failure line goes to standard error in both output modes. The summary's exit code is
  // returned unchanged.
  if (options.json) printJsonLine(resultEvent(s));
  printProgramError(failureLine(s, options.restartTimeoutS));
  return s.exitCode;
}

}  // namespace

int runCheck(const GlobalSelection& selection, const ScriptOptions& options) {
  const std::optional<QList<CheckedFile>> files = loadFiles(selection, options);
  if (!files) return kExitFileRefused;
  DeviceReading reading(QStringLiteral("check"), options);
  std::optional<RunSummary> summary = reading.run(selection, *files);
  if (!summary) return kExitFailed;
  RunSummary& s = *summary;
  // Any result other than "checked" ends the run here, before the relations are looked at.
  if (s.result != QLatin1String("checked")) return endWithoutComparison(s, options);
  // One incompatible side makes the whole run incompatible. The reason is the network side's when
  // that side is incompatible, otherwise the I2C side's.
  const bool incompatible = s.network.relation == QLatin1String("incompatible") ||
                            s.i2c.relation == QLatin1String("incompatible");
  if (incompatible) {
    s.result = QStringLiteral("incompatible");
    s.exitCode = kExitIncompatible;
    s.reason = s.network.relation == QLatin1String("incompatible") ? s.network.reason : s.i2c.reason;
  }
  // In JSON mode the single result event is the whole output.
  if (options.json) {
    printJsonLine(resultEvent(s));
    return s.exitCode;
  }
  // The network line needs both a read and a loaded .bin. The .web line only reports the content
  // size. The I2C line depends on the read alone.
  if (s.network.read && fileOf(*files, FirmwareKind::Bin)) printOutputLine(deviceLabel(s, false) + QStringLiteral(": ") + relationText(s.network));
  if (const CheckedFile* web = fileOf(*files, FirmwareKind::Web))
    printOutputLine(s.ip + QStringLiteral(" .web: %1 bytes would be uploaded").arg(web->firmware.content.size()));
  if (s.i2c.read) printOutputLine(deviceLabel(s, true) + QStringLiteral(": ") + relationText(s.i2c));
  return s.exitCode;
}

namespace {

// Whether a device runs exactly its file's type and version; the line that says so.
bool verifyDevice(const DeviceFacts& d, const QString& label, bool json) {
  // A match needs all three: the device was read, its type equals the file's type, and its running
  // version equals the file's version. The text names the first condition that fails.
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
  // In JSON mode the line is built but not printed; only the result counts.
  if (!json) printOutputLine(line);
  return match;
}

}  // namespace

int runVerify(const GlobalSelection& selection, const ScriptOptions& options) {
  const std::optional<QList<CheckedFile>> files = loadFiles(selection, options);
  if (!files) return kExitFileRefused;
  DeviceReading reading(QStringLiteral("verify"), options);
  std::optional<RunSummary> summary = reading.run(selection, *files);
  if (!summary) return kExitFailed;
  RunSummary& s = *summary;
  if (s.result != QLatin1String("checked")) return endWithoutComparison(s, options);
  // With neither a .bin nor a .bi2 (a .web alone), nothing is compared and the run reports
  // "match".
  bool match = true;
  // verifyDevice comes before `&& match`, so a second device is still checked and printed after a
  // first mismatch.
  if (fileOf(*files, FirmwareKind::Bin)) match = verifyDevice(s.network, deviceLabel(s, false), options.json) && match;
  if (fileOf(*files, FirmwareKind::Bi2)) match = verifyDevice(s.i2c, deviceLabel(s, true), options.json) && match;
  s.result = match ? QStringLiteral("match") : QStringLiteral("mismatch");
  // The exit code follows the final "match" or "mismatch", replacing the one the check run set.
  s.exitCode = exitCodeFor(s.result);
  if (!match) s.reason = QStringLiteral("the device does not run the file's type and version");
  if (options.json) printJsonLine(resultEvent(s));
  return s.exitCode;
}

namespace {

// kNoVersion stands for an open bound. With both bounds open the text is "any hardware". With only
// the minimum open it reads "hardware any to " followed by the maximum's version text.
QString boundsText(const orvane::FileIdentification& id) {
  auto bound = [](orvane::proto::PackedVersion v) {
    return v == orvane::proto::kNoVersion ? QStringLiteral("any") : versionText(v);
  };
  if (id.fileMinHardware == orvane::proto::kNoVersion && id.fileMaxHardware == orvane::proto::kNoVersion)
    return QStringLiteral("any hardware");
  return QStringLiteral("hardware %1 to %2").arg(bound(id.fileMinHardware), bound(id.fileMaxHardware));
}

// A .web object carries only the file facts. A .bin or .bi2 object adds the identification's type,
// version, minimum firmware and hardware bounds.
QJsonObject fileObject(const CheckedFile& f) {
  const RunFile facts = runFile(QString::fromLatin1(kindName(f.kind)), f.path, f.firmware.content);
  QJsonObject o{{QStringLiteral("event"), QStringLiteral("file")}, {QStringLiteral("kind"), facts.kind},
                {QStringLiteral("name"), facts.name},      {QStringLiteral("path"), facts.path},
                {QStringLiteral("size"), facts.size},      {QStringLiteral("sha256"), facts.sha256}};
  if (f.kind == FirmwareKind::Web) return o;
  const orvane::FileIdentification& id = f.firmware.identification;
  o.insert(QStringLiteral("type"), typeJson(id.fileFirmwareType));
  o.insert(QStringLiteral("version"), versionJson(id.fileFirmwareVersion));
  o.insert(QStringLiteral("minFirmware"), versionJson(id.fileMinDeviceFirmware));
  o.insert(QStringLiteral("minHardware"), versionJson(id.fileMinHardware));
  o.insert(QStringLiteral("maxHardware"), versionJson(id.fileMaxHardware));
  return o;
}

// Gives the same facts as fileObject, in one readable line that ends with the size and the
// SHA-256.
QString fileLine(const CheckedFile& f) {
  const RunFile facts = runFile(QString::fromLatin1(kindName(f.kind)), f.path, f.firmware.content);
  const QString tail = QStringLiteral(", %1 bytes, sha256 %2").arg(facts.size).arg(facts.sha256);
  if (f.kind == FirmwareKind::Web) return facts.name + QStringLiteral(": .web content") + tail;
  const orvane::FileIdentification& id = f.firmware.identification;
  return facts.name + QStringLiteral(": .%1 for type %2, version %3, minimum firmware %4, %5")
                          .arg(QString::fromLatin1(kindName(f.kind)), versionText(id.fileFirmwareType),
                               versionText(id.fileFirmwareVersion), versionText(id.fileMinDeviceFirmware),
                               boundsText(id)) +
         tail;
}

}  // namespace

// No device is contacted. There is one line or JSON object per loaded file, and a refused file
// ends the run before anything is printed.
int runFileCheck(const GlobalSelection& selection, const ScriptOptions& options) {
  const std::optional<QList<CheckedFile>> files = loadFiles(selection, options);
  if (!files) return kExitFileRefused;
  for (const CheckedFile& f : *files) {
    if (options.json) printJsonLine(fileObject(f));
    else printOutputLine(fileLine(f));
  }
  return kExitDone;
}
