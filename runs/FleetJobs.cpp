#include "runs/FleetJobs.h"

#include "runs/ExitCodes.h"
#include "runs/FirmwareStore.h"
#include "runs/FleetReportFile.h"
#include "runs/FleetTargets.h"
#include "runs/ReleaseVerification.h"
#include "discovery/DiscoveryMachine.h"
#include "discovery/ScanOrvaneModule.h"
#include "common/Utilsfunctions.h"

#include <QHash>
#include <QHostAddress>
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

using orvane::FirmwareKind;

namespace {


// Every file of the run, loaded once through the firmware store and shared by the devices
// that name it; hashed once here, so that no device's record hashes it again. Each file's
// release checks run once too, before any device is contacted: a file the policy refuses
// ends the run.
class FileCache {
 public:
  explicit FileCache(const FleetJobOptions& options) : options_(options), verifier_(options.settings.release) {}

  // The loaded file, or nullptr: no path, or refused (then `error` says why).
  FirmwarePtr load(FirmwareKind kind, const QString& path, bool fromCommandLine) {
    if (path.isEmpty() || path == kNotSelected) return {};
    const FirmwareLoadResult loaded = options_.store->load(path, kind);
    if (!loaded) {
      error = fromCommandLine && options_.refusalLine ? options_.refusalLine(loaded.refusal, kind, path)
                                                      : loaded.refusal.text + QStringLiteral(" (") + path + u')';
      return {};
    }
    loaded.file->sha256();
    if (!signatures_.contains(loaded.file.get())) {
      const FileSignature signature = verifier_.check(*loaded.file);
      const QString line = signatureLine(loaded.file->path, signature, verifier_.policy());
      if (refusedByPolicy(signature, verifier_.policy())) {
        error = line;
        return {};
      }
      if (!line.isEmpty() && options_.notice) options_.notice(line);
      signatures_.insert(loaded.file.get(), signature);
      held_.append(loaded.file);
    }
    return loaded.file;
  }

  // Puts each job's files' release checks into it.
  void sign(QList<UpgradeJob>& jobs) const {
    for (UpgradeJob& job : jobs)
      for (const FirmwarePtr& file : {job.bin, job.web, job.bi2})
        if (file && signatures_.contains(file.get())) job.setSignature(file->kind, signatures_.value(file.get()));
  }

  QString error;

