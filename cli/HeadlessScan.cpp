#include "cli/HeadlessScan.h"

#include "runs/ExitCodes.h"
#include "runs/FleetJobs.h"
#include "runs/FleetTargets.h"
#include "runs/MetricsFile.h"
#include "runs/MqttPublisher.h"
#include "runs/Configuration.h"
#include "runs/ScanJob.h"
#include "cli/TerminalProgress.h"
#include "common/UiHooks.h"
#include "common/Utilsfunctions.h"
#include "discovery/ScanOrvaneModule.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace {

void writeStdout(const QByteArray& bytes) {
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
  std::fflush(stdout);
}

void writeStderr(const QString& text) {
  const QByteArray bytes = text.toUtf8() + '\n';
  std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
  std::fflush(stderr);
}

using Records = std::vector<const ORVCOrvaneDevice*>;

// The order the scan dialogs show: ascending caption, compared by character codes.
Records sortedBy(const std::vector<std::unique_ptr<ORVCOrvaneDevice>>& devices,
                 QString ORVCOrvaneDevice::*caption) {
  Records records;
  records.reserve(devices.size());
  for (const auto& d : devices) records.push_back(d.get());
  std::stable_sort(records.begin(), records.end(), [caption](const ORVCOrvaneDevice* a, const ORVCOrvaneDevice* b) {
    return QString::compare(a->*caption, b->*caption, Qt::CaseSensitive) < 0;
  });
  return records;
}

// A value as scripts read it: the number beside the text shown, or null when the device
// sent no such value.
QJsonValue numberAndText(std::optional<quint32> number, const QString& text) {
  if (!number) return QJsonValue(QJsonValue::Null);
  return QJsonObject{{QStringLiteral("number"), qint64(*number)}, {QStringLiteral("text"), text}};
}

QJsonValue nameValue(const ORVCOrvaneDevice& d) {
  return d.nameRead ? QJsonValue(d.deviceName) : QJsonValue(QJsonValue::Null);
}

// One listed column: its JSON key, the record's text shown in the tab-separated line, and
// the value in the JSON object.
struct Column {
  const char* key;
  QString ORVCOrvaneDevice::*text;
  QJsonValue (*json)(const ORVCOrvaneDevice&);
};

QJsonValue macJson(const ORVCOrvaneDevice& d) { return d.macAddressText; }
QJsonValue ipJson(const ORVCOrvaneDevice& d) { return d.ipAddressText; }
QJsonValue i2cAddressJson(const ORVCOrvaneDevice& d) { return int(d.i2cAddress); }
QJsonValue typeJson(const ORVCOrvaneDevice& d) { return numberAndText(d.typeNumber(), d.typeText); }
QJsonValue fwJson(const ORVCOrvaneDevice& d) { return numberAndText(d.fwVersionNumber(), d.fwVersionText); }
QJsonValue hwJson(const ORVCOrvaneDevice& d) { return numberAndText(d.hwVersionNumber(), d.hwVersionText); }

const Column kType{"type", &ORVCOrvaneDevice::typeText, typeJson};
const Column kFw{"fw", &ORVCOrvaneDevice::fwVersionText, fwJson};
const Column kHw{"hw", &ORVCOrvaneDevice::hwVersionText, hwJson};
const Column kName{"name", &ORVCOrvaneDevice::deviceName, nameValue};

const std::vector<Column> kNetworkColumns = {{"mac", &ORVCOrvaneDevice::macAddressText, macJson},
                                             {"ip", &ORVCOrvaneDevice::ipAddressText, ipJson},
                                             kType, kFw, kHw, kName};

const std::vector<Column> kI2cColumns = {{"i2cAddress", &ORVCOrvaneDevice::i2cAddressText, i2cAddressJson},
                                         kType, kFw, kHw, kName};

// The devices as a JSON array of objects with the columns' keys.
QJsonArray devicesJson(const Records& records, const std::vector<Column>& columns) {
  QJsonArray array;
  for (const ORVCOrvaneDevice* d : records) {
    QJsonObject object;
    for (const Column& c : columns) object.insert(QLatin1String(c.key), c.json(*d));
    array.append(object);
  }
  return array;
}

