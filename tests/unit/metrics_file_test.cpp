// The metrics file (runs/MetricsFile.h): its text against literal expected files, the
// devices known to the site from the history and a run or a listing, the configuration
// keys, the refusal of a link, and Debian's promtool on what is written.
#include "runs/Configuration.h"
#include "runs/MetricsFile.h"
#include "runs/RunSettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <unistd.h>

namespace metrics_file_test {

using namespace Qt::StringLiterals;

namespace {

// The write time handed to metricsText; every expected file starts with it as the inventory
// timestamp, 1800000000 in whole seconds.
const QDateTime kWritten = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);
// Sixty seconds before kWritten (1800000000 - 60). It serves as the run's start and as each run
// device's resultTime, so it appears as 1799999940 in the last-run and per-device timestamp lines.
const QDateTime kRunStart = QDateTime::fromSecsSinceEpoch(1799999940, Qt::UTC);

// The opening shared by every expected file for site "north": the inventory timestamp series, then
// the HELP and TYPE of the device count. Each case appends the count sample itself because it
// depends on how many devices are passed.
const QString kHead =
    u"# HELP orvane_upgrader_inventory_timestamp_seconds When the upgrader last wrote this site's inventory (Unix time).\n"
    "# TYPE orvane_upgrader_inventory_timestamp_seconds gauge\n"
    "orvane_upgrader_inventory_timestamp_seconds{site=\"north\"} 1800000000\n"
    "# HELP orvane_upgrader_devices Devices known to the site.\n"
    "# TYPE orvane_upgrader_devices gauge\n"_s;
// Headers of the device_info family; the empty-site case shows they are written even when no
// device line follows.
const QString kInfoHead =
    u"# HELP orvane_upgrader_device_info A device known to the site, its last known facts as labels (the value is 1).\n"
    "# TYPE orvane_upgrader_device_info gauge\n"_s;
// Headers of the per-device timestamp family; a device without a valid resultTime gets no sample,
// so a listing-only file ends with these two lines.
const QString kTimeHead =
    u"# HELP orvane_upgrader_device_last_result_timestamp_seconds When the device's last run started (Unix time); "
    "devices only listed by a scan have none.\n"
    "# TYPE orvane_upgrader_device_last_result_timestamp_seconds gauge\n"_s;

// A network device of the last run: MAC set and no I2C address, so its labels show i2c_address="",
// and it gets both a timestamp sample and an in_last_run value of 1.
MetricsDevice gateway() {
  MetricsDevice d;
  d.ip = u"10.77.1.1"_s;
  d.mac = u"00-1A-2B-3C-4D-01"_s;
  d.name = u"Gateway one"_s;
  d.type = u"1.3"_s;
  d.firmware = u"3.11"_s;
  d.result = u"upgraded"_s;
  d.resultTime = kRunStart;
  d.inLastRun = true;
  return d;
}

// An I2C device whose name holds quotes, a backslash, a line feed and an escape.
MetricsDevice hostileSensor() {
  MetricsDevice d;
  d.ip = u"10.77.1.1"_s;
  // Written as the label i2c_address="80"; with the IP shared with gateway(), this label is what
  // keeps the two devices' series apart.
  d.i2cAddress = 80;
  // The expected text shows the quotes and backslash escaped but the line feed and the escape
  // character each turned into '?', whereas prometheusLabelValue alone turns a line feed into \n;
  // so metricsText replaces control characters in names before it escapes them.
  d.name = u"Pump \"A\" \\ on\nline\x1b"_s;
  d.type = u"6.2"_s;
  d.result = u"failed"_s;
  d.resultTime = kRunStart;
  d.inLastRun = true;
  return d;
}

// Only what a listing knows: no name, result, resultTime or inLastRun. Its info line therefore
// shows name="" and result="", it has no timestamp sample, and its in_last_run value is 0 when a
// run is given.
MetricsDevice listedOnly() {
  MetricsDevice d;
  d.ip = u"10.77.1.3"_s;
  d.mac = u"00-1A-2B-3C-4D-03"_s;
  d.type = u"18.3"_s;
  d.firmware = u"3.10"_s;
  return d;
}

// The run section expected after the per-device families when a run is present: info labels, start
// time, duration, exit code, then one count line per result word.
QString runTail() {
  QString text =
      u"# HELP orvane_upgrader_last_run_info The last run, its mode and stop reason as labels (the value is 1).\n"
      "# TYPE orvane_upgrader_last_run_info gauge\n"
      "orvane_upgrader_last_run_info{site=\"north\",mode=\"fleet\",stop_reason=\"max-failures\"} 1\n"
      "# HELP orvane_upgrader_last_run_timestamp_seconds When the last run started (Unix time).\n"
      "# TYPE orvane_upgrader_last_run_timestamp_seconds gauge\n"
      "orvane_upgrader_last_run_timestamp_seconds{site=\"north\"} 1799999940\n"
      "# HELP orvane_upgrader_last_run_duration_seconds How long the last run took.\n"
      "# TYPE orvane_upgrader_last_run_duration_seconds gauge\n"
      "orvane_upgrader_last_run_duration_seconds{site=\"north\"} 12.500\n"
      "# HELP orvane_upgrader_last_run_exit_code The exit code of the last run.\n"
      "# TYPE orvane_upgrader_last_run_exit_code gauge\n"
      "orvane_upgrader_last_run_exit_code{site=\"north\"} 1\n"
      "# HELP orvane_upgrader_last_run_devices Devices of the last run by result.\n"
      "# TYPE orvane_upgrader_last_run_devices gauge\n"_s;
  // Every result word gets a line in this fixed order, with 0 where the run's results map has no
  // entry; only upgraded and failed are 1, matching the map in WritesTheExpectedFiles. Because the
  // comparison is exact, this order is the order the encoder has to write.
  const std::pair<const char*, int> counts[] = {
      {"upgraded", 1},     {"current", 0},     {"checked", 0},      {"match", 0},        {"mismatch", 0},
      {"failed", 1},       {"refused", 0},     {"unreachable", 0},  {"incompatible", 0}, {"file-refused", 0},
      {"unconfirmed", 0},  {"cancelled", 0},   {"busy", 0},         {"not-started", 0},  {"skipped", 0}};
  for (const auto& [word, count] : counts)
    text += u"orvane_upgrader_last_run_devices{site=\"north\",result=\"%1\"} %2\n"_s.arg(QLatin1String(word)).arg(count);
  return text;
}

// One table row: a label for the failure message, the optional run, the devices passed in, and the
// whole expected text compared byte for byte.
struct EncoderCase {
  const char* what;
  std::optional<MetricsRun> run;
  QList<MetricsDevice> devices;
  QString expected;
};

TEST(MetricsText, WritesTheExpectedFiles) {
  // By position: mode, start, duration 12.5 seconds (written as 12.500, three decimals), exit code
  // 1, stop reason, and the per-result counts that fill runTail's upgraded 1 and failed 1.
  const MetricsRun run{u"fleet"_s, kRunStart, 12.5, 1, u"max-failures"_s, {{u"upgraded"_s, 1}, {u"failed"_s, 1}}};
  // The cases grow step by step: no devices gives a count of 0 and bare headers; a listing adds
  // one info line and nothing else; a run adds the timestamps, the in_last_run family, which only
  // appears with a run, and the run tail.
  const EncoderCase cases[] = {
      {"a site without devices", std::nullopt, {},
       kHead + u"orvane_upgrader_devices{site=\"north\"} 0\n"_s + kInfoHead + kTimeHead},
      {"a listing: no result, no time, no run", std::nullopt, {listedOnly()},
       kHead + u"orvane_upgrader_devices{site=\"north\"} 1\n"_s + kInfoHead +
           u"orvane_upgrader_device_info{site=\"north\",ip=\"10.77.1.3\",i2c_address=\"\",mac=\"00-1A-2B-3C-4D-03\","
           "name=\"\",type=\"18.3\",firmware=\"3.10\",result=\"\"} 1\n"_s +
           kTimeHead},
      {"a run with a hostile name", run, {gateway(), hostileSensor(), listedOnly()},
       kHead + u"orvane_upgrader_devices{site=\"north\"} 3\n"_s + kInfoHead +
           u"orvane_upgrader_device_info{site=\"north\",ip=\"10.77.1.1\",i2c_address=\"\",mac=\"00-1A-2B-3C-4D-01\","
           "name=\"Gateway one\",type=\"1.3\",firmware=\"3.11\",result=\"upgraded\"} 1\n"
           "orvane_upgrader_device_info{site=\"north\",ip=\"10.77.1.1\",i2c_address=\"80\",mac=\"\","
           "name=\"Pump \\\"A\\\" \\\\ on?line?\",type=\"6.2\",firmware=\"\",result=\"failed\"} 1\n"
           "orvane_upgrader_device_info{site=\"north\",ip=\"10.77.1.3\",i2c_address=\"\",mac=\"00-1A-2B-3C-4D-03\","
           "name=\"\",type=\"18.3\",firmware=\"3.10\",result=\"\"} 1\n"_s +
           kTimeHead +
           u"orvane_upgrader_device_last_result_timestamp_seconds{site=\"north\",ip=\"10.77.1.1\",i2c_address=\"\"} "
           "1799999940\n"
           "orvane_upgrader_device_last_result_timestamp_seconds{site=\"north\",ip=\"10.77.1.1\",i2c_address=\"80\"} "
           "1799999940\n"
           "# HELP orvane_upgrader_device_in_last_run 1 for a device of the last run, else 0.\n"
           "# TYPE orvane_upgrader_device_in_last_run gauge\n"
           "orvane_upgrader_device_in_last_run{site=\"north\",ip=\"10.77.1.1\",i2c_address=\"\"} 1\n"
           "orvane_upgrader_device_in_last_run{site=\"north\",ip=\"10.77.1.1\",i2c_address=\"80\"} 1\n"
           "orvane_upgrader_device_in_last_run{site=\"north\",ip=\"10.77.1.3\",i2c_address=\"\"} 0\n"_s +
           runTail()},
  };
  for (const EncoderCase& c : cases)
    EXPECT_EQ(metricsText(u"north"_s, c.run, c.devices, kWritten), c.expected) << c.what;
}

// Exactly backslash, double quote and line feed are escaped; the combined case shows each of the
// three escaped on its own, and non-ASCII letters pass through unchanged.
TEST(MetricsText, EscapesLabelValues) {
  const std::pair<QString, QString> cases[] = {
      {u"plain"_s, u"plain"_s},
      {u"a\"b"_s, u"a\\\"b"_s},
      {u"back\\slash"_s, u"back\\\\slash"_s},
      {u"two\nlines"_s, u"two\\nlines"_s},
      {u"\\\"\n"_s, u"\\\\\\\"\\n"_s},
      {u"Zürich Süd"_s, u"Zürich Süd"_s},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(prometheusLabelValue(text), escaped) << text.toStdString();
}

// Builds one history line as JSON; a null pointer or a negative i2c becomes JSON null, so the
// merge test can show earlier values surviving later nulls.
QJsonObject record(const char* time, const char* ip, int i2c, const char* result, const char* from, const char* to,
                   const char* name) {
  // A version is an object with a number and a text; only the text varies here, the number is
  // always 1.
  auto version = [](const char* text) {
    return text == nullptr ? QJsonValue() : QJsonValue(QJsonObject{{u"number"_s, 1}, {u"text"_s, QLatin1String(text)}});
  };
  return QJsonObject{{u"time"_s, QLatin1String(time)},
                     {u"ip"_s, QLatin1String(ip)},
                     {u"i2cAddress"_s, i2c < 0 ? QJsonValue() : QJsonValue(i2c)},
                     {u"mac"_s, QJsonValue()},
                     {u"name"_s, name == nullptr ? QJsonValue() : QJsonValue(QLatin1String(name))},
                     {u"type"_s, version(from == nullptr ? nullptr : "18.3")},
                     {u"from"_s, version(from)},
                     {u"to"_s, version(to)},
                     {u"result"_s, QLatin1String(result)}};
}

// The last line of each device wins, what it did not know stays; a listing adds devices
// and texts but never a result; the devices are in address order.
TEST(SiteDevices, MergesTheHistoryWithTheRunOrTheListing) {
  QList<QJsonObject> history{
      record("2026-12-01T10:00:00Z", "10.77.1.10", -1, "upgraded", "3.10", "3.11", "Ten"),
      record("2026-12-01T10:00:00Z", "10.77.1.2", 80, "current", "5.2", "5.2", "Sensor"),
      record("2026-12-02T10:00:00Z", "10.77.1.10", -1, "unreachable", nullptr, nullptr, nullptr),
      record("2026-12-03T10:00:00Z", "10.77.1.2", 80, "activating", "5.2", nullptr, "Sensor"),
  };
  const QList<MetricsDevice> fromHistory = siteDevices(history, {});
  ASSERT_EQ(fromHistory.size(), 2);
  // The later unreachable line wins for the result even though its other fields are null.
  EXPECT_EQ(fromHistory[1].result, u"unreachable"_s);
  EXPECT_EQ(fromHistory[1].firmware, u"3.11"_s);  // the unreachable run read nothing
  // Name and type come from the first line because the last one had a null name and no type.
  EXPECT_EQ(fromHistory[1].name, u"Ten"_s);
  EXPECT_EQ(fromHistory[1].type, u"18.3"_s);
  MetricsDevice listed = listedOnly();
  listed.ip = u"10.77.1.10"_s;
  listed.name = u"Ten renamed"_s;
  MetricsDevice fresh = listedOnly();  // a device the history does not know
  const QList<MetricsDevice> devices = siteDevices(history, {listed, fresh});
  ASSERT_EQ(devices.size(), 3);
  EXPECT_EQ(devices[0].ip, u"10.77.1.2"_s);
  EXPECT_EQ(devices[0].i2cAddress, 80);
  EXPECT_EQ(devices[0].result, u"activating"_s);  // nothing came after the activation
  EXPECT_EQ(devices[0].firmware, u"5.2"_s);
  EXPECT_EQ(devices[1].ip, u"10.77.1.3"_s);
  // A device known only from the listing gets neither a result nor a valid time.
  EXPECT_TRUE(devices[1].result.isEmpty());
  EXPECT_FALSE(devices[1].resultTime.isValid());
  EXPECT_EQ(devices[2].ip, u"10.77.1.10"_s);
  EXPECT_EQ(devices[2].result, u"unreachable"_s);
  // The time comes from the history's last line for this device, as the listing brings none.
  EXPECT_EQ(devices[2].resultTime, QDateTime(QDate(2026, 12, 2), QTime(10, 0), Qt::UTC));
  EXPECT_EQ(devices[2].firmware, u"3.10"_s);  // the listing's, over the history's 3.11
  EXPECT_EQ(devices[2].name, u"Ten renamed"_s);
  // Neither the history nor the listing marks a device as part of the last run.
  EXPECT_FALSE(devices[2].inLastRun);
}

// The run's devices as their history records tell them, counted by result.
TEST(SiteDevices, TakesARunsSummaries) {
  // A network summary read before and after; versions are packed as major << 16 | minor, so 18 <<
  // 16 | 3 becomes the text "18.3", and from and to give 3.10 and 3.11.
  RunSummary upgraded;
  upgraded.ip = u"10.77.1.4"_s;
  upgraded.name = u"Four"_s;
  upgraded.started = kRunStart;
  upgraded.network.read = true;
  upgraded.network.type = 18 << 16 | 3;
  upgraded.network.from = 3 << 16 | 10;
  upgraded.network.to = 3 << 16 | 11;
  upgraded.network.toKnown = true;
  setResult(upgraded, RunResult::Upgraded);
  // A copy of the upgraded summary with toKnown cleared, so its firmware has to fall back to the
  // from version.
  RunSummary failed = upgraded;
  failed.ip = u"10.77.1.5"_s;
  failed.network.toKnown = false;
  setResult(failed, RunResult::Failed, u"no answer"_s);
  const QList<MetricsDevice> devices = metricsDevicesOf({upgraded, failed});
  ASSERT_EQ(devices.size(), 2);
  EXPECT_EQ(devices[0].type, u"18.3"_s);
  EXPECT_EQ(devices[0].firmware, u"3.11"_s);
  EXPECT_EQ(devices[0].result, u"upgraded"_s);
  EXPECT_EQ(devices[0].resultTime, kRunStart);
  EXPECT_TRUE(devices[0].inLastRun);
  EXPECT_EQ(devices[1].firmware, u"3.10"_s);  // not read after: what it ran before
  // The results map counts each summary's result word; with no reason given, stopReason stays
  // empty.
  const MetricsRun run = metricsRunOf(u"fleet"_s, {upgraded, failed}, kRunStart, 3, 1);
  EXPECT_EQ(run.results, (QMap<QString, int>{{u"upgraded"_s, 1}, {u"failed"_s, 1}}));
  EXPECT_TRUE(run.stopReason.isEmpty());
}

// Configuration text is read into RunDefaults and then applied onto the built-in settings;
// describe lists each value with its origin as file:line.
TEST(MetricsConfiguration, ReadsTheKeysWithTheirOrigins) {
  RunDefaults defaults;
  // An empty string means the text was read; otherwise the refusal has the form "file:line: key =
  // value: reason".
  ASSERT_TRUE(readConfigurationText("metrics-file = /var/lib/prometheus/node-exporter/orvane.prom\nsite = Nord 2\n",
                                    u"cfg"_s, defaults)
                  .isEmpty());
  RunSettings settings = RunSettings::builtIn();
  settings.apply(defaults);
  EXPECT_EQ(settings.metricsFile, u"/var/lib/prometheus/node-exporter/orvane.prom"_s);
  EXPECT_EQ(settings.siteName(), u"Nord 2"_s);
  const QStringList shown = settings.describe();
  EXPECT_TRUE(shown.contains(u"metrics-file = /var/lib/prometheus/node-exporter/orvane.prom (cfg:1)"_s))
      << shown.join(u'\n').toStdString();
  EXPECT_TRUE(shown.contains(u"site = Nord 2 (cfg:2)"_s)) << shown.join(u'\n').toStdString();
  // A relative path and a path ending in '/' are both refused as not the absolute path of a file;
  // an empty site breaks the 1 to 100 character rule.
  const std::pair<const char*, QString> refused[] = {
      {"metrics-file = orvane.prom\n", u"cfg:1: metrics-file = orvane.prom: expected the absolute path of a file"_s},
      {"metrics-file = /var/lib/\n", u"cfg:1: metrics-file = /var/lib/: expected the absolute path of a file"_s},
      {"site =\n", u"cfg:1: site = : expected a name of 1 to 100 characters"_s},
  };
  for (const auto& [text, why] : refused) {
    // A fresh RunDefaults for each case, so what one text sets cannot carry into the next.
    RunDefaults d;
    EXPECT_EQ(readConfigurationText(text, u"cfg"_s, d), why) << text;
  }
  EXPECT_FALSE(RunSettings::builtIn().siteName().isEmpty());  // the host's name
}

// A symbolic link as the metrics file is refused and its target left as it was; a
// regular file is replaced whole.
TEST(MetricsFileWrite, RefusesALinkAndKeepsItsTarget) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString target = dir.filePath(u"target.txt"_s), link = dir.filePath(u"metrics.prom"_s);
  QFile file(target);
  // Nine bytes, "precious\n", that the refused write must leave untouched.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("precious\n") == 9);
  file.close();
  // POSIX symlink returns 0 on success; the link named metrics.prom points at target.txt.
  ASSERT_EQ(::symlink(target.toUtf8().constData(), link.toUtf8().constData()), 0);
  const QString failure = writeMetricsFile(link, u"north"_s, std::nullopt, {listedOnly()});
  // Only the prefix naming the path is checked; the reason after it is left free.
  EXPECT_TRUE(failure.startsWith(u"the metrics file "_s + link + u" was not written: "_s)) << failure.toStdString();
  // The link itself is still a link, not replaced by a regular file.
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), "precious\n");
  file.close();
  const QString plain = dir.filePath(u"plain.prom"_s);
  // An empty string means the file was written.
  EXPECT_TRUE(writeMetricsFile(plain, u"north"_s, std::nullopt, {listedOnly()}).isEmpty());
  // QDir::Hidden is included so a leftover dot-named temporary file would show up; the expected
  // list is the three names in name order.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
            (QStringList{u"metrics.prom"_s, u"plain.prom"_s, u"target.txt"_s}))
      << "no temporary file is left";
}