 private:
  const FleetJobOptions& options_;
  ReleaseVerifier verifier_;
  QHash<const StoredFirmware*, FileSignature> signatures_;
  QList<FirmwarePtr> held_;  // keeps the files of signatures_ alive: their addresses are its keys
};

// The files one device gets.
struct DeviceFiles {
  FirmwarePtr bin, web, bi2;
  int i2cAddress = -1;
  bool any() const { return bin || web || bi2; }
};

UpgradeJob makeJob(const QString& ip, const DeviceFiles& files) {
  UpgradeJob job;
  job.ip = ip;
  job.bin = files.bin;
  job.web = files.web;
  job.bi2 = files.bi2;
  job.i2cAddress = files.bi2 ? files.i2cAddress : -1;
  return job;
}

// The command line's files: the defaults of the targets.
bool loadCommandLineFiles(const GlobalSelection& selection, FileCache& cache, DeviceFiles& files) {
  files.bin = cache.load(FirmwareKind::Bin, selection.BinFileName, true);
  if (cache.error.isEmpty()) files.web = cache.load(FirmwareKind::Web, selection.WebFileName, true);
  if (cache.error.isEmpty()) files.bi2 = cache.load(FirmwareKind::Bi2, selection.Bi2FileName, true);
  files.i2cAddress = selection.I2CAddress.toInt();
  return cache.error.isEmpty();
}

FleetJobList refused(const QString& error, int exitCode) {
  FleetJobList list;
  list.error = error;
  list.exitCode = exitCode;
  return list;
}

// What answered the discovery request, by address.
struct Identity {
  QString name, mac;
  std::optional<quint32> type, version;
};

Identity identityOf(const ORVCOrvaneDevice& d) {
  return {d.nameRead ? d.deviceName : QString(), d.macAddressText, d.typeNumber(), d.fwVersionNumber()};
}

// Whether a file of `files` is for a device of `type`: the .bin's type, a gateway for a
// .bi2 (its bus is asked when the device runs), or a .web alone (it names no type).
bool filesFit(const DeviceFiles& files, quint32 type) {
  if (files.bin && quint32(files.bin->firmware.identification.fileFirmwareType) == type) return true;
  if (files.bi2 && orvane::proto::isGatewayType(type)) return true;
  return !files.bin && !files.bi2 && files.web;
}

// A type as a person reads it: "18.3", with the device's own name where it told one.
QString typeShown(quint32 type, const QString& name) {
  const QString number = orvane::proto::versionText(orvane::proto::PackedVersion(type));
  const QString shownName = printableText(name).trimmed();
  return shownName.isEmpty() ? number : number + QStringLiteral(" (") + shownName + u')';
}

// The types the files are for: "1.3", "1.3 or a gateway (for the .bi2)".
QString fileTypesText(const DeviceFiles& files) {
  QStringList types;
  if (files.bin) types << orvane::proto::versionText(files.bin->firmware.identification.fileFirmwareType);
  if (files.bi2) types << QStringLiteral("a gateway (the .bi2's I2C device)");
  return types.join(QStringLiteral(" or "));
}

// A device that a range, block or discovery found but that no file of the run is for:
// listed, left alone, not a failure.
RunSummary skippedDevice(const QString& ip, const Identity& id, const DeviceFiles& files) {
  RunSummary s;
  s.ip = ip;
  s.name = id.name;
  s.mac = id.mac;
  s.network.read = true;
  s.network.type = qint32(*id.type);
  s.network.from = s.network.to = id.version ? orvane::proto::PackedVersion(*id.version) : orvane::proto::kNoVersion;
  s.network.toKnown = id.version.has_value();
  s.networkType = s.network.type;
  for (const FirmwarePtr& f : {files.bin, files.web, files.bi2})
    if (f) s.files.append(f->hashedRecord());
  setResult(s, RunResult::Skipped,
            QStringLiteral("other type: the device is %1, the files are for %2")
                .arg(typeShown(*id.type, id.name), fileTypesText(files)));
  s.started = QDateTime::currentDateTimeUtc();
  return s;
}

}  // namespace

