/*
 * Turns history records, scan listings and a run's summaries into MetricsDevice values, merges
 * them by address and I2C address in a SiteInventory, and renders the devices and an optional run
 * as Prometheus text. writeMetricsFile feeds the history into the inventory first and lays the
 * fresh devices over it, so this run's facts win, then writes the text atomically. Each series
 * gets its HELP and TYPE lines once, followed by one sample per device or per result word.
 * recordMetrics is the call made after a run or listing, and on a failed write it only prints a
 * line.
 */
#include "runs/MetricsFile.h"

#include "common/AtomicFile.h"
#include "common/History.h"
#include "common/Utilsfunctions.h"
#include "discovery/ORVCOrvaneDevice.h"

#include <algorithm>

namespace {

// The key a device is known by, as the history's readers name it: address and I2C address.
QString metricsDeviceKey(const MetricsDevice& d) { return d.ip + u'|' + QString::number(d.i2cAddress); }

// The text of a {"number", "text"} value of a record; empty for null.
QString metricsValueText(const QJsonValue& value) { return value.toObject().value(QStringLiteral("text")).toString(); }

}  // namespace

QString prometheusLabelValue(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    if (c == u'\\') out += QStringLiteral("\\\\");
    else if (c == u'"') out += QStringLiteral("\\\"");
    else if (c == u'\n') out += QStringLiteral("\\n");
    else out += c;
  }
  return out;
}

namespace {

using MetricsLabels = QList<std::pair<const char*, QString>>;

// Builds name{label="value",...} value plus a line feed, with labels in the given order; for
// example {{"site","s"}} with value 1 gives name{site="s"} 1.
QString metricsSample(const char* name, const MetricsLabels& labels, const QString& value) {
  QStringList parts;
  for (const auto& [label, text] : labels) parts << QLatin1String(label) + QStringLiteral("=\"") + prometheusLabelValue(text) + u'"';
  return QLatin1String(name) + u'{' + parts.join(u',') + QStringLiteral("} ") + value + u'\n';
}

// Every series is declared a gauge; %1 fills the name in both the HELP and the TYPE line.
QString metricsHeader(const char* name, const char* help) {
  return QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n").arg(QLatin1String(name), QLatin1String(help));
}

// Whole seconds since the epoch; any part of a second is dropped.
QString metricsSeconds(const QDateTime& time) { return QString::number(time.toSecsSinceEpoch()); }

// The labels that name a device, and those that tell its facts.
MetricsLabels metricsDeviceKeyLabels(const QString& site, const MetricsDevice& d) {
  // These three labels go on every device series so the series join per device; an I2C address of
  // -1 becomes an empty label value, not "-1".
  return {{"site", site},
          {"ip", deviceText(d.ip)},
          {"i2c_address", d.i2cAddress < 0 ? QString() : QString::number(d.i2cAddress)}};
}

// Emits the device series in the order of `devices`, each as a header followed by one sample per
// device. A scan passes withRun false and gets no in_last_run series, since no run marked any
// device.
QString metricsDeviceSeries(const QString& site, const QList<MetricsDevice>& devices, bool withRun) {
  QString text = metricsHeader("orvane_upgrader_device_info",
                               "A device known to the site, its last known facts as labels (the value is 1).");
  for (const MetricsDevice& d : devices) {
    MetricsLabels labels = metricsDeviceKeyLabels(site, d);
    labels += MetricsLabels{{"mac", deviceText(d.mac)},           {"name", deviceText(d.name)},
                            {"type", deviceText(d.type)},         {"firmware", deviceText(d.firmware)},
                            {"result", deviceText(d.result)}};
    text += metricsSample("orvane_upgrader_device_info", labels, QStringLiteral("1"));
  }
  text += metricsHeader("orvane_upgrader_device_last_result_timestamp_seconds",
                        "When the device's last run started (Unix time); devices only listed by a scan have none.");
  for (const MetricsDevice& d : devices) {
    // A device only a scan listed has an invalid resultTime and gets no sample here, so this
    // series can have fewer samples than the info series.
    if (d.resultTime.isValid())
      text += metricsSample("orvane_upgrader_device_last_result_timestamp_seconds", metricsDeviceKeyLabels(site, d),
                            metricsSeconds(d.resultTime));
  }
  if (!withRun) return text;
  text += metricsHeader("orvane_upgrader_device_in_last_run", "1 for a device of the last run, else 0.");
  for (const MetricsDevice& d : devices)
    text += metricsSample("orvane_upgrader_device_in_last_run", metricsDeviceKeyLabels(site, d),
                          d.inLastRun ? QStringLiteral("1") : QStringLiteral("0"));
  return text;
}

// The run's series, each labelled with the site; a run with no stop reason shows
// stop_reason="none" instead of an empty label.
QString metricsRunSeries(const QString& site, const MetricsRun& run) {
  QString text = metricsHeader("orvane_upgrader_last_run_info",
                               "The last run, its mode and stop reason as labels (the value is 1).");
  text += metricsSample("orvane_upgrader_last_run_info",
                        {{"site", site},
                         {"mode", run.mode},
                         {"stop_reason", run.stopReason.isEmpty() ? QStringLiteral("none") : run.stopReason}},
                        QStringLiteral("1"));
  // A table of the three single-sample series, so one loop writes each header and its
  // site-labelled sample.
  const struct {
    const char* name;
    const char* help;
    QString value;
  } values[] = {
      {"orvane_upgrader_last_run_timestamp_seconds", "When the last run started (Unix time).",
       metricsSeconds(run.started)},
      {"orvane_upgrader_last_run_duration_seconds", "How long the last run took.", QString::number(run.seconds, 'f', 3)},
      {"orvane_upgrader_last_run_exit_code", "The exit code of the last run.", QString::number(run.exitCode)},
  };
  for (const auto& v : values) text += metricsHeader(v.name, v.help) + metricsSample(v.name, {{"site", site}}, v.value);
  text += metricsHeader("orvane_upgrader_last_run_devices", "Devices of the last run by result.");
  // Every RunResult from 0 to kRunResultCount-1 gets a sample, and QMap::value gives 0 for a word
  // no device had, so absent results show as 0 rather than vanish.
  for (int i = 0; i < kRunResultCount; ++i) {
    const QString word = toString(RunResult(i));
    text += metricsSample("orvane_upgrader_last_run_devices", {{"site", site}, {"result", word}},
                          QString::number(run.results.value(word)));
  }
  return text;
}

// `newer`'s facts over `older`'s; what `newer` does not know stays.
void metricsMergeInto(MetricsDevice& older, const MetricsDevice& newer) {
  // Member pointers give the four texts one rule: an empty newer text keeps the older one, so a
  // device that reported no firmware keeps the version an earlier record gave.
  for (auto field : {&MetricsDevice::mac, &MetricsDevice::name, &MetricsDevice::type, &MetricsDevice::firmware})
    if (!(newer.*field).isEmpty()) older.*field = newer.*field;
  // The result and its time move together, so resultTime always belongs to the stored result; a
  // scan's device, whose result is empty, changes neither.
  if (!newer.result.isEmpty()) {
    older.result = newer.result;
    older.resultTime = newer.resultTime;
  }
  // Once any merged record marks the device as in the last run, it stays marked.
  older.inLastRun = older.inLastRun || newer.inLastRun;
}

}  // namespace