// Debian's promtool accepts every file the encoder writes (skipped where it is missing).
TEST(MetricsFileWrite, PromtoolAcceptsTheFiles) {
  const QString promtool = u"/usr/bin/promtool"_s;
  if (!QFileInfo::exists(promtool)) GTEST_SKIP() << "promtool is not installed (Debian's prometheus)";
  // A second run shape: mode single, 0.25 seconds, exit code 0 and an empty stop reason, so empty
  // label values are checked as well.
  const MetricsRun run{u"single"_s, kRunStart, 0.25, 0, QString(), {{u"upgraded"_s, 1}}};
  const std::pair<const char*, std::optional<MetricsRun>> cases[] = {{"listing", std::nullopt}, {"run", run}};
  for (const auto& [what, r] : cases) {
    QProcess check;
    check.start(promtool, {u"check"_s, u"metrics"_s});
    ASSERT_TRUE(check.waitForStarted(10000));
    // The site name holds a space and quotes and the hostile sensor is included, so promtool sees
    // the escaped labels; the text goes in on standard input, and closeWriteChannel ends that
    // input so promtool can finish.
    check.write(metricsText(u"north \"A\""_s, r, {gateway(), hostileSensor(), listedOnly()}, kWritten).toUtf8());
    check.closeWriteChannel();
    // Up to 30 seconds; the tool's messages are printed on failure to show what it rejected.
    ASSERT_TRUE(check.waitForFinished(30000)) << what;
    EXPECT_EQ(check.exitCode(), 0) << what << ": " << check.readAllStandardError().toStdString()
                                   << check.readAllStandardOutput().toStdString();
  }
}

}  // namespace

}  // namespace metrics_file_test