// Tab-separated lines, or a JSON array of objects with the columns' keys.
// One device a line, tab-separated; a field (a name from the network) never breaks a line.
void printDevices(const Records& records, const std::vector<Column>& columns, bool json) {
  if (json) {
    writeStdout(QJsonDocument(devicesJson(records, columns)).toJson(QJsonDocument::Indented));
    return;
  }
  QByteArray out;
  // A person reading a terminal gets the columns' names; a script reading a pipe gets the
  // devices alone, as always.
  if (::isatty(STDOUT_FILENO) == 1) {
    QStringList names;
    for (const Column& c : columns) names << QString::fromLatin1(c.key).toUpper();
    out += names.join(QLatin1Char('\t')).toUtf8() + '\n';
  }
  for (const ORVCOrvaneDevice* d : records) {
    QStringList fields;
    for (const Column& c : columns) fields << printableText(d->*c.text);
    out += fields.join(QLatin1Char('\t')).toUtf8() + '\n';
  }
  writeStdout(out);
}

// The listing in the metrics file, when one is set: the inventory alone, no run; and at
// the MQTT broker, when one is set, as the site's inventory (after the messages earlier
// runs left in the spool). The devices of an I2C bus are named by their gateway's address.
void recordListing(const RunSettings& settings, const Records& records, const std::vector<Column>& columns,
                   const QString& gateway = {}) {
  QList<MetricsDevice> listed;
  for (const ORVCOrvaneDevice* d : records)
    listed << (gateway.isEmpty() ? metricsDeviceOf(*d) : metricsDeviceOf(*d, int(d->i2cAddress), gateway));
  recordMetrics(settings, std::nullopt, listed);
  if (!settings.mqtt.enabled()) return;
  MqttPublisher publisher(settings.mqtt, settings.siteName(), QUuid::createUuid().toString(QUuid::WithoutBraces));
  publisher.start();
  publisher.publishInventory(devicesJson(records, columns));
  for (const QString& line : publisher.finish().lines) writeStderr(QStringLiteral("orvane-upgrader: ") + line);
}

// The value of a listing's option NAME VALUE, when given; false (said) when VALUE is missing.
bool listingValue(const QStringList& arguments, const QString& name, const QString& what, QString& value) {
  const qsizetype option = arguments.indexOf(name);
  if (option < 0) return true;
  value = option + 1 < arguments.size() ? arguments.at(option + 1) : QString();
  if (!value.isEmpty() && !value.startsWith(QLatin1String("--"))) return true;
  writeStderr(QStringLiteral("orvane-upgrader: %1 needs %2").arg(name, what));
  return false;
}

// The settings of a listing: "--metrics-file FILE" over the configuration's metrics-file
// (a relative FILE is taken from the current directory), "--site NAME" over its site.
// False when a value is missing or refused; the line is said.
bool withListingOptions(const QStringList& arguments, RunSettings& settings) {
  QString path, site, broker;
  if (!listingValue(arguments, QStringLiteral("--metrics-file"), QStringLiteral("FILE, the metrics file to write"),
                    path) ||
      !listingValue(arguments, QStringLiteral("--site"), QStringLiteral("NAME, the site's name"), site) ||
      !listingValue(arguments, QStringLiteral("--mqtt-broker"), QStringLiteral("HOST[:PORT]"), broker))
    return false;
  if (!path.isEmpty()) settings.metricsFile = QDir::isAbsolutePath(path) ? path : QDir::currentPath() + u'/' + path;
  if (!broker.isEmpty()) {
    if (const QString why = parseMqttBroker(broker, settings.mqtt.host, settings.mqtt.port); !why.isEmpty()) {
      writeStderr(QStringLiteral("orvane-upgrader: --mqtt-broker ") + printableText(why));
      return false;
    }
  }
  if (arguments.contains(QStringLiteral("--no-publish"))) settings.mqtt.publish = false;
  if (site.isEmpty()) return true;
  if (const QString why = siteNameProblem(site); !why.isEmpty()) {
    writeStderr(QStringLiteral("orvane-upgrader: --site ") + printableText(why));
    return false;
  }
  settings.site = site;
  return true;
}

// "--scan-i2c ADDRESS": the bus behind one gateway. No list answer at all is told apart
// from an empty bus: the first is the exit code for an unreachable device.
int scanI2cBus(const QString& address, bool json, const RunSettings& settings) {
  ORVCScanOrvaneDevice scanner(settings.discoveryReplyWaitMs, settings.discovery);
  ScanJob scan;
  scan.startI2cBusScan(scanner, address);
  scan.runToEnd();
  if (!scanner.i2cScanAnswered()) {
    writeStderr(QStringLiteral("orvane-upgrader: ") + address +
                QStringLiteral(" did not answer the I2C bus scan (not a gateway, service not running, or switched off)"));
    return kExitUnreachable;
  }
  const Records records = sortedBy(scanner.i2cDevices(), &ORVCOrvaneDevice::i2cAddressText);
  printDevices(records, kI2cColumns, json);
  recordListing(settings, records, kI2cColumns, address);
  return kExitDone;
}