MetricsRun metricsRunOf(const QString& mode, const QList<RunSummary>& devices, const QDateTime& started,
                        double seconds, int exitCode, FleetStopReason stop) {
  // The start time is stored in UTC and the stop reason as text; results are counted under
  // toString of each summary's result, e.g. two summaries with one result and one with another
  // give the counts 2 and 1.
  MetricsRun run{mode, started.toUTC(), seconds, exitCode, toString(stop), {}};
  for (const RunSummary& s : devices) run.results[toString(s.result)] += 1;
  return run;
}

// Absent fields give empty texts and an I2C address of -1; the firmware is the "to" text, or the
// "from" text when "to" has none.
MetricsDevice metricsDeviceOf(const QJsonObject& record) {
  MetricsDevice d;
  d.ip = record.value(QStringLiteral("ip")).toString();
  d.i2cAddress = record.value(QStringLiteral("i2cAddress")).toInt(-1);
  d.mac = record.value(QStringLiteral("mac")).toString();
  d.name = record.value(QStringLiteral("name")).toString();
  d.type = metricsValueText(record.value(QStringLiteral("type")));
  d.firmware = metricsValueText(record.value(QStringLiteral("to")));
  if (d.firmware.isEmpty()) d.firmware = metricsValueText(record.value(QStringLiteral("from")));
  d.result = record.value(QStringLiteral("result")).toString();
  d.resultTime = historyRecordTime(record);
  return d;
}

// For an I2C device the address is `gateway` and the MAC stays empty; texts are copied only when
// the listing marked them read, so unread ones stay empty and, on merge, leave known facts
// untouched.
MetricsDevice metricsDeviceOf(const ORVCOrvaneDevice& listed, int i2cAddress, const QString& gateway) {
  MetricsDevice d;
  d.ip = i2cAddress < 0 ? listed.ipAddressText : gateway;
  d.i2cAddress = i2cAddress;
  if (i2cAddress < 0) d.mac = listed.macAddressText;
  if (listed.nameRead) d.name = listed.deviceName;
  if (listed.typeRead) d.type = listed.typeText;
  if (listed.versionsRead) d.firmware = listed.fwVersionText;
  return d;
}