namespace {

// What answered the probe: the identity of each address that answered, and the notes.
struct Probe {
  QHash<QString, Identity> found;
  FleetProbeNotes notes;
};

// Asks every address for its identity (routed devices too): one record per address.
Probe probe(const std::vector<quint32>& addresses, const FleetJobOptions& options) {
  const ProbeStatus& status = options.status;
  Probe result;
  ORVCScanOrvaneDevice scan(options.settings.discoveryReplyWaitMs, options.settings.discovery);
  showProbeProgress(scan, status);
  scan.scanAddresses(addresses);
  if (status) status(QString());
  for (const auto& d : scan.networkDevices()) result.found.insert(d->ipAddressText, identityOf(*d));
  result.notes = fleetProbeNotes(scan);
  return result;
}

// A target line's own files, or the command line's when it names none.
bool lineFiles(const FleetTargetLine& line, const DeviceFiles& defaults, FileCache& cache, DeviceFiles& files) {
  const FleetFiles& named = line.files;
  if (named.bin.isEmpty() && named.web.isEmpty() && named.bi2.isEmpty()) {
    files = defaults;
    return true;
  }
  files.bin = cache.load(FirmwareKind::Bin, named.bin, false);
  if (cache.error.isEmpty()) files.web = cache.load(FirmwareKind::Web, named.web, false);
  if (cache.error.isEmpty()) files.bi2 = cache.load(FirmwareKind::Bi2, named.bi2, false);
  files.i2cAddress = named.i2cAddress;
  return cache.error.isEmpty();
}

FleetJobList targetJobs(const DeviceFiles& defaults, FileCache& cache, const FleetJobOptions& options) {
  const QString& path = options.fleet;
  const FleetTargets targets = readFleetTargetsFile(path);
  if (!targets.ok()) return refused(targets.error, kExitRefused);
  QList<DeviceFiles> filesOfLine;
  for (const FleetTargetLine& line : targets.lines) {
    DeviceFiles files;
    if (!lineFiles(line, defaults, cache, files))
      return refused(path + QStringLiteral(" line %1: ").arg(line.line) + cache.error, kExitFileRefused);
    if (!files.any())
      return refused(path + QStringLiteral(" line %1: no file for %2: name bin=, web= or bi2= with i2ca= on the "
                                           "line, or -B, -W or -B2 with -I2CA on the command line")
                                .arg(line.line)
                                .arg(ipv4Text(line.first)),
                     kExitRefused);
    filesOfLine.append(files);
  }
  const Probe probed = probe(fleetTargetAddresses(targets), options);
  const QHash<QString, Identity>& found = probed.found;
  FleetJobList list;
  list.notes = probed.notes;
  for (qsizetype i = 0; i < targets.lines.size(); ++i) {
    const FleetTargetLine& line = targets.lines[i];
    for (quint64 a = line.first; a <= line.last; ++a) {
      const QString ip = ipv4Text(quint32(a));
      const auto it = found.constFind(ip);
      if (line.block && it == found.constEnd()) continue;
      // An address named alone is meant: the device's checks say why it does not fit.
      const bool foundInRange = line.block || line.first != line.last;
      if (foundInRange && it->type && !filesFit(filesOfLine[i], *it->type)) {
        list.skip(skippedDevice(ip, *it, filesOfLine[i]));
        continue;
      }
      UpgradeJob job = makeJob(ip, filesOfLine[i]);
      if (it != found.constEnd()) {
        job.name = it->name;
        job.mac = it->mac;
      }
      list.jobs.append(job);
    }
  }
  return list;
}

// The gateways (by index into `gateways`) whose bus holds a device of `type` at `i2c`;
// the buses are scanned `jobs` at a time, all on this thread: each scan is a discovery
// machine with its own socket and deadline, and one wait serves them all (whichever is
// readable or due goes on). A terminal shows how many are done. A scan cut short by its
// deadline is a limit of the discovery: it goes into `notes`.
std::vector<bool> busesHolding(const QStringList& gateways, int i2c, quint32 type, const RunSettings& settings,
                               FleetProbeNotes& notes, const ProbeStatus& status) {
  struct BusScan {
    qsizetype gateway = 0;
    std::unique_ptr<ORVCScanOrvaneDevice> engine;
    std::unique_ptr<orvane::discovery::DiscoveryMachine> machine;
  };
  std::vector<bool> holds(size_t(gateways.size()), false), cutShort(size_t(gateways.size()), false);
  std::vector<BusScan> going;
  qsizetype next = 0, done = 0;
  const auto showDone = [&] {
    if (status)
      status(QStringLiteral("Scanning I2C buses: %1 of %2 gateways done").arg(done).arg(gateways.size()));
  };
  showDone();
  while (done < gateways.size()) {
    while (next < gateways.size() && qsizetype(going.size()) < std::max(1, settings.probeJobs)) {
      BusScan scan{next, std::make_unique<ORVCScanOrvaneDevice>(settings.discoveryReplyWaitMs, settings.discovery),
                   nullptr};
      scan.machine = scan.engine->startI2cBusScan(gateways[next++]);
      going.push_back(std::move(scan));
    }
    std::vector<orvane::discovery::DiscoveryMachine*> machines;
    for (const BusScan& scan : going) machines.push_back(scan.machine.get());
    orvane::discovery::stepWhenDue(machines);
    for (auto it = going.begin(); it != going.end();) {
      if (!it->machine->finished()) {
        ++it;
        continue;
      }
      for (const auto& d : it->engine->i2cDevices())
        if (d->i2cAddress == i2c && d->typeNumber() == type) holds[size_t(it->gateway)] = true;
      cutShort[size_t(it->gateway)] = it->engine->i2cScanCutShort();
      it = going.erase(it);
      ++done;
      showDone();
    }
  }
  if (status) status(QString());
  for (qsizetype i = 0; i < gateways.size(); ++i)
    if (cutShort[size_t(i)])
      notes.limits << QStringLiteral("the I2C bus scan of %1 ended at its deadline; devices on that bus may be missing")
                          .arg(gateways[i]);
  return holds;
}

// "discover": the devices of the .bin's type, and the gateways with a device of the .bi2's
// type at the I2C address; in the order of their addresses.
FleetJobList discoverJobs(const DeviceFiles& files, const RunSettings& settings, const ProbeStatus& status) {
  ORVCScanOrvaneDevice scan(settings.discoveryReplyWaitMs, settings.discovery);
  scan.scanOrvaneDevice(DeviceKey::Address);
  FleetJobList list;
  list.notes = fleetProbeNotes(scan);
  std::vector<const ORVCOrvaneDevice*> devices;
  for (const auto& d : scan.networkDevices()) devices.push_back(d.get());
  std::sort(devices.begin(), devices.end(), [](const ORVCOrvaneDevice* a, const ORVCOrvaneDevice* b) {
    return QHostAddress(a->ipAddressText).toIPv4Address() < QHostAddress(b->ipAddressText).toIPv4Address();
  });
  QStringList gateways;
  for (const ORVCOrvaneDevice* d : devices)
    if (files.bi2 && d->isGateway()) gateways.append(d->ipAddressText);
  const std::vector<bool> holding =
      files.bi2 ? busesHolding(gateways, files.i2cAddress, quint32(files.bi2->firmware.identification.fileFirmwareType),
                               settings, list.notes, status)
                : std::vector<bool>{};
  for (const ORVCOrvaneDevice* d : devices) {
    DeviceFiles own;
    if (files.bin && d->typeNumber() == quint32(files.bin->firmware.identification.fileFirmwareType)) {
      own.bin = files.bin;
      own.web = files.web;
    }
    const qsizetype g = gateways.indexOf(d->ipAddressText);
    if (g >= 0 && holding[size_t(g)]) {
      own.bi2 = files.bi2;
      own.i2cAddress = files.i2cAddress;
    }
    const Identity id = identityOf(*d);
    if (!own.any()) {
      if (id.type) list.skip(skippedDevice(d->ipAddressText, id, files));
      continue;
    }
    UpgradeJob job = makeJob(d->ipAddressText, own);
    job.name = id.name;
    job.mac = id.mac;
    list.jobs.append(job);
  }
  return list;
}

// --retry: the devices an earlier run did not finish, each with its own files unless the
// command line names files; a file that cannot be loaded refuses the run.
FleetJobList retryJobs(const QString& path, const DeviceFiles& defaults, FileCache& cache) {
  const RetryList retry = readRetryFile(path);
  if (!retry.ok()) return refused(retry.error, kExitRefused);
  FleetJobList list;
  for (const RetryDevice& d : retry.devices) {
    DeviceFiles files = defaults;
    if (!defaults.any()) {
      files.bin = cache.load(FirmwareKind::Bin, d.bin, false);
      if (cache.error.isEmpty()) files.web = cache.load(FirmwareKind::Web, d.web, false);
      if (cache.error.isEmpty()) files.bi2 = cache.load(FirmwareKind::Bi2, d.bi2, false);
      files.i2cAddress = d.i2cAddress;
      if (!cache.error.isEmpty())
        return refused(QStringLiteral("--retry ") + path + QStringLiteral(", ") + d.ip + QStringLiteral(": ") +
                           cache.error,
                       kExitFileRefused);
      if (!files.any() || (files.bi2 && files.i2cAddress < 0))
        return refused(QStringLiteral("--retry ") + path + QStringLiteral(", ") + d.ip +
                           QStringLiteral(": no file listed for it; give -B, -W or -B2 with -I2CA"),
                       kExitRefused);
    }
    UpgradeJob job = makeJob(d.ip, files);
    job.name = d.name;
    job.mac = d.mac;
    job.attempt = d.attempt + 1;
    list.jobs.append(job);
  }
  return list;
}

}  // namespace

