// What a fleet run prints: device labels, the end line and table, the exit code of the
// whole run, the summary event, the plan of a --check run, and the live table on a
// terminal (read back through a small screen model under a clock the test moves).

#include "runs/ExitCodes.h"
#include "cli/FleetReport.h"
#include "common/Version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "support/RunWords.h"

using namespace orvane::test;

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace fleet_report_test {

using orvane::proto::kNoVersion;

namespace {

// Packs major and minor into one word with the major in the high 16 bits: packed(18, 3) is
// 18·65536 + 3 = 1179651 and packed(3, 10) is 196618, the numbers the summary event test expects.
// The minor must stay below 65536 or it spills into the major.
constexpr qint32 packed(int major, int minor) { return (major << 16) | minor; }

// Wraps deviceSummary with one second as the default duration, so cases that ignore timing can
// leave it out.
RunSummary device(const char* ip, const QString& name, const char* result, double seconds = 1) {
  return deviceSummary(ip, name, result, seconds);
}

// The network device read at `from`; after the run at `to` (read again).
RunSummary readDevice(const char* ip, const QString& name, const char* result, qint32 from, qint32 to, double seconds) {
  // Every device built here has type 18.3 and a known after-run version, so a case that needs an
  // unknown result clears toKnown afterwards, as the version-cell cases do.
  RunSummary s = device(ip, name, result, seconds);
  s.network.read = true;
  s.network.type = packed(18, 3);
  s.network.from = from;
  s.network.to = to;
  s.network.toKnown = true;
  return s;
}

// Gives each result its own address, numbered from 1 in the order given, with no name and one
// second. It stamps every device with the same mode, because in check mode the summary line leads
// with the checked count.
QList<RunSummary> withResults(const std::vector<const char*>& results, const char* mode = "upgrade") {
  QList<RunSummary> devices;
  int host = 1;
  for (const char* r : results) {
    devices.append(device(QStringLiteral("10.77.1.%1").arg(host++).toLatin1().constData(), QString(), r));
    devices.last().mode = modeWord(mode);
  }
  return devices;
}

}  // namespace

// The name is trimmed of spaces and follows the address after one space, and a blank or all-space
// name leaves the address alone. Each control character (C0, DEL, C1 or the Unicode line
// separator) becomes one '?', so an escape sequence loses only its ESC. A trailing carriage return
// shows as '?' instead of being trimmed. Other non-ASCII text, such as the CJK name, passes
// unchanged.
TEST(FleetLabels, NameAfterTheAddressWithControlCharactersShownAsQuestionMarks) {
  const std::pair<QString, const char*> cases[] = {
      {QStringLiteral("Gateway roof"), "10.77.1.3 Gateway roof"},
      {QString(), "10.77.1.3"},
      {QStringLiteral("   "), "10.77.1.3"},
      {QStringLiteral(" Gateway "), "10.77.1.3 Gateway"},
      {QStringLiteral("Pump\x01" "3"), "10.77.1.3 Pump?3"},
      {QStringLiteral("a\x1b[2Jb"), "10.77.1.3 a?[2Jb"},
      {QStringLiteral("two\nlines\r"), "10.77.1.3 two?lines?"},
      {QString(QChar(0x85)) + QStringLiteral("x") + QChar(0x7f), "10.77.1.3 ?x?"},
      {QStringLiteral("Dach ") + QChar(0x2028) + QStringLiteral("Süd"), "10.77.1.3 Dach ?Süd"},
      {QStringLiteral("屋顶"), "10.77.1.3 屋顶"},
  };
  // Each case builds an upgraded device so only the name varies, and the expected label is
  // streamed on failure to show which case broke.
  for (const auto& [name, label] : cases) {
    const RunSummary s = device("10.77.1.3", name, "upgraded");
    EXPECT_EQ(fleetDeviceLabel(s), QString::fromUtf8(label)) << label;
  }
  // fleetDeviceLine is the label, a colon and a space, then the message, and the message is
  // filtered the same way, so a colour escape inside it reaches the output only as '?'.
  EXPECT_EQ(fleetDeviceLine(device("10.77.1.3", QStringLiteral("Gateway roof"), "upgraded"), QStringLiteral("activated")),
            QStringLiteral("10.77.1.3 Gateway roof: activated"));
  EXPECT_EQ(fleetDeviceLine(device("10.77.1.4", QString(), "failed"), QStringLiteral("said \x1b[31mno")),
            QStringLiteral("10.77.1.4: said ?[31mno"));
}

TEST(FleetSummaryLine, CountsEveryOutcome) {
  struct Case {
    std::vector<const char*> results;
    double seconds;
    const char* line;
  };
  // Seven upgraded, two current and one unreachable make ten devices, matching the "(of 10)" of
  // the first case.
  std::vector<const char*> example(7, "upgraded");
  example.insert(example.end(), {"current", "current", "unreachable"});
  // The four main outcomes always appear, even at zero, and every other outcome is listed only
  // when some device has it. Durations show the rounding too: 41.3 prints as whole seconds, zero
  // as 0.0.
  const Case cases[] = {
      {example, 41.3, "7 upgraded, 2 already current, 1 unreachable, 0 failed (of 10) in 41 s"},
      {{"upgraded", "failed"}, 12.4, "1 upgraded, 0 already current, 0 unreachable, 1 failed (of 2) in 12 s"},
      {{}, 0, "0 upgraded, 0 already current, 0 unreachable, 0 failed (of 0) in 0.0 s"},
      // The other outcomes after "failed", in their fixed order whatever the devices' order.
      {{"checked", "cancelled", "cancelled", "refused", "file-refused", "unconfirmed", "incompatible"}, 9.5,
       "0 upgraded, 0 already current, 0 unreachable, 0 failed, 1 incompatible, 1 unconfirmed, 1 file refused, "
       "1 refused, 2 cancelled, 1 checked (of 7) in 9.5 s"},
      {{"failed", "failed", "upgraded"}, 70, "1 upgraded, 0 already current, 0 unreachable, 2 failed (of 3) in 70 s"},
      {{"mismatch", "match"}, 3, "0 upgraded, 0 already current, 0 unreachable, 0 failed, 1 match, 1 mismatch (of 2) in 3.0 s"},
  };
  // withResults uses upgrade mode, which gives the upgrade-run wording, and the expected line
  // doubles as the failure message.
  for (const Case& c : cases) EXPECT_EQ(fleetSummaryLine(withResults(c.results), c.seconds), QLatin1String(c.line)) << c.line;
}

// A stopped run says so on its end line and in its summary object, also when a failed
// device gives the run the exit code 1 rather than that of the stop (130).
TEST(FleetSummary, AStoppedRunSaysSoWhateverItsExitCode) {
  struct Case {
    std::vector<const char*> results;
    bool stopped;
    int exitCode;
    const char* line;
  };
  // The stopped flag only adds the tail of the line and the event's stopped field. The exit code
  // still comes from the outcomes, so a stopped run whose devices all upgraded exits 0, and one
  // with a failed device exits 1 despite its cancelled devices.
  const Case cases[] = {
      {{"failed", "cancelled", "cancelled"}, true, 1,
       "0 upgraded, 0 already current, 0 unreachable, 1 failed, 2 cancelled (of 3) in 5.0 s; the run was stopped"},
      {{"upgraded", "cancelled"}, true, 130,
       "1 upgraded, 0 already current, 0 unreachable, 0 failed, 1 cancelled (of 2) in 5.0 s; the run was stopped"},
      {{"upgraded", "upgraded"}, true, 0,
       "2 upgraded, 0 already current, 0 unreachable, 0 failed (of 2) in 5.0 s; the run was stopped"},
      {{"failed", "upgraded"}, false, 1, "1 upgraded, 0 already current, 0 unreachable, 1 failed (of 2) in 5.0 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const QList<RunSummary> devices = withResults(c.results);
    EXPECT_EQ(fleetSummaryLine(devices, 5, c.stopped), QLatin1String(c.line));
    // The start time plays no part in what is checked here, so the current UTC time is passed, and
    // only stopped and exitCode are read back.
    const QJsonObject event = fleetSummaryEvent(devices, modeWord("upgrade"), 5, QDateTime::currentDateTimeUtc(), c.stopped);
    EXPECT_EQ(event.value(QStringLiteral("stopped")), QJsonValue(c.stopped));
    EXPECT_EQ(event.value(QStringLiteral("exitCode")).toInt(-1), c.exitCode);
    // The event's exitCode and fleetExitCode are held to the same expected code for the same
    // devices.
    EXPECT_EQ(fleetExitCode(devices), c.exitCode);
  }
}

// In check mode the line starts with the checked count in place of upgraded and already current.
// At 2.54 s the run is under ten seconds, so it prints as 2.5.
TEST(FleetSummaryLine, PlanRunsCountCheckedDevices) {
  EXPECT_EQ(fleetSummaryLine(withResults({"checked", "checked", "unreachable", "checked"}, "check"), 2.54),
            QStringLiteral("3 checked, 1 unreachable, 0 failed (of 4) in 2.5 s"));
  EXPECT_EQ(fleetSummaryLine(withResults({"checked", "incompatible", "failed"}, "check"), 31),
            QStringLiteral("1 checked, 0 unreachable, 1 failed, 1 incompatible (of 3) in 31 s"));
  // A plan device that came back "current" is counted after the others.
  EXPECT_EQ(fleetSummaryLine(withResults({"checked", "current"}, "check"), 1),
            QStringLiteral("1 checked, 0 unreachable, 0 failed, 1 already current (of 2) in 1.0 s"));
}

// Below ten seconds the time gets one decimal, otherwise whole seconds, and the choice is made on
// the rounded value. For example 9.94 gives 9.9, but 9.96 rounds to 10.0 and prints as 10 s. A
// negative duration prints as 0.0 s, and 40.6 and 41.4 both give 41.
TEST(FleetSummaryLine, OneDecimalBelowTenSecondsElseWholeSeconds) {
  const std::pair<double, const char*> cases[] = {
      {0, "0.0 s"},  {0.04, "0.0 s"}, {3.46, "3.5 s"},  {9.94, "9.9 s"},  {9.96, "10 s"},
      {10, "10 s"},  {40.6, "41 s"},  {41.4, "41 s"},   {3725, "3725 s"}, {-2, "0.0 s"},
  };
  for (const auto& [seconds, text] : cases) {
    EXPECT_EQ(fleetSummaryLine({}, seconds), QStringLiteral("0 upgraded, 0 already current, 0 unreachable, 0 failed (of 0) in ") +
                                                 QLatin1String(text))
        << seconds;
  }
}

// Read together, the cases give the ranking from mildest to worst: done, refused, file refused,
// incompatible, unreachable, interrupted, failed, unconfirmed. Upgraded, current, checked and
// match all count as done, a mismatch ranks as unconfirmed, and a run without devices is done.
TEST(FleetExitCode, TheWorstOutcomeDecides) {
  struct Case {
    std::vector<const char*> results;
    int code;
  };
  const Case cases[] = {
      {{}, kExitDone},
      {{"upgraded", "current", "checked"}, kExitDone},
      {{"match"}, kExitDone},
      {{"upgraded", "refused"}, kExitRefused},
      {{"refused", "file-refused"}, kExitFileRefused},
      {{"file-refused", "incompatible", "refused"}, kExitIncompatible},
      {{"incompatible", "unreachable"}, kExitUnreachable},
      {{"unreachable", "cancelled", "incompatible"}, kExitInterrupted},
      {{"cancelled", "failed"}, kExitFailed},
      {{"failed", "unconfirmed", "cancelled"}, kExitUnconfirmed},
      {{"failed", "mismatch"}, kExitUnconfirmed},
  };
  // The results are joined into one string so a failing case names its outcomes.
  for (const Case& c : cases) {
    std::string names;
    for (const char* r : c.results) names += std::string(r) + " ";
    EXPECT_EQ(fleetExitCode(withResults(c.results)), c.code) << names;
  }
}

// A probe that hit a limit may have missed devices: the run is never done (0), and ranks as
// an unreachable device among the others.
TEST(FleetExitCode, AProbeLimitIsNeverDone) {
  // Even an empty run exits with the unreachable code. Failed or cancelled devices, which rank
  // above unreachable, keep their own code.
  const struct {
    std::vector<const char*> results;
    int code;
  } cases[] = {
      {{}, kExitUnreachable},
      {{"checked", "checked"}, kExitUnreachable},
      {{"upgraded", "incompatible"}, kExitUnreachable},
      {{"upgraded", "failed"}, kExitFailed},
      {{"cancelled"}, kExitInterrupted},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const char* r : c.results) names += std::string(r) + " ";
    EXPECT_EQ(fleetExitCode(withResults(c.results), true), c.code) << names;
  }
}

// Fresh notes print nothing and report no limit. Once a limit, extra records and stray replies
// have been added, limitHit is true.
TEST(FleetProbeNotes, LinesNameConflictsLimitsAndIgnoredReplies) {
  FleetProbeNotes notes;
  EXPECT_TRUE(notes.lines().isEmpty());
  EXPECT_FALSE(notes.limitHit());
  // A MAC conflict holds the shared MAC and the addresses that claim it. Two addresses are joined
  // with "and", three with a comma list ending in "and", and the escape in the second MAC shows as
  // '?' in its warning line.
  notes.conflicts.append({QStringLiteral("00-1A-2B-3C-4D-01"), {QStringLiteral("10.77.1.1"), QStringLiteral("10.77.1.9")}});
  notes.conflicts.append({QStringLiteral("02-\x1b[2J"), {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"), QStringLiteral("10.0.0.3")}});
  // A limit text is printed unchanged after the "limit:" prefix.
  notes.limits << QStringLiteral("more than 10000 devices answered the discovery; the others are not in this run");
  // Extra records and stray replies share one "ignored:" line, extra records first.
  notes.extraRecords = 13299;
  notes.strayReplies = 4;
  EXPECT_TRUE(notes.limitHit());
  EXPECT_EQ(notes.lines(),
            (QStringList{"warning: MAC 00-1A-2B-3C-4D-01 is claimed by 10.77.1.1 and 10.77.1.9 (each address is a "
                         "device of its own here)",
                         "warning: MAC 02-?[2J is claimed by 10.0.0.1, 10.0.0.2 and 10.0.0.3 (each address is a "
                         "device of its own here)",
                         "limit: more than 10000 devices answered the discovery; the others are not in this run",
                         "ignored: 13299 further records of addresses that had answered already, 4 replies from "
                         "addresses that were not asked"}));
  // One checked device alone would exit 0 in check mode, but the hit limit lifts it to the
  // unreachable code. The warnings array is exactly the notes' lines, and each conflict becomes an
  // object of mac and ips.
  const QJsonObject event = fleetSummaryEvent(withResults({"checked"}), modeWord("check"), 1.0,
                                              QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC), false, notes);
  EXPECT_EQ(event.value(QStringLiteral("exitCode")).toInt(), kExitUnreachable);
  EXPECT_EQ(event.value(QStringLiteral("limitHit")), QJsonValue(true));
  EXPECT_EQ(event.value(QStringLiteral("warnings")).toArray(), QJsonArray::fromStringList(notes.lines()));
  const QJsonArray conflicts = event.value(QStringLiteral("macConflicts")).toArray();
  ASSERT_EQ(conflicts.size(), 2);
  EXPECT_EQ(conflicts[0].toObject(),
            (QJsonObject{{QStringLiteral("mac"), QStringLiteral("00-1A-2B-3C-4D-01")},
                         {QStringLiteral("ips"), QJsonArray{QStringLiteral("10.77.1.1"), QStringLiteral("10.77.1.9")}}}));
}

// Each column is as wide as its widest cell, with two spaces between columns. Seconds is
// right-aligned to its header and Reason is last, so a row without a reason ends at the seconds.
// In the upgraded row, Result is 11 wide ("unreachable") and "upgraded" takes 8: 3 pad, the
// 2-space gap and 3 alignment spaces before "41.2" make the 8 spaces shown.
TEST(FleetSummaryTable, ColumnsAlignedWithTheReasonLast) {
  // A device with no name, type or version gets "-" in those columns, and the newline in its
  // reason becomes a space.
  RunSummary unreachable = device("10.77.1.200", QString(), "unreachable", 3);
  unreachable.reason = QStringLiteral("no answer to ping\nafter 3 tries");
  const QList<RunSummary> devices{
      readDevice("10.77.1.3", QStringLiteral("Gateway roof"), "upgraded", packed(3, 10), packed(3, 11), 41.2),
      readDevice("10.77.1.14", QStringLiteral("Pump\x01" "3"), "current", packed(3, 11), packed(3, 11), 2),
      unreachable,
  };
  const QStringList expected{
      QStringLiteral("Address      Name          Type  Version      Result       Seconds  Reason"),
      QStringLiteral("10.77.1.3    Gateway roof  18.3  3.10 → 3.11  upgraded        41.2"),
      QStringLiteral("10.77.1.14   Pump?3        18.3  3.11         current          2.0"),
      QStringLiteral("10.77.1.200  -             -     -            unreachable      3.0  no answer to ping after 3 tries"),
  };
  // The joined table is streamed on failure so a misaligned column can be seen.
  EXPECT_EQ(fleetSummaryTable(devices), expected) << fleetSummaryTable(devices).join(u'\n').toStdString();
}

// Wide characters take two terminal columns each. The Name column is 7 wide for "Gateway" and the
// two CJK characters fill 4, so 3 padding spaces plus the 2-space gap give the 5 spaces before the
// type.
TEST(FleetSummaryTable, WideCharactersTakeTwoColumns) {
  const QList<RunSummary> devices{
      readDevice("10.0.0.1", QStringLiteral("屋顶"), "current", packed(3, 11), packed(3, 11), 1),
      readDevice("10.0.0.2", QStringLiteral("Gateway"), "upgraded", packed(3, 10), packed(3, 11), 12.5),
  };
  const QStringList expected{
      QStringLiteral("Address   Name     Type  Version      Result    Seconds  Reason"),
      QStringLiteral("10.0.0.1  屋顶     18.3  3.11         current       1.0"),
      QStringLiteral("10.0.0.2  Gateway  18.3  3.10 → 3.11  upgraded     12.5"),
  };
  EXPECT_EQ(fleetSummaryTable(devices), expected) << fleetSummaryTable(devices).join(u'\n').toStdString();
}

// Differing from and to versions give an arrow, equal ones a single version. An activated device
// whose after-run version is unknown shows "→ ?", while one that failed before activation shows
// only its starting version, and no readable version gives "-". Reasons have tabs and escapes
// filtered and outer spaces trimmed.
TEST(FleetSummaryTable, VersionsAndReasons) {
  struct Case {
    RunSummary summary;
    const char* version;
    const char* reason;
  };
  // toKnown is cleared so the zero passed as the after-run version is not shown as a version.
  RunSummary unconfirmed = readDevice("10.0.0.1", QStringLiteral("n"), "unconfirmed", packed(3, 10), 0, 60);
  unconfirmed.network.toKnown = false;
  // Being activated is what the arrow with the question mark goes with. failedEarly below is not
  // activated, and it shows 3.10 alone.
  unconfirmed.activated = true;
  unconfirmed.reason = QStringLiteral("no answer\tafter restart");
  RunSummary failedEarly = readDevice("10.0.0.1", QStringLiteral("n"), "failed", packed(3, 10), 0, 4);
  failedEarly.network.toKnown = false;
  failedEarly.reason = QStringLiteral("device said \x1b[2J");
  RunSummary typeOnly = readDevice("10.0.0.1", QStringLiteral("n"), "failed", kNoVersion, kNoVersion, 4);
  typeOnly.reason = QStringLiteral("  spaced  ");
  const Case cases[] = {
      {readDevice("10.0.0.1", QStringLiteral("n"), "upgraded", packed(3, 10), packed(3, 11), 1), "3.10 → 3.11", ""},
      {readDevice("10.0.0.1", QStringLiteral("n"), "current", packed(3, 11), packed(3, 11), 1), "3.11", ""},
      {unconfirmed, "3.10 → ?", "no answer after restart"},
      {failedEarly, "3.10", "device said ?[2J"},
      {typeOnly, "-", "spaced"},
  };
  for (const Case& c : cases) {
    const QStringList table = fleetSummaryTable({c.summary});
    ASSERT_EQ(table.size(), 2);
    // Cells are split on runs of two or more spaces, which works because no expected cell here
    // holds a double space. Cell 3 is the version and cell 6, when present, is the reason.
    const QStringList cells = table[1].split(QRegularExpression(QStringLiteral("  +")));
    ASSERT_GE(cells.size(), 6) << table[1].toStdString();
    EXPECT_EQ(cells[3], QString::fromUtf8(c.version)) << table[1].toStdString();
    // A row with an empty reason ends at the seconds and yields only six cells.
    EXPECT_EQ(cells.size() > 6 ? cells[6] : QString(), QString::fromUtf8(c.reason)) << table[1].toStdString();
  }
}

namespace {

// Parses the expected event text. A parse error fails the test with its message and offset, but
// the object, empty on error, is still returned, so the comparison that follows fails as well.
QJsonObject literal(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << " at " << error.offset;
  return doc.object();
}

// Round-trips the event through compact JSON text, so it is compared in the same form as the
// literal parsed from text.
QJsonObject reparsed(const QJsonObject& object) {
  return QJsonDocument::fromJson(QJsonDocument(object).toJson(QJsonDocument::Compact)).object();
}

}  // namespace

TEST(FleetSummaryEvent, CountsResultsAndEachDevice) {
  // The type number 1179651 and the version numbers 196618 and 196619 in the expected JSON are
  // packed(18, 3), packed(3, 10) and packed(3, 11), each next to its dotted text.
  RunSummary upgraded = readDevice("10.77.1.3", QStringLiteral("Gateway roof"), "upgraded", packed(3, 10), packed(3, 11), 41.25);
  upgraded.mac = QStringLiteral("00:50:C2:00:00:01");
  RunSummary unreachable = device("10.77.1.4", QString(), "unreachable", 3);
  unreachable.reason = QStringLiteral("no answer to ping");
  RunSummary cancelled = device("10.77.1.5", QStringLiteral("Pump\x01" "3"), "cancelled", 0);
  cancelled.reason = QStringLiteral("stopped before it started");
  // The start time carries 600 ms, which the expected "started" text drops, so the field holds
  // whole seconds in UTC with a trailing Z.
  const QDateTime started(QDate(2026, 12, 10), QTime(15, 4, 5, 600), Qt::UTC);
  // Only the three non-zero results appear under counts, and the exit code is 130 because the
  // cancelled device ranks above the unreachable one. Unset name, MAC, type and versions become
  // null. A present name keeps its control character as a JSON escape, not the '?' of the labels,
  // and every result carries attempt 1 and an empty files list.
  const QJsonObject event = fleetSummaryEvent({upgraded, unreachable, cancelled}, modeWord("upgrade"), 44.5, started);
  const QJsonObject expected = literal(
      QStringLiteral(
          R"({"event":"summary","mode":"upgrade","devices":3,)"
          R"("counts":{"upgraded":1,"unreachable":1,"cancelled":1},"exitCode":130,"stopped":false,"seconds":44.5,)"
          R"("started":"2026-12-10T15:04:05Z","program":"%1","limitHit":false,"macConflicts":[],"warnings":[],)"
          R"("stopReason":null,)"
          R"("results":[)"
          R"({"ip":"10.77.1.3","name":"Gateway roof","mac":"00:50:C2:00:00:01",)"
          R"("type":{"number":1179651,"text":"18.3"},"from":{"number":196618,"text":"3.10"},)"
          R"("to":{"number":196619,"text":"3.11"},"result":"upgraded","reason":"","seconds":41.25,)"
          R"("i2cAddress":null,"files":[],"attempt":1},)"
          R"({"ip":"10.77.1.4","name":null,"mac":null,"type":null,"from":null,"to":null,)"
          R"("result":"unreachable","reason":"no answer to ping","seconds":3,)"
          R"("i2cAddress":null,"files":[],"attempt":1},)"
          R"({"ip":"10.77.1.5","name":"Pump\u00013","mac":null,"type":null,"from":null,"to":null,)"
          R"("result":"cancelled","reason":"stopped before it started","seconds":0,)"
          R"("i2cAddress":null,"files":[],"attempt":1}]})")
          .arg(QString::fromLatin1(orvane::kProgramVersion)));
  // The compact text of the actual event is streamed on failure.
  EXPECT_EQ(reparsed(event), expected) << QJsonDocument(event).toJson(QJsonDocument::Compact).toStdString();
}

// An empty check run has no counts at all, exit 0 and an empty results array.
TEST(FleetSummaryEvent, PlanModeAndNothingToDo) {
  const QJsonObject event = fleetSummaryEvent({}, modeWord("check"), 0.5, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
  EXPECT_EQ(event.value(QStringLiteral("mode")).toString(), QStringLiteral("check"));
  EXPECT_EQ(event.value(QStringLiteral("devices")).toInt(), 0);
  EXPECT_EQ(event.value(QStringLiteral("counts")).toObject(), QJsonObject());
  EXPECT_EQ(event.value(QStringLiteral("exitCode")).toInt(-1), 0);
  EXPECT_EQ(event.value(QStringLiteral("results")).toArray(), QJsonArray());
  EXPECT_EQ(event.value(QStringLiteral("started")).toString(), QStringLiteral("2026-01-02T03:04:05Z"));
}

namespace {

// A device read at `from` with a file at `file`, compared as `relation`.
DeviceFacts compared(qint32 from, qint32 file, const char* relation, qint32 fileType = packed(18, 3)) {
  // The device is read and unchanged, with from and to both at `from` and type 18.3. fileType
  // defaults to that same type, so only the incompatible-type case passes another.
  DeviceFacts d;
  d.read = true;
  d.type = packed(18, 3);
  d.from = d.to = from;
  d.toKnown = true;
  d.fileType = fileType;
  d.fileVersion = file;
  d.relation = relationWord(relation);
  return d;
}

// Builds a check-mode summary for one named device, with the given facts as its network device and
// checked as the default result.
RunSummary planned(const DeviceFacts& network, const char* result = "checked") {
  RunSummary s = device("10.77.1.3", QStringLiteral("Gateway roof"), result);
  s.mode = modeWord("check");
  s.network = network;
  return s;
}

}  // namespace

// The relation decides the wording: --force turns a skip of the same version into a reflash, and
// --allow-downgrade turns a refused downgrade into a planned one. An incompatible file names both
// types, or gives its own reason if it has one, whatever the flags. Other results print their word
// and any reason.
TEST(FleetPlan, SaysWhatARunWouldDo) {
  struct Case {
    RunSummary summary;
    bool force, allowDowngrade;
    const char* text;
  };
  // The file type matches here, so the incompatible text comes from this reason instead of a type
  // comparison.
  DeviceFacts needsNewer = compared(packed(2, 9), packed(3, 11), "incompatible");
  needsNewer.reason = QStringLiteral("the file needs firmware 3.0 or later");
  RunSummary withI2c = planned(compared(packed(3, 10), packed(3, 11), "upgrade"));
  // An I2C address adds a second clause after a semicolon, built from the I2C facts.
  withI2c.i2cAddress = 80;
  withI2c.i2c = compared(packed(2, 1), packed(2, 2), "upgrade", packed(7, 1));
  // compared always sets type 18.3, so the I2C type is set to 7.1 to match the file type passed
  // above.
  withI2c.i2c.type = packed(7, 1);
  // There is no file version, file type or relation. With a .web file the plan is that upload, and
  // without one the device only reports what it runs.
  RunSummary webOnly = planned(compared(packed(3, 11), 0, "", 0));
  webOnly.files = {runFile(kindWord("web"), QStringLiteral("/fw/site.web"), "x")};
  // Empty facts: unreachable, failed, cancelled and file-refused print only their word and any
  // reason.
  RunSummary unreachable = planned(DeviceFacts{}, "unreachable");
  unreachable.reason = QStringLiteral("no answer to ping");
  RunSummary failed = planned(compared(packed(3, 10), packed(3, 11), "upgrade"), "failed");
  failed.reason = QStringLiteral("the I2C device did not answer");
  const Case cases[] = {
      {planned(compared(packed(3, 10), packed(3, 11), "upgrade")), false, false, "would upgrade 3.10 → 3.11"},
      {planned(compared(packed(3, 11), packed(3, 11), "same")), false, false, "already at 3.11: skip"},
      {planned(compared(packed(3, 11), packed(3, 11), "same")), true, false,
       "already at 3.11: would flash again (--force)"},
      {planned(compared(packed(3, 13), packed(3, 12), "downgrade")), false, false,
       "downgrade 3.13 → 3.12: refused (--allow-downgrade to flash it)"},
      {planned(compared(packed(3, 13), packed(3, 12), "downgrade")), false, true, "would downgrade 3.13 → 3.12"},
      {planned(compared(packed(3, 10), packed(3, 11), "incompatible", packed(18, 4)), "incompatible"), false, false,
       "incompatible: file is for type 18.4, device is 18.3"},
      {planned(needsNewer, "incompatible"), true, true, "incompatible: the file needs firmware 3.0 or later"},
      {withI2c, false, false, "would upgrade 3.10 → 3.11; I2C 80: would upgrade 2.1 → 2.2"},
      {webOnly, false, false, "would upload the .web file"},
      {planned(compared(packed(3, 11), 0, "", 0)), false, false, "runs 3.11, no file to compare"},
      {unreachable, false, false, "unreachable: no answer to ping"},
      {failed, false, false, "failed: the I2C device did not answer"},
      {planned(DeviceFacts{}, "cancelled"), false, false, "cancelled"},
      {planned(DeviceFacts{}, "file-refused"), false, false, "file refused"},
  };
  // The flags are passed apart from the summary, and the expected text is streamed on failure.
  for (const Case& c : cases) EXPECT_EQ(fleetPlanText(c.summary, c.force, c.allowDowngrade), QString::fromUtf8(c.text)) << c.text;
}

// --- The live table -------------------------------------------------------------------

namespace {

// A terminal in memory: each flush is one write; the screen is what the writes leave,
// for the sequences the table uses (CR, LF, cursor up, erase line, erase below).
class Screen {
 public:
  // Opens a glibc cookie stream whose write hook appends each buffer it is handed to writes_ and
  // reports the whole size as written. The 64 KiB full buffer makes each flush of a frame smaller
  // than that arrive as exactly one entry, which is what the one-write assertions count.
  Screen() {
    cookie_io_functions_t io{};
    // The lambda captures nothing, so it converts to the plain function pointer the hook needs,
    // and the Screen comes back through the cookie pointer.
    io.write = [](void* self, const char* data, size_t size) -> ssize_t {
      static_cast<Screen*>(self)->writes_.emplace_back(data, size);
      return ssize_t(size);
    };
    stream_ = fopencookie(this, "w", io);
    std::setvbuf(stream_, nullptr, _IOFBF, 1 << 16);
  }
  // Closing flushes anything still buffered into writes_, which is still alive inside the
  // destructor body.
  ~Screen() { std::fclose(stream_); }
  FILE* stream() const { return stream_; }

  // The writes since the last call.
  std::vector<std::string> fresh() {
    // seen_ marks how far the previous call read, so each call returns only newer entries, and the
    // first call returns all of them.
    std::vector<std::string> newer(writes_.begin() + long(seen_), writes_.end());
    seen_ = writes_.size();
    return newer;
  }
  // The screen's lines after every write so far.
  std::vector<std::string> lines() const {
    // Replays every write on a grid that starts as one empty row, with row and col as the cursor.
    std::vector<std::string> rows{""};
    size_t row = 0, col = 0;
    std::string all;
    for (const std::string& w : writes_) all += w;
    for (size_t i = 0; i < all.size(); ++i) {
      const char c = all[i];
      // CR only moves to column zero and erases nothing.
      if (c == '\r') col = 0;
      else if (c == '\n') {
        col = 0;
        // LF also returns to column zero, and it adds a row when it steps past the last one.
        if (++row == rows.size()) rows.emplace_back();
      } else if (c == '\x1b') {
        // Skips ESC and '[' and reads the decimal count, which is 1 when no digits follow.
        size_t end = i + 2;
        while (end < all.size() && std::isdigit(static_cast<unsigned char>(all[end]))) ++end;
        const int n = end > i + 2 ? std::stoi(all.substr(i + 2, end - i - 2)) : 1;
        // Cursor up is clamped at row 0 and leaves the column alone. The table's redraws begin
        // with CR for this.
        if (all[end] == 'A') row = row >= size_t(n) ? row - size_t(n) : 0;
        // Erase line cuts the row at the cursor column and keeps the part before it.
        if (all[end] == 'K') rows[row].resize(std::min(rows[row].size(), col));
        // Erase below also drops every row under the cursor's.
        if (all[end] == 'J') {
          rows[row].resize(std::min(rows[row].size(), col));
          rows.resize(row + 1);
        }
        // Any other final letter is passed over with no effect.
        i = end;
      } else {
        // Writing past the end of a row pads it with spaces, and otherwise the byte overwrites or
        // appends. Columns count bytes here, so a multi-byte UTF-8 character spans several of
        // them.
        if (rows[row].size() < col) rows[row].resize(col, ' ');
        if (col < rows[row].size()) rows[row][col] = c;
        else rows[row] += c;
        ++col;
      }
    }
    while (rows.size() > 1 && rows.back().empty()) rows.pop_back();
    return rows;
  }

 private:
  FILE* stream_ = nullptr;
  std::vector<std::string> writes_;
  size_t seen_ = 0;
};

using Lines = std::vector<std::string>;

}  // namespace

class FleetLiveTableTest : public ::testing::Test {
 protected:
  // Builds a table on the fake screen whose clock and size lambdas read now_ and size_ on each
  // call. A test moves time or resizes the terminal just by assigning those fields.
  std::unique_ptr<FleetLiveTable> table(int total) {
    return std::make_unique<FleetLiveTable>(total, screen_.stream(), [this] { return now_; }, [this] { return size_; });
  }

  Screen screen_;
  // The clock is in milliseconds, as the test messages treat it, and starts at 1000.
  qint64 now_ = 1000;
  // 80 by 24 is wide and tall enough that nothing in the basic tests is cut.
  QSize size_{80, 24};
};

TEST_F(FleetLiveTableTest, DevicesAndTheCountBelowThePrintedLines) {
  // A start draws the device row and the count row in one write, with erase-line after the row and
  // erase-below after the count. The later redraw here goes back with CR and one row up, over the
  // single device row.
  auto live = table(3);
  live->deviceStarted(QStringLiteral("10.77.1.3"), QStringLiteral("10.77.1.3 Gateway roof"));
  EXPECT_EQ(screen_.fresh(), Lines{"10.77.1.3 Gateway roof\x1b[K\n0 of 3 done\x1b[J"});
  live->deviceStage(QStringLiteral("10.77.1.3"), QStringLiteral("bin-upload"));
  EXPECT_EQ(screen_.fresh(), Lines{}) << "within 100 ms of the last redraw";
  // Exactly 100 ms after the start the next change is drawn, showing stage and percent.
  now_ += 100;
  live->deviceProgress(QStringLiteral("10.77.1.3"), 42);
  EXPECT_EQ(screen_.fresh(), Lines{"\r\x1b[1A10.77.1.3 Gateway roof  bin-upload  42%\x1b[K\n0 of 3 done\x1b[J"});

  live->deviceStarted(QStringLiteral("10.77.1.4"), QStringLiteral("10.77.1.4"));
  EXPECT_EQ(screen_.fresh().size(), 1u) << "a start is drawn at once, in one write";
  // A printed line goes above the table: the frame writes the line where the table began and the
  // table again under it.
  live->printLine(QStringLiteral("10.77.1.4: checking"));
  EXPECT_EQ(screen_.fresh().size(), 1u) << "the line and the table again, in one write";
  EXPECT_EQ(screen_.lines(), (Lines{"10.77.1.4: checking", "10.77.1.3 Gateway roof  bin-upload  42%",
                                    "10.77.1.4", "0 of 3 done"}));

  // The ended device leaves the table at the next redraw, here the printLine, and the count rises
  // to one.
  live->deviceEnded(QStringLiteral("10.77.1.3"));
  live->printLine(QStringLiteral("10.77.1.3 Gateway roof: upgraded 3.10 → 3.11"));
  // The stage change needs another 100 ms before it is drawn.
  now_ += 100;
  live->deviceStage(QStringLiteral("10.77.1.4"), QStringLiteral("checking"));
  EXPECT_EQ(screen_.lines(), (Lines{"10.77.1.4: checking", "10.77.1.3 Gateway roof: upgraded 3.10 → 3.11",
                                    "10.77.1.4  checking", "1 of 3 done"}));

  live->deviceEnded(QStringLiteral("10.77.1.4"));
  // Ending the same device twice counts it once, and with the unknown device below the count
  // reaches 3.
  live->deviceEnded(QStringLiteral("10.77.1.4"));
  live->deviceEnded(QStringLiteral("10.77.1.5"));  // never started: still one more done
  EXPECT_EQ(screen_.lines().back(), "3 of 3 done");
  screen_.fresh();
  // clear removes the table, so the plain line after it takes the table's place on screen.
  live->clear();
  live->printLine(QStringLiteral("3 upgraded"));
  EXPECT_EQ(screen_.lines(), (Lines{"10.77.1.4: checking", "10.77.1.3 Gateway roof: upgraded 3.10 → 3.11",
                                    "3 upgraded"}));
  // Destroying the table flushes its stream, so fresh then holds every write since the call before
  // clear.
  live.reset();
  EXPECT_EQ(screen_.fresh().size(), 2u) << "clear and the plain line; nothing is left to erase at the end";
}

TEST_F(FleetLiveTableTest, ChangesWithinATenthOfASecondWaitForTheNextRedraw) {
  auto live = table(1);
  // The start at 1000 is drawn, while the stage at 1000 and the progress at 1050 are held back.
  live->deviceStarted(QStringLiteral("a"), QStringLiteral("a"));
  live->deviceStage(QStringLiteral("a"), QStringLiteral("bin-upload"));
  now_ += 50;
  live->deviceProgress(QStringLiteral("a"), 10);
  live->deviceProgress(QStringLiteral("a"), 20);
  // Drops the start's write so only the writes that follow are checked.
  screen_.fresh();
  // At 1099 the last redraw is 99 ms back, so nothing is drawn. At 1100 the held changes go out in
  // one write with the latest progress, 20%.
  now_ += 49;
  live->refresh();
  EXPECT_EQ(screen_.fresh(), Lines{});
  now_ += 1;
  live->refresh();
  EXPECT_EQ(screen_.fresh().size(), 1u);
  EXPECT_EQ(screen_.lines(), (Lines{"a  bin-upload  20%", "0 of 1 done"}));
  // With nothing pending, a refresh, a repeated percentage and updates for an address that never
  // started write nothing.
  live->refresh();
  live->deviceProgress(QStringLiteral("a"), 20);
  live->deviceProgress(QStringLiteral("nobody"), 30);
  live->deviceStage(QStringLiteral("nobody"), QStringLiteral("x"));
  EXPECT_EQ(screen_.fresh(), Lines{}) << "nothing changed";
}

TEST_F(FleetLiveTableTest, NeverTallerOrWiderThanTheTerminal) {
  // The table uses one row less than the terminal height and one column less than its width. At
  // height 5 its four rows are two devices, a "+N more running" row and the count.
  size_ = QSize(30, 5);  // four rows for the table
  auto live = table(9);
  for (int i = 1; i <= 6; ++i)
    live->deviceStarted(QStringLiteral("10.77.1.%1").arg(i), QStringLiteral("10.77.1.%1 Gateway on the roof").arg(i));
  EXPECT_EQ(screen_.lines(), (Lines{"10.77.1.1 Gateway on the roof", "10.77.1.2 Gateway on the roof",
                                    "+4 more running", "0 of 9 done"}));
  // At height 3 only the overflow row and the count fit, and at height 1 only the count.
  size_ = QSize(20, 3);
  live->deviceEnded(QStringLiteral("10.77.1.1"));
  EXPECT_EQ(screen_.lines(), (Lines{"+5 more running", "1 of 9 done"}));
  size_ = QSize(16, 1);
  live->deviceEnded(QStringLiteral("10.77.1.2"));
  EXPECT_EQ(screen_.lines(), (Lines{"2 of 9 done"}));
  // Width 12 cuts each row to 11 characters, and with 24 rows all three remaining devices show
  // again.
  size_ = QSize(12, 24);
  live->deviceEnded(QStringLiteral("10.77.1.3"));
  EXPECT_EQ(screen_.lines(), (Lines{"10.77.1.4 G", "10.77.1.5 G", "10.77.1.6 G", "3 of 9 done"}));
}

TEST_F(FleetLiveTableTest, TextsFromTheNetworkCannotMoveTheCursor) {
  auto live = table(1);
  // Escape sequences in a label or a printed line lose their ESC to '?'. In the printed line CR
  // and LF each become a space, so the line stays on one row.
  live->deviceStarted(QStringLiteral("a"), QStringLiteral("a \x1b[2Aup"));
  live->printLine(QStringLiteral("said\x1b[J\r\nbye"));
  EXPECT_EQ(screen_.lines(), (Lines{"said?[J  bye", "a ?[2Aup", "0 of 1 done"}));
}

// Standard output that is no terminal (a pipe, a log file) gets the printed lines alone.
TEST(FleetLiveTableOnStandardOutput, PlainLinesWhenNotATerminal) {
  // Points file descriptor 1 at a temporary file for the life of a table built without a stream,
  // which therefore writes to stdout. stdout is flushed first so earlier output is not captured.
  FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(::fileno(capture), STDOUT_FILENO), 0);
  {
    // The block ends the table's life before the second flush, so anything its destructor writes
    // is captured as well.
    FleetLiveTable live(2);
    live.deviceStarted(QStringLiteral("10.77.1.3"), QStringLiteral("10.77.1.3 Gateway roof"));
    live.deviceProgress(QStringLiteral("10.77.1.3"), 42);
    live.printLine(QStringLiteral("10.77.1.3 Gateway roof: upgraded 3.10 → 3.11"));
    live.deviceEnded(QStringLiteral("10.77.1.3"));
    // The start, progress, end and refresh add nothing to the captured output when stdout is no
    // terminal.
    live.refresh();
  }
  // Flushes the table's output into the file before the old stdout is put back.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Reads back up to 4096 bytes, ample for the one expected line.
  std::string written(4096, '\0');
  std::rewind(capture);
  written.resize(std::fread(written.data(), 1, written.size(), capture));
  std::fclose(capture);
  EXPECT_EQ(written, "10.77.1.3 Gateway roof: upgraded 3.10 → 3.11\n");
}

}  // namespace fleet_report_test
