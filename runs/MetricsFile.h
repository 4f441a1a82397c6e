#pragma once

#include "runs/RunReport.h"
#include "runs/RunSettings.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

class ORVCOrvaneDevice;

// The metrics file: the site's devices and the last run in Prometheus's text exposition
// format, for node_exporter's textfile collector (the "metrics-file" setting). Everything
// here but writeMetricsFile and recordMetrics is a pure function of its arguments.

// One device known to the site, as its series show it. A device is named by its address
// and its I2C address, as the history names it; the texts are those it last reported.
struct MetricsDevice {
  QString ip, mac, name;
  int i2cAddress = -1;      // -1: the network device itself
  QString type, firmware;   // "18.3", "3.11"; empty when never read
  QString result;           // the result word of its last run; empty when only a scan listed it
  QDateTime resultTime;     // when that run started (UTC); invalid without a result
  bool inLastRun = false;   // the run that writes the file had this device
};

// The run that writes the file; a scan writes the inventory alone.
struct MetricsRun {
  QString mode;         // "single", "check", "verify", "fleet" or "fleet-check"
  QDateTime started;    // UTC
  double seconds = 0;
  int exitCode = 0;
  QString stopReason;   // toString(FleetStopReason); empty: every device had its turn
  QMap<QString, int> results;  // devices by result word
};

// The run's part of the file from its devices' summaries.
MetricsRun metricsRunOf(const QString& mode, const QList<RunSummary>& devices, const QDateTime& started,
                        double seconds, int exitCode, FleetStopReason stop = FleetStopReason::None);

// A device as a history record tells it (historyRecord, or an activating line: its result
// is then "activating"); the run's own devices are taken through historyRecord too.
MetricsDevice metricsDeviceOf(const QJsonObject& record);
// A device a scan listed: its texts, no result.
MetricsDevice metricsDeviceOf(const ORVCOrvaneDevice& listed, int i2cAddress = -1, const QString& gateway = {});

// The devices known to the site, gathered one record at a time: a later fact about a
// device replaces an earlier one; a fact the later one does not know (an unreachable
// device's version) stays as it was known. A device's activating line is thereby
// superseded by its next line, as withoutSupersededActivations does for readers.
class SiteInventory {
 public:
  void add(const MetricsDevice& device);
  // Sorted by address, then I2C address.
  QList<MetricsDevice> devices() const;

 private:
  QMap<QString, MetricsDevice> devices_;  // by address and I2C address
};

// The devices of the history's records (oldest first, as readHistory gives them), then
// `fresh` (this run's devices or this listing's) over them (SiteInventory).
QList<MetricsDevice> siteDevices(const QList<QJsonObject>& history, const QList<MetricsDevice>& fresh);

// A label value as the exposition format writes it between its double quotes: backslash,
// double quote and line feed escaped.
QString prometheusLabelValue(const QString& text);

// The text of the file: HELP and TYPE lines, then the series, every one labelled with the
// site; label values escaped (backslash, double quote, line feed), device texts through
// deviceText. `written` is the inventory's time.
QString metricsText(const QString& site, const std::optional<MetricsRun>& run, const QList<MetricsDevice>& devices,
                    const QDateTime& written);

// Reads the history (bounded, as readHistory reads it, one record at a time), merges `fresh` and writes the file
// at `path` with writeFileAtomically (a link or a non-regular file is refused and left as
// it is). Returns the line for standard error when it was not written, else an empty text.
QString writeMetricsFile(const QString& path, const QString& site, const std::optional<MetricsRun>& run,
                         const QList<MetricsDevice>& fresh);

// The devices of a run, each as its history record tells it, marked as in the last run.
QList<MetricsDevice> metricsDevicesOf(const QList<RunSummary>& devices);

// After a run or a listing: writes the metrics file of `settings` when one is set
// (writeMetricsFile). A file that cannot be written is one line on standard error; the
// run's exit code stays what it was.
void recordMetrics(const RunSettings& settings, const std::optional<MetricsRun>& run,
                   const QList<MetricsDevice>& fresh);