QList<RunSummary> FleetJobList::withSkipped(const QList<RunSummary>& results) const {
  QList<RunSummary> out;
  qsizetype s = 0;
  for (qsizetype j = 0; j <= results.size(); ++j) {
    while (s < skipped.size() && skippedAt[s] <= j) out.append(skipped[s++]);
    if (j < results.size()) out.append(results[j]);
  }
  while (s < skipped.size()) out.append(skipped[s++]);
  return out;
}

FleetJobList buildFleetJobs(const GlobalSelection& selection, const FleetJobOptions& options) {
  FileCache cache(options);
  DeviceFiles defaults;
  if (!loadCommandLineFiles(selection, cache, defaults)) return refused(cache.error, kExitFileRefused);
  if (!options.retry.isEmpty()) return retryJobs(options.retry, defaults, cache);
  FleetJobList list = options.fleet == QLatin1String(kFleetDiscover)
                          ? discoverJobs(defaults, options.settings, options.status)
                          : targetJobs(defaults, cache, options);
  if (list.ok() && list.jobs.isEmpty()) {
    // Nothing to run: most likely the wrong file, or the wrong site.
    const QString others = list.skipped.isEmpty()
                               ? QString()
                               : QStringLiteral(" (%1 device(s) of other types answered)").arg(list.skipped.size());
    FleetJobList none = refused(options.fleet == QLatin1String(kFleetDiscover)
                                    ? QStringLiteral("--fleet discover: no listed device is of the files' type") + others
                                : list.skipped.isEmpty()
                                    ? QStringLiteral("--fleet: no device answered in the ranges and blocks of ") +
                                          options.fleet
                                    : QStringLiteral("--fleet: no device in the ranges and blocks of ") + options.fleet +
                                          QStringLiteral(" is of the files' type") + others,
                                kExitUnreachable);
    none.notes = list.notes;
    return none;
  }
  cache.sign(list.jobs);
  return list;
}