// "--scan --targets FILE": every address of the file's lines, asked as a fleet's probe asks
// them: one line per address that answered, MAC conflicts and ignored replies on standard
// error. A listing cut short by a limit may miss devices: it ends with the exit code of an
// unreachable device. The files a line names are for a fleet run; a listing ignores them.
int scanTargets(const QString& path, bool json, const RunSettings& settings) {
  const FleetTargets targets = readFleetTargetsFile(path);
  if (!targets.ok()) {
    writeStderr(QStringLiteral("orvane-upgrader: ") + targets.error);
    return kExitRefused;
  }
  StatusLine status;
  ORVCScanOrvaneDevice scanner(settings.discoveryReplyWaitMs, settings.discovery);
  ScanJob scan;
  QObject::connect(&scan, &ScanJob::progress, [&status](const DiscoveryProgress& p) { status.show(probeProgressText(p)); });
  scan.startAddressScan(scanner, fleetTargetAddresses(targets));
  const bool sent = scan.runToEnd();
  status.clear();
  const Records records = sortedBy(scanner.networkDevices(), &ORVCOrvaneDevice::macAddressText);
  printDevices(records, kNetworkColumns, json);
  if (sent) recordListing(settings, records, kNetworkColumns);
  const FleetProbeNotes notes = fleetProbeNotes(scanner);
  for (const QString& line : notes.lines()) writeStderr(QStringLiteral("orvane-upgrader: ") + line);
  if (!sent) {
    writeStderr(QStringLiteral("No discovery request could be sent to the addresses of ") + path +
                QStringLiteral("; see the error log for the cause."));
    return kExitFailed;
  }
  return notes.limitHit() ? kExitUnreachable : kExitDone;
}

}  // namespace

bool isHeadlessScanRequest(const QStringList& arguments) {
  return arguments.contains(QStringLiteral("--scan")) || arguments.contains(QStringLiteral("--scan-i2c"));
}

int runHeadlessScan(const QStringList& arguments, const RunSettings& configured) {
  const bool json = arguments.contains(QStringLiteral("--json"));
  RunSettings settings = configured;
  if (!withListingOptions(arguments, settings)) return kExitRefused;

  // Without a window there is nobody to click a message box away: boxes (such as
  // "Unknown variable in IP Packet.") become lines on standard error.
  orvane::ui::setMessageBoxHandler([](const QString& caption, const QString& text, orvane::ui::BoxIcon) {
    writeStderr(caption.isEmpty() ? text : caption + QStringLiteral(": ") + text);
  });

  const qsizetype i2cOption = arguments.indexOf(QStringLiteral("--scan-i2c"));
  const qsizetype targetsOption = arguments.indexOf(QStringLiteral("--targets"));
  if (targetsOption >= 0 && (i2cOption >= 0 || !arguments.contains(QStringLiteral("--scan")))) {
    writeStderr(QStringLiteral("orvane-upgrader: --targets FILE goes with --scan (not with --scan-i2c)"));
    return kExitRefused;
  }
  if (targetsOption >= 0) {
    const QString path = targetsOption + 1 < arguments.size() ? arguments.at(targetsOption + 1) : QString();
    if (path.isEmpty() || path.startsWith(QLatin1String("--"))) {
      writeStderr(QStringLiteral("orvane-upgrader: --targets needs FILE, a targets file (one address, range or "
                                 "CIDR block a line)"));
      return kExitRefused;
    }
    return scanTargets(path, json, settings);
  }
  if (i2cOption >= 0) {
    const QString address = i2cOption + 1 < arguments.size() ? arguments.at(i2cOption + 1) : QString();
    if (!isValidIpText(address)) {
      writeStderr(QStringLiteral("--scan-i2c needs the IPv4 address of the network device in dotted decimal "
                                 "(for example 10.0.0.5), got \"") +
                  address + QStringLiteral("\"."));
      return kExitRefused;
    }
    return scanI2cBus(address, json, settings);
  }

  ORVCScanOrvaneDevice scanner(settings.discoveryReplyWaitMs, settings.discovery);
  ScanJob scan;
  scan.startNetworkScan(scanner);
  const bool sent = scan.runToEnd();
  const Records records = sortedBy(scanner.networkDevices(), &ORVCOrvaneDevice::macAddressText);
  printDevices(records, kNetworkColumns, json);
  if (sent) recordListing(settings, records, kNetworkColumns);
  if (!sent) {
    // The devices listed answered the interfaces tried before the failure; the error
    // log names the interface step that failed.
    writeStderr(QStringLiteral("The discovery request could not be sent on every interface (sendSocket failed.); "
                               "the list may be incomplete. See the error log for the cause."));
    return kExitFailed;
  }
  return kExitDone;
}
