// Staged fleet runs and the files a fleet hands over: the rollout options as the command
// line reads them, the batches and failure limit they give, the progress a script sees,
// CSV fields and reports, the reading of an earlier run's JSON for --retry, the history's
// filters, and how the summary counts devices a limit left out or a type skipped.

#include "cli/CommandLine.h"
#include "cli/FleetReport.h"
#include "runs/FleetReportFile.h"
#include "cli/HistoryCommand.h"
#include "runs/ExitCodes.h"
#include "runs/RolloutPolicy.h"
#include "support/RunWords.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace rollout_test {

using namespace orvane::test;

namespace {

const QString kExeDir = QStringLiteral("/opt/orvane/bin");
const QString kCwd = QStringLiteral("/nonexistent/work");

// Splits only on single spaces and drops empty pieces, with no quoting, so no test argument can
// contain a space; "a  b" gives the two words "a" and "b".
QStringList words(const char* text) { return QString::fromUtf8(text).split(u' ', Qt::SkipEmptyParts); }

// --- Shares, waves, batches ------------------------------------------------------------

TEST(FleetShares, ReadCountsAndPercentagesOnly) {
  struct Case {
    const char* text;
    std::optional<FleetShare> share;
  };
  // Counts run from 1 to 1000000 and percentages from 1% to 100%. A sign, surrounding space, a
  // fraction, hex, a doubled percent sign, a non-ASCII digit or a number past the range is
  // refused, so "99999999999" fails rather than wrapping.
  const Case cases[] = {
      {"1", FleetShare{1, false}},   {"25%", FleetShare{25, true}}, {"100%", FleetShare{100, true}},
      {"1000000", FleetShare{1000000, false}},
      {"0", {}},   {"0%", {}},   {"101%", {}}, {"1000001", {}}, {"", {}},  {"%", {}},   {"-1", {}},
      {"+2", {}},  {" 2", {}},   {"2 ", {}},   {"2.5", {}},     {"0x10", {}}, {"10%%", {}}, {"½", {}},
      {"99999999999", {}},
  };
  for (const Case& c : cases) {
    QString error;
    EXPECT_EQ(parseFleetShare(QString::fromUtf8(c.text), &error), c.share) << c.text;
    // The error text is filled exactly when the share is refused, so callers can test either the
    // result or the message.
    EXPECT_EQ(error.isEmpty(), c.share.has_value()) << c.text;
  }
}

TEST(FleetShares, OfAFleetRoundsUpAndStaysInside) {
  struct Case {
    FleetShare share;
    int total, devices;
  };
  // A percentage rounds up and a count is capped at the fleet size. So 10% of 23 is 2.3, giving 3;
  // 50% of 1 is 0.5, giving 1; a count of 5 in a fleet of 3 gives 3; and any share of an empty
  // fleet gives 0.
  const Case cases[] = {{{10, true}, 200, 20}, {{10, true}, 23, 3},  {{1, true}, 5, 1},  {{100, true}, 7, 7},
                        {{50, true}, 1, 1},    {{5, false}, 3, 3},   {{5, false}, 0, 0}, {{3, false}, 10, 3}};
  for (const Case& c : cases) EXPECT_EQ(c.share.of(c.total), c.devices) << c.share.text().toStdString() << " of " << c.total;
}

TEST(FleetWaves, ListsReadOrSayWhichWaveIsWrong) {
  struct Case {
    const char* text;
    // An empty list marks a case whose text must be refused; a valid wave list never comes out
    // empty.
    QList<FleetShare> waves;  // empty: refused
    const char* error;        // part of the refusal
  };
  // The "wave N of M" in a refusal counts comma-separated pieces. "1,10%," has an empty third
  // piece. "1;2" is one piece that does not read, and "1, 2" fails on its second piece because of
  // the space.
  const Case cases[] = {
      {"1,10%,100%", {{1, false}, {10, true}, {100, true}}, ""},
      {"5", {{5, false}}, ""},
      {"1,,100%", {}, "wave 2 of 3"},
      {"1,10%,", {}, "wave 3 of 3"},
      {"", {}, "wave 1 of 1"},
      {"1;2", {}, "wave 1 of 1"},
      {"1, 2", {}, "wave 2 of 2"},
      {"150%", {}, "percentage"},
  };
  for (const Case& c : cases) {
    QString error;
    const auto waves = parseWaves(QString::fromUtf8(c.text), &error);
    if (c.waves.isEmpty()) {
      EXPECT_FALSE(waves) << c.text;
      EXPECT_TRUE(error.contains(QString::fromUtf8(c.error))) << c.text << ": " << error.toStdString();
    } else {
      ASSERT_TRUE(waves) << c.text << ": " << error.toStdString();
      EXPECT_EQ(*waves, c.waves) << c.text;
    }
  }
  QString error;
  // kMaxWaves copies of "1," followed by "1" make kMaxWaves plus one waves, one more than allowed,
  // so the list is refused.
  EXPECT_FALSE(parseWaves(QStringLiteral("1,").repeated(kMaxWaves) + QStringLiteral("1"), &error));
}

TEST(RolloutPolicies, BatchesAreCanaryThenWavesThenTheRest) {
  struct Case {
    const char* name;
    RolloutPolicy policy;
    int total;
    // Each entry is the end of a batch counted from the start of the fleet, not the size of the
    // batch. {3, 20, 200} means devices 0 to 2, then 3 to 19, then 20 to 199.
    QList<int> ends;
  };
  const QList<FleetShare> oneTenAll{{1, false}, {10, true}, {100, true}};
  // Traces: waves 1, 10%, 100% of 200 give ends 1, 20 and 200. With a canary of 3, the 1-device
  // wave ends no later than the canary and is dropped. A canary of 30 in 20 devices is capped to
  // one batch of 20. A last wave short of the fleet (10% of 50 is 5) gets a final batch for the
  // rest.
  const Case cases[] = {
      {"none", {}, 20, {20}},
      {"canary", {2, {}, {}}, 20, {2, 20}},
      {"canary larger than the fleet", {30, {}, {}}, 20, {20}},
      {"waves", {0, oneTenAll, {}}, 200, {1, 20, 200}},
      {"canary and waves", {3, oneTenAll, {}}, 200, {3, 20, 200}},
      {"waves that do not grow are left out", {0, {{5, false}, {2, false}, {5, false}}, {}}, 20, {5, 20}},
      {"the rest after the last wave", {0, {{10, true}}, {}}, 50, {5, 50}},
      {"an empty fleet", {2, oneTenAll, {}}, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.policy.batchEnds(c.total), c.ends) << c.name;
}

TEST(RolloutPolicies, FailureLimitIsACountOrAShareOfAtLeastOne) {
  // A default policy has no failure limit and is not staged; setting maxFailures alone makes it
  // staged.
  RolloutPolicy p;
  EXPECT_EQ(p.failureLimit(100), 0);
  EXPECT_FALSE(p.staged());
  p.maxFailures = FleetShare{2, false};
  EXPECT_EQ(p.failureLimit(100), 2);
  EXPECT_TRUE(p.staged());
  p.maxFailures = FleetShare{5, true};
  EXPECT_EQ(p.failureLimit(100), 5);
  // A percentage limit never drops below one device: 5% of 10 is 0.5 and 5% of 1 is 0.05, yet both
  // give 1, while 5% of 100 gives 5.
  EXPECT_EQ(p.failureLimit(10), 1);
  EXPECT_EQ(p.failureLimit(1), 1);
}

TEST(RolloutPolicies, OnlyFailedAndUnconfirmedCountAsFailures) {
  // Walks every RunResult value from 0 up to kRunResultCount, so a result added to the enum is
  // checked here without a new case.
  for (int i = 0; i < kRunResultCount; ++i) {
    const RunResult r = RunResult(i);
    EXPECT_EQ(countsAsRolloutFailure(r), r == RunResult::Failed || r == RunResult::Unconfirmed) << toString(r).toStdString();
  }
}

TEST(RolloutPolicies, StopReasonsHaveTheirWords) {
  // No stop reason maps to an empty string rather than a word, so a summary can leave the reason
  // out.
  EXPECT_EQ(toString(FleetStopReason::None), QString());
  EXPECT_EQ(toString(FleetStopReason::Canary), "canary");
  EXPECT_EQ(toString(FleetStopReason::MaxFailures), "max-failures");
  EXPECT_EQ(toString(FleetStopReason::StopRequested), "stop-requested");
}

// --- CSV ---------------------------------------------------------------------------

TEST(CsvFields, QuoteWhatWouldBreakTheLineAndDisarmFormulas) {
  // Fields holding a comma, a quote, CR, LF or edge spaces are wrapped in quotes with inner quotes
  // doubled. A leading =, +, - or @ gets an apostrophe, inside the quotes when both apply. "-2" is
  // disarmed even though it is a number, while addresses and MACs that start with digits pass
  // unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"Gateway roof", "Gateway roof"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" padded ", "\" padded \""},
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"10.77.1.1", "10.77.1.1"},
      {"00-1A-2B-3C-4D-01", "00-1A-2B-3C-4D-01"},
      {"Zähler Süd", "Zähler Süd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(csvField(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

// Builds a summary from the shared test helper with a one-second run unless a time is given.
RunSummary device(const char* ip, const QString& name, const char* result, double seconds = 1) {
  return deviceSummary(ip, name, result, seconds);
}

RunSummary upgraded(const char* ip, const QString& name) {
  // The time 19.54 is chosen to show rounding to one decimal: it prints as 19.5 in the report.
  RunSummary s = device(ip, name, "upgraded", 19.54);
  s.mac = QStringLiteral("00-1A-2B-3C-4D-01");
  s.network.read = true;
  // High 16 bits and low 16 bits print as two numbers joined by a dot. The report line below reads
  // 18.3 for the type and 3.10 and 3.11 for before and after.
  s.network.type = (18 << 16) | 3;
  s.network.from = (3 << 16) | 10;
  s.network.to = (3 << 16) | 11;
  // toKnown must be set for the "after" column to be filled.
  s.network.toKnown = true;
  s.activated = true;
  return s;
}

TEST(FleetReports, CsvHasTheColumnsAndOneQuotedLinePerDevice) {
  RunSummary failed = device("10.77.1.2", QStringLiteral("Meter, west"), "failed", 2.04);
  failed.reason = QStringLiteral("Uploaded \"bin\" file check failed");
  failed.attempt = 2;
  const QByteArray csv = fleetReportCsv({upgraded("10.77.1.1", QStringLiteral("Gateway roof")), failed});
  // Every line ends in CRLF and the last one is terminated too, so splitting on LF leaves a
  // trailing CR on each line and one empty final piece, four pieces for two devices.
  const QList<QByteArray> lines = csv.split('\n');
  ASSERT_EQ(lines.size(), 4) << csv.toStdString();
  EXPECT_EQ(lines[0], "address,name,MAC,type,before,after,result,reason,seconds,attempt\r");
  EXPECT_EQ(lines[1], "10.77.1.1,Gateway roof,00-1A-2B-3C-4D-01,18.3,3.10,3.11,upgraded,,19.5,1\r");
  // The failed device never had its network read, so MAC, type, before and after stay empty. 2.04
  // seconds prints as 2.0, and the attempt number comes from the field set above.
  EXPECT_EQ(lines[2], "10.77.1.2,\"Meter, west\",,,,,failed,\"Uploaded \"\"bin\"\" file check failed\",2.0,2\r");
  EXPECT_EQ(lines[3], "");
}

TEST(FleetReports, WrittenWholeOrReportedWhenTheFolderIsGone) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QList<RunSummary> devices{upgraded("10.77.1.1", QStringLiteral("Gateway roof"))};
  const QJsonObject summary = fleetSummaryEvent(devices, RunMode::Upgrade, 20, QDateTime::currentDateTimeUtc());
  const QString csvPath = dir.filePath(QStringLiteral("report.csv"));
  // The format follows the extension: .csv writes the CSV bytes, and the upper-case .JSON below
  // still writes the summary object. An empty return means success.
  EXPECT_EQ(writeFleetReport(csvPath, devices, summary), QString());
  QFile csv(csvPath);
  ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
  EXPECT_EQ(csv.readAll(), fleetReportCsv(devices));
  const QString jsonPath = dir.filePath(QStringLiteral("report.JSON"));
  EXPECT_EQ(writeFleetReport(jsonPath, devices, summary), QString());
  QFile json(jsonPath);
  ASSERT_TRUE(json.open(QIODevice::ReadOnly));
  EXPECT_EQ(QJsonDocument::fromJson(json.readAll()).object(), summary);
  EXPECT_TRUE(dir.isValid());
  // Hidden is included so that a dot-named temporary file left beside the report would still be
  // counted; exactly the two reports may remain.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 2) << "no temporary file left";

  const QString gone = dir.filePath(QStringLiteral("gone/report.csv"));
  EXPECT_FALSE(reportPathProblem(gone).isEmpty());
  // When the folder does not exist, both the up-front check and the write report a problem, and
  // the write's message names the path.
  EXPECT_TRUE(writeFleetReport(gone, devices, summary).contains(gone));
  EXPECT_TRUE(reportPathProblem(csvPath).isEmpty());
  // An existing folder is refused as a report path even though it exists.
  EXPECT_FALSE(reportPathProblem(dir.path()).isEmpty()) << "a folder is no report";
}

// --- Summary --------------------------------------------------------------------------

TEST(FleetSummaries, SkippedDevicesAreDoneAndNotStartedOnesTakeTheStoppersCode) {
  struct Case {
    const char* name;
    QList<const char*> results;
    int exitCode;
  };
  // Skipped devices count as done. A run whose canary fails leaves the rest not started, and the
  // exit code then follows the canary's result: failed, unreachable or unconfirmed. Not-started
  // devices alone, or after successes, still give kExitFailed.
  const Case cases[] = {
      {"skipped is done", {"upgraded", "skipped"}, kExitDone},
      {"a failed canary stops the rest", {"failed", "not-started", "not-started"}, kExitFailed},
      {"an unreachable canary", {"unreachable", "not-started"}, kExitUnreachable},
      {"an unconfirmed canary", {"unconfirmed", "not-started"}, kExitUnconfirmed},
      {"not started alone is not done", {"not-started"}, kExitFailed},
      {"not started after successes", {"upgraded", "not-started"}, kExitFailed},
  };
  for (const Case& c : cases) {
    QList<RunSummary> devices;
    int n = 1;
    for (const char* r : c.results) devices << device(QByteArray("10.77.1." + QByteArray::number(n++)).constData(), {}, r);
    EXPECT_EQ(fleetExitCode(devices), c.exitCode) << c.name;
  }
}

TEST(FleetSummaries, SayWhichLimitStoppedTheRun) {
  const QList<RunSummary> devices{device("10.77.1.1", {}, "failed"), device("10.77.1.2", {}, "not-started"),
                                  device("10.77.1.3", {}, "skipped")};
  // The stop text is appended after the counts and the time. Skipped devices are labelled "(other
  // type)" in the line, and the total counts every device including the not-started and skipped
  // ones.
  const QString line = fleetSummaryLine(devices, 12, false,
                                        fleetStopText(FleetStopReason::Canary, QStringLiteral("the canary 10.77.1.1 ended failed")));
  EXPECT_EQ(line, "0 upgraded, 0 already current, 0 unreachable, 1 failed, 1 not started, 1 skipped (other type) "
                  "(of 3) in 12 s; stopped by --canary: the canary 10.77.1.1 ended failed");
  // The event names the stop reason passed in, here max-failures, independently of the text used
  // for the line above. When no reason is given, stopReason is JSON null rather than absent or
  // empty.
  const QJsonObject event = fleetSummaryEvent(devices, RunMode::Upgrade, 12, QDateTime::currentDateTimeUtc(), false, {},
                                              FleetStopReason::MaxFailures);
  EXPECT_EQ(event.value("stopReason"), "max-failures");
  EXPECT_EQ(event.value("counts").toObject().value("not-started").toInt(), 1);
  EXPECT_EQ(event.value("counts").toObject().value("skipped").toInt(), 1);
  EXPECT_TRUE(fleetSummaryEvent(devices, RunMode::Upgrade, 1, QDateTime()).value("stopReason").isNull());
  for (const QJsonValue& r : event.value("results").toArray())
    for (const char* key : {"i2cAddress", "files", "attempt"}) EXPECT_TRUE(r.toObject().contains(key)) << key;
}

// --- --retry --------------------------------------------------------------------------

QByteArray summaryLine(const QJsonArray& results) {
  // Compact JSON keeps the summary on one line, as it appears in --json output.
  return QJsonDocument(QJsonObject{{"event", "summary"}, {"results", results}}).toJson(QJsonDocument::Compact);
}

QJsonObject entry(const char* ip, const char* result, const char* bin = "/fw/gw.bin") {
  // Name and MAC are explicit nulls. Passing a null bin leaves out the files list altogether, so
  // the files must come from elsewhere.
  QJsonObject e{{"ip", ip}, {"result", result}, {"name", QJsonValue()}, {"mac", QJsonValue()}};
  if (bin) e.insert("files", QJsonArray{QJsonObject{{"kind", "bin"}, {"path", bin}}});
  return e;
}

TEST(RetryFiles, TakeTheUnfinishedDevicesOfAnOutputOrAReport) {
  const QJsonArray results{entry("10.77.1.1", "upgraded"),   entry("10.77.1.2", "failed"),
                           entry("10.77.1.3", "unconfirmed"), entry("10.77.1.4", "cancelled"),
                           entry("10.77.1.5", "not-started"), entry("10.77.1.6", "unreachable"),
                           entry("10.77.1.7", "incompatible"), entry("10.77.1.8", "current"),
                           entry("10.77.1.9", "skipped"),    entry("10.77.1.10", "busy")};
  // Only failed, unconfirmed, cancelled and not-started devices are retried. Upgraded,
  // unreachable, incompatible, current, skipped and busy are listed but dropped. The order of the
  // summary is kept.
  const QStringList expected{"10.77.1.2", "10.77.1.3", "10.77.1.4", "10.77.1.5"};
  // The --json output: events, then the summary; the report: the summary object alone.
  const QByteArray output = QByteArray(R"({"event":"stage","stage":"starting","ip":"10.77.1.2"})") + "\n" +
                            summaryLine(results) + "\n";
  // The report is the summary alone, pretty-printed over many lines, while the output is one event
  // per line; both must read the same way.
  const QByteArray report = QJsonDocument(QJsonObject{{"event", "summary"}, {"results", results}}).toJson();
  for (const QByteArray& bytes : {output, report}) {
    const RetryList list = retryDevicesFrom(bytes, QStringLiteral("last.json"));
    ASSERT_TRUE(list.ok()) << list.error.toStdString();
    // listed counts every entry of the summary, ten here, not only the four taken for retry.
    EXPECT_EQ(list.listed, 10);
    QStringList ips;
    for (const RetryDevice& d : list.devices) ips << d.ip;
    EXPECT_EQ(ips, expected);
    EXPECT_EQ(list.devices.first().bin, "/fw/gw.bin");
    // An entry without an attempt field reads as attempt 1.
    EXPECT_EQ(list.devices.first().attempt, 1);
  }
}

TEST(RetryFiles, TakeFilesFromResultLinesAndTheAttemptAndI2cAddress) {
  QJsonObject withI2c = entry("10.77.1.2", "failed", nullptr);
  withI2c.insert("i2cAddress", 80);
  withI2c.insert("attempt", 3);
  // The summary entry has no files, so the .bi2 path is taken from the earlier result line for the
  // same address.
  const QByteArray bytes =
      QByteArray(R"({"event":"result","ip":"10.77.1.2","files":[{"kind":"bi2","path":"/fw/s.bi2"}]})") + "\n" +
      summaryLine(QJsonArray{withI2c});
  const RetryList list = retryDevicesFrom(bytes, QStringLiteral("out.jsonl"));
  ASSERT_TRUE(list.ok()) << list.error.toStdString();
  ASSERT_EQ(list.devices.size(), 1);
  EXPECT_EQ(list.devices[0].bi2, "/fw/s.bi2");
  EXPECT_EQ(list.devices[0].i2cAddress, 80);
  // The I2C address and the attempt are carried over from the summary entry as given; neither is
  // incremented here.
  EXPECT_EQ(list.devices[0].attempt, 3);
}

TEST(RetryFiles, RefuseWhatIsNoFleetRunsJson) {
  struct Case {
    const char* name;
    QByteArray bytes;
    const char* error;  // part of the refusal
  };
  QJsonObject badI2c = entry("10.77.1.2", "failed");
  badI2c.insert("i2cAddress", 7);
  QJsonObject twoBins = entry("10.77.1.2", "failed");
  twoBins.insert("files", QJsonArray{QJsonObject{{"kind", "bin"}, {"path", "/a.bin"}},
                                     QJsonObject{{"kind", "bin"}, {"path", "/b.bin"}}});
  QJsonObject oddKind = entry("10.77.1.2", "failed");
  oddKind.insert("files", QJsonArray{QJsonObject{{"kind", "exe"}, {"path", "/a.exe"}}});
  // Any input without a readable summary, including a garbled last line, a single run's result or
  // a bare array, gets the same "no summary" refusal. Per-device problems name the device's place,
  // e.g. "device 1 of the summary". A host name or the broadcast address is no device address. An
  // address listed twice is refused.
  const Case cases[] = {
      {"empty", "", "no summary"},
      {"not JSON", "\x89PNG\r\n\x1a\n", "no summary"},
      {"garbled line", summaryLine({}) + "\n{\"event\":", "no summary"},
      {"no summary", R"({"event":"result","ip":"10.77.1.1"})", "no summary"},
      {"results not a list", R"({"event":"summary","results":{}})", "no summary"},
      {"a single run's result", R"({"event":"result","result":"failed","ip":"10.77.1.1"})", "no summary"},
      {"an array", "[1,2,3]", "no summary"},
      {"no address", summaryLine({QJsonObject{{"result", "failed"}}}), "device 1 of the summary: no device address"},
      {"a broadcast address", summaryLine({entry("255.255.255.255", "failed")}), "no device address"},
      {"a host name", summaryLine({entry("gateway.local", "failed")}), "no device address"},
      {"twice", summaryLine({entry("10.77.1.1", "failed"), entry("10.77.1.1", "failed")}), "listed twice"},
      {"unknown result", summaryLine({entry("10.77.1.1", "exploded")}), "not a result: exploded"},
      {"I2C address out of range", summaryLine({badI2c}), "not an I2C address"},
      {"two .bin files", summaryLine({twoBins}), "the files do not read"},
      {"a file of no kind", summaryLine({oddKind}), "the files do not read"},
  };
  for (const Case& c : cases) {
    const RetryList list = retryDevicesFrom(c.bytes, QStringLiteral("old.json"));
    EXPECT_FALSE(list.ok()) << c.name;
    EXPECT_TRUE(list.error.startsWith("--retry old.json: ")) << c.name << ": " << list.error.toStdString();
    EXPECT_TRUE(list.error.contains(QString::fromUtf8(c.error))) << c.name << ": " << list.error.toStdString();
    // Every refusal is one line prefixed with "--retry", the file name and a colon, so it prints
    // as a single error line.
    EXPECT_FALSE(list.error.contains(u'\n')) << c.name;
  }
}

TEST(RetryFiles, AFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
  // A missing path and a folder are both refused before any reading starts.
  const RetryList missing = readRetryFile(QStringLiteral("/nonexistent/old.json"));
  EXPECT_FALSE(missing.ok());
  const RetryList folder = readRetryFile(QStringLiteral("/"));
  EXPECT_FALSE(folder.ok());
  // The folder refusal starts with "--retry: " and no file name, unlike the refusals of
  // retryDevicesFrom.
  EXPECT_TRUE(folder.error.startsWith("--retry: ")) << folder.error.toStdString();
}

// --- History filters -------------------------------------------------------------------

TEST(HistoryFilters, MatchAddressMacOrNameAndTheResult) {
  // The name carries a trailing space, so name matching must ignore it.
  const QJsonObject r{{"ip", "10.77.1.3"}, {"mac", "00-1A-2B-3C-4D-03"}, {"name", "Gateway Roof "}, {"result", "failed"}};
  const QJsonObject activating{{"ip", "10.77.1.3"}, {"record", "activating"}, {"result", "activating"}};
  struct Case {
    const char* device;
    const char* result;
    bool matches;
  };
  const Case cases[] = {
      {"", "", true},
      {"10.77.1.3", "", true},
      {"10.77.1.30", "", false},
      {"00-1a-2b-3c-4d-03", "", true},
      {"00:1A:2B:3C:4D:03", "", true},
      {"00-1A-2B-3C-4D-04", "", false},
      {"gateway roof", "", true},
      {"Gateway", "", false},
      {"", "failed", true},
      {"", "upgraded", false},
      {"10.77.1.3", "failed", true},
      {"10.77.1.3", "cancelled", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(historyRecordMatches(r, QString::fromUtf8(c.device), QString::fromUtf8(c.result)), c.matches)
        << c.device << " / " << c.result;
  // A record that is only "activating" can be found by address and by its own result word, but not
  // by "failed".
  EXPECT_TRUE(historyRecordMatches(activating, QStringLiteral("10.77.1.3"), QStringLiteral("activating")));
  EXPECT_FALSE(historyRecordMatches(activating, {}, QStringLiteral("failed")));
}

TEST(HistoryFilters, CsvHasOneLinePerRecordAndQuotesNames) {
  // 65539 and its text "1.3" follow the same high-and-low 16-bit split as the network numbers
  // above; the CSV prints the text, not the number.
  const QJsonObject r{{"time", "2026-12-10T16:58:59Z"}, {"ip", "10.77.1.1"}, {"name", "Roof, east"},
                      {"mac", "00-1A-2B-3C-4D-01"}, {"type", QJsonObject{{"number", 65539}, {"text", "1.3"}}},
                      {"from", QJsonObject{{"number", 196618}, {"text", "3.10"}}},
                      {"to", QJsonObject{{"number", 196619}, {"text", "3.11"}}}, {"result", "upgraded"},
                      {"reason", ""}, {"stage", "done"}, {"seconds", 19.3},
                      {"files", QJsonArray{QJsonObject{{"name", "gw.bin"}}}}, {"i2cAddress", QJsonValue()}};
  const QList<QByteArray> lines = historyCsv({r}).split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], "time,address,i2cAddress,name,MAC,type,before,after,result,reason,stage,seconds,files\r");
  // A null I2C address prints as an empty field, and the file column lists the files' names. The
  // name containing a comma is quoted.
  EXPECT_EQ(lines[1], "2026-12-10T16:58:59Z,10.77.1.1,,\"Roof, east\",00-1A-2B-3C-4D-01,1.3,3.10,3.11,upgraded,,done,"
                      "19.3,gw.bin\r");
}

// --- The command line -----------------------------------------------------------------

TEST(RolloutOptions, AreReadWithAFleetAndRefusedOtherwise) {
  struct Case {
    const char* arguments;
    bool accepted;
    const char* refusal;  // part of the line on standard error
  };
  // An accepted line only has to avoid being refused. A refused one must give exactly one line
  // that contains the expected wording. Rollout options, --report and --verbose need --fleet or
  // --retry, and --history takes none of them. Option names are case-sensitive.
  const Case cases[] = {
      {"--fleet t.txt -B gw.bin --canary 2 --waves 1,10%,100% --max-failures 5%", true, ""},
      {"--fleet t.txt -B gw.bin --report out.csv --verbose", true, ""},
      {"--retry old.json", true, ""},
      {"--retry old.json -B gw.bin --max-failures 2 --report r.JSON --check", true, ""},
      {"--history --device 10.77.1.1 --result failed --csv", true, ""},
      {"--history --result activating --since 2026-12-01", true, ""},
      {"-IP 10.77.1.1 -B gw.bin --canary 2", false, "--canary needs --fleet TARGETS (or --retry FILE)"},
      {"-IP 10.77.1.1 -B gw.bin --max-failures 2", false, "--max-failures needs --fleet"},
      {"-IP 10.77.1.1 -B gw.bin --report r.csv", false, "--report needs --fleet"},
      {"-IP 10.77.1.1 -B gw.bin --verbose", false, "--verbose needs --fleet"},
      {"--fleet t.txt -B gw.bin --canary 0", false, "--canary 0: expected a number of devices from 1 to"},
      {"--fleet t.txt -B gw.bin --canary", false, "--canary needs a number of devices"},
      {"--fleet t.txt -B gw.bin --canary 5%", false, "--canary 5%: expected"},
      {"--fleet t.txt -B gw.bin --waves 1,,100%", false, "--waves 1,,100%: wave 2 of 3"},
      {"--fleet t.txt -B gw.bin --max-failures 0", false, "--max-failures 0: expected"},
      {"--fleet t.txt -B gw.bin --max-failures 120%", false, "--max-failures 120%: expected"},
      {"--fleet t.txt -B gw.bin --max-failures 2 --max-failures 3", false, "--max-failures is given twice"},
      {"--fleet t.txt -B gw.bin --report r.txt", false, "must end in .csv or .json"},
      {"--fleet t.txt --retry old.json -B gw.bin", false, "--fleet and --retry cannot be used together"},
      {"--retry old.json -IP 10.77.1.1 -B gw.bin", false, "--retry takes its devices from FILE, not from -IP"},
      {"--retry", false, "--retry needs FILE"},
      {"--history --result exploded", false, "--result exploded: not a result"},
      {"--history --csv --json", false, "--csv and --json cannot be used together"},
      {"--device 10.77.1.1", false, "--device needs --history"},
      {"--history --canary 2", false, "--history takes no device, file or other run option"},
      {"--fleet t.txt -B gw.bin --Verbose", false, "options are case-sensitive"},
  };
  for (const Case& c : cases) {
    const CommandLineOutcome o = parseCommandLine(words(c.arguments), kExeDir, kCwd);
    const QStringList lines = terminalLines(o);
    if (c.accepted) {
      // An accepted command may still lead to Fleet, History or another result; only a refusal
      // fails the case.
      EXPECT_NE(o.result, CommandLineResult::Refused) << c.arguments << ": " << lines.join('\n').toStdString();
      continue;
    }
    EXPECT_EQ(o.result, CommandLineResult::Refused) << c.arguments;
    // A refusal prints exactly one line, so a usage block printed after the error would fail here.
    ASSERT_EQ(lines.size(), 1) << c.arguments << ": " << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].contains(QString::fromUtf8(c.refusal))) << c.arguments << ": " << lines[0].toStdString();
  }
}