void SiteInventory::add(const MetricsDevice& device) {
  // A device with no address is dropped and never forms a key.
  if (device.ip.isEmpty()) return;
  // The first device with a key is stored whole; later ones are merged over it.
  const QString key = metricsDeviceKey(device);
  auto it = devices_.find(key);
  if (it == devices_.end())
    devices_.insert(key, device);
  else
    metricsMergeInto(*it, device);
}

QList<MetricsDevice> SiteInventory::devices() const {
  QList<MetricsDevice> devices = devices_.values();
  std::sort(devices.begin(), devices.end(), [](const MetricsDevice& a, const MetricsDevice& b) {
    const quint32 x = parseIpv4Text(a.ip).value_or(0), y = parseIpv4Text(b.ip).value_or(0);
    return x != y ? x < y : a.ip != b.ip ? a.ip < b.ip : a.i2cAddress < b.i2cAddress;
  });
  return devices;
}

// The same gathering as writeMetricsFile, but from records already in memory; `fresh` is added
// last so its facts win.
QList<MetricsDevice> siteDevices(const QList<QJsonObject>& history, const QList<MetricsDevice>& fresh) {
  SiteInventory inventory;
  for (const QJsonObject& record : history) inventory.add(metricsDeviceOf(record));
  for (const MetricsDevice& d : fresh) inventory.add(d);
  return inventory.devices();
}

QString metricsText(const QString& site, const std::optional<MetricsRun>& run, const QList<MetricsDevice>& devices,
                    const QDateTime& written) {
  // The site text goes through deviceText once and that result labels every series.
  const QString siteLabel = deviceText(site);
  QString text = metricsHeader("orvane_upgrader_inventory_timestamp_seconds",
                               "When the upgrader last wrote this site's inventory (Unix time).") +
                 metricsSample("orvane_upgrader_inventory_timestamp_seconds", {{"site", siteLabel}},
                               metricsSeconds(written)) +
                 metricsHeader("orvane_upgrader_devices", "Devices known to the site.") +
                 metricsSample("orvane_upgrader_devices", {{"site", siteLabel}}, QString::number(devices.size()));
  // The inventory time and device count come first, then the device series, then the run series
  // only when a run is given.
  text += metricsDeviceSeries(siteLabel, devices, run.has_value());
  if (run) text += metricsRunSeries(siteLabel, *run);
  return text;
}

QString writeMetricsFile(const QString& path, const QString& site, const std::optional<MetricsRun>& run,
                         const QList<MetricsDevice>& fresh) {
  // One device at a time: a long history is never held whole.
  SiteInventory inventory;
  forEachHistoryRecord(historyFilePath(), [&inventory](const QJsonObject& r) { inventory.add(metricsDeviceOf(r)); });
  // Fresh devices are added only after the whole history, so this run's facts override the stored
  // ones.
  for (const MetricsDevice& d : fresh) inventory.add(d);
  // The inventory time is the moment of writing, in UTC, not the run's start.
  const QString text = metricsText(site, run, inventory.devices(), QDateTime::currentDateTimeUtc());
  const QString failure = orvane::writeFileAtomically(path, text.toUtf8());
  // An empty failure text from the write means success, and the empty return tells the caller the
  // same.
  if (failure.isEmpty()) return {};
  return QStringLiteral("the metrics file %1 was not written: %2").arg(path, failure);
}

QList<MetricsDevice> metricsDevicesOf(const QList<RunSummary>& devices) {
  QList<MetricsDevice> out;
  for (const RunSummary& s : devices) {
    // Each summary goes through historyRecord and back, so a run's devices read exactly as the
    // history's records of them would.
    MetricsDevice d = metricsDeviceOf(historyRecord(s));
    d.inLastRun = true;
    out << d;
  }
  return out;
}

void recordMetrics(const RunSettings& settings, const std::optional<MetricsRun>& run,
                   const QList<MetricsDevice>& fresh) {
  // Without a metrics-file setting nothing is read or written.
  if (settings.metricsFile.isEmpty()) return;
  // A failure is only printed; nothing is returned, so the caller's exit code is left as it was.
  if (const QString failure = writeMetricsFile(settings.metricsFile, settings.siteName(), run, fresh);
      !failure.isEmpty())
    printProgramError(failure);
}