FleetProbeNotes fleetProbeNotes(const ORVCScanOrvaneDevice& scan) {
  FleetProbeNotes notes;
  const DiscoveryTally& tally = scan.tally();
  notes.extraRecords = tally.extraRecords;
  notes.strayReplies = tally.strayDatagrams;
  // The MACs by the addresses that claimed them, in the order of the addresses. A record
  // without a MAC keeps the default text, which no MAC sent can give: not a claim.
  const QString noMac = ORVCOrvaneDevice().macAddressText;
  std::map<QString, std::vector<quint32>> claims;
  for (const auto& d : scan.networkDevices())
    if (d->macAddressText != noMac) claims[d->macAddressText].push_back(QHostAddress(d->ipAddressText).toIPv4Address());
  for (auto& [mac, addresses] : claims) {
    if (addresses.size() < 2) continue;
    std::sort(addresses.begin(), addresses.end());
    FleetProbeNotes::MacConflict conflict{mac, {}};
    for (quint32 a : addresses) conflict.ips << ipv4Text(a);
    notes.conflicts.append(conflict);
  }
  if (tally.recordLimitHit)
    notes.limits << QStringLiteral("more than %1 devices answered the discovery; the others are not in this run")
                        .arg(kMaxNetworkDevicesPerScan);
  if (tally.timeLimitHit)
    notes.limits << QStringLiteral("replies were still arriving when the reply wait ended (a host kept sending); "
                                   "devices may be missing from this run");
  return notes;
}

QString probeProgressText(const DiscoveryProgress& p) {
  return QStringLiteral("Asking addresses: %1 of %2 asked, %3 answered").arg(p.asked).arg(p.total).arg(p.answered);
}

void showProbeProgress(ORVCScanOrvaneDevice& scan, const ProbeStatus& status) {
  if (!status) return;
  scan.setProgressHandler([status](const DiscoveryProgress& p) { status(probeProgressText(p)); });
}

QStringList FleetProbeNotes::lines() const {
  QStringList out;
  for (const MacConflict& c : conflicts) {
    QStringList ips = c.ips;
    const QString last = ips.takeLast();
    out << QStringLiteral("warning: MAC %1 is claimed by %2 and %3 (each address is a device of its own here)")
               .arg(printableText(c.mac), ips.join(QStringLiteral(", ")), last);
  }
  for (const QString& limit : limits) out << QStringLiteral("limit: ") + limit;
  if (extraRecords > 0 || strayReplies > 0)
    out << QStringLiteral("ignored: %1 further records of addresses that had answered already, %2 replies from "
                          "addresses that were not asked")
               .arg(extraRecords)
               .arg(strayReplies);
  return out;
}