TEST(RolloutOptions, LandInTheScriptOptions) {
  const CommandLineOutcome o = parseCommandLine(
      words("--fleet t.txt -B gw.bin --canary 2 --waves 1,10%,100% --max-failures 5% --report out/r.csv --verbose"),
      kExeDir, kCwd);
  ASSERT_EQ(o.result, CommandLineResult::Fleet);
  EXPECT_EQ(o.script.rollout.canary, 2);
  EXPECT_EQ(o.script.rollout.waves, (QList<FleetShare>{{1, false}, {10, true}, {100, true}}));
  EXPECT_EQ(o.script.rollout.maxFailures, (FleetShare{5, true}));
  // A relative report path is joined to kCwd. That folder does not exist, yet the command line is
  // accepted, so the report's folder is not required to exist at this point.
  EXPECT_EQ(o.script.report, kCwd + "/out/r.csv");
  EXPECT_TRUE(o.script.verbose);
  const CommandLineOutcome retry = parseCommandLine(words("--retry /tmp/old.json"), kExeDir, kCwd);
  ASSERT_EQ(retry.result, CommandLineResult::Fleet);
  EXPECT_EQ(retry.script.retry, "/tmp/old.json");
  // --retry alone yields a fleet run with skipCurrent and noDowngrade already on, the same
  // defaults that guard a fleet run.
  EXPECT_TRUE(retry.script.skipCurrent) << "a retry is a fleet run: safe by default";
  EXPECT_TRUE(retry.script.noDowngrade);
  const CommandLineOutcome history =
      parseCommandLine(words("--history --device Gateway --result failed --csv"), kExeDir, kCwd);
  ASSERT_EQ(history.result, CommandLineResult::History);
  // The --device text is kept as typed; matching against address, MAC or name happens in
  // historyRecordMatches.
  EXPECT_EQ(history.script.historyDevice, "Gateway");
  EXPECT_EQ(history.script.historyResult, "failed");
  EXPECT_TRUE(history.script.csv);
}

}  // namespace

}  // namespace rollout_test
