// What a run reports to scripts: the file facts, the result vocabulary and its exit
// codes, the JSON events and the history record, and the throttle of progress events.

#include "cli/BatchOutput.h"
#include "runs/ExitCodes.h"
#include "runs/RunReport.h"
#include "common/FileNames.h"
#include "common/Version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryFile>

#include <gtest/gtest.h>

#include "support/RunWords.h"

using namespace orvane::test;

#include <csignal>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace run_report_test {

using orvane::engine::UpgradeResult;
using orvane::proto::kNoVersion;

namespace {

constexpr qint32 packed(int major, int minor) { return (major << 16) | minor; }

// Both sides as the text a script reads, parsed again: a value is compared as JSON.
QJsonObject reparsed(const QJsonObject& object) {
  return QJsonDocument::fromJson(QJsonDocument(object).toJson(QJsonDocument::Compact)).object();
}

// Parses the expected text. A parse error fails the test and reports the error and its offset. An
// invalid text then yields an empty object, so the comparison that follows fails as well.
QJsonObject literal(const QString& text) {
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << " at " << error.offset;
  return doc.object();
}

// QJsonObject keeps its keys sorted, so the key order in the expected text does not matter. Both
// sides are printed compactly when they differ, which shows the first differing field.
void expectJson(const QJsonObject& actual, const QString& expectedText) {
  const QJsonObject expected = literal(expectedText);
  EXPECT_EQ(reparsed(actual), expected) << "actual:   "
                                        << QJsonDocument(actual).toJson(QJsonDocument::Compact).toStdString()
                                        << "\nexpected: "
                                        << QJsonDocument(expected).toJson(QJsonDocument::Compact).toStdString();
}

// The digests the tests expect: the first for the three bytes abc, the second for empty content,
// as the RunFile test below asserts.
const char kAbcSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A .bin and .bi2 upgrade of a network device with an I2C device at 80, both confirmed.
RunSummary fullUpgrade() {
  // The DeviceFacts values are positional. Going by the expected JSON, the second to fifth are
  // type, from, to and hardware, and the seventh and eighth are fileType and fileVersion. The I2C
  // device's hardware is kNoVersion, which is why its JSON shows "hardware":null.
  RunSummary s;
  s.mode = modeWord("upgrade");
  s.ip = QStringLiteral("192.168.10.20");
  s.mac = QStringLiteral("00:50:C2:00:00:01");
  s.name = QStringLiteral("Pump 3");
  s.i2cAddress = 80;
  s.result = resultWord("upgraded");
  s.exitCode = 0;
  s.stage = stageWord("done");
  s.written = s.activated = true;
  s.network = DeviceFacts{true,          packed(18, 3), packed(3, 11),
                          packed(3, 12), packed(1, 2),  true,
                          packed(18, 3), packed(3, 12), relationWord("upgrade"), QString()};
  s.i2c = DeviceFacts{true,         packed(7, 1), packed(1, 4),
                      packed(1, 5), kNoVersion,   true,
                      packed(7, 1), packed(1, 5), relationWord("upgrade"), QString()};
  // The second file has no content, so it is reported with size 0 and the empty digest.
  s.files = {runFile(kindWord("bin"), QStringLiteral("/data/fw/dev.bin"), "abc"),
             runFile(kindWord("bi2"), QStringLiteral("/data/fw/i2c.bi2"), QByteArray())};
  s.seconds = 42.5;
  s.started = QDateTime(QDate(2026, 12, 10), QTime(15, 4, 5), Qt::UTC);
  return s;
}

// Each file's "name" is the last part of its path and "size" is its byte count. The arg call fills
// %1 and %2 with the two digests.
const QString kFiles =
    QStringLiteral(R"([{"kind":"bin","name":"dev.bin","path":"/data/fw/dev.bin","size":3,"sha256":"%1"},)"
                   R"({"kind":"bi2","name":"i2c.bi2","path":"/data/fw/i2c.bi2","size":0,"sha256":"%2"}])")
        .arg(QLatin1String(kAbcSha), QLatin1String(kEmptySha));

// Each number is a packed version. For example, 18.3 is 18 << 16 | 3 = 1179648 + 3 = 1179651, and
// 3.11 is 196608 + 11 = 196619.
const QString kNetworkDevice = QStringLiteral(
    R"({"type":{"number":1179651,"text":"18.3"},"from":{"number":196619,"text":"3.11"},)"
    R"("to":{"number":196620,"text":"3.12"},"hardware":{"number":65538,"text":"1.2"},)"
    R"("fileType":{"number":1179651,"text":"18.3"},"fileVersion":{"number":196620,"text":"3.12"},"relation":"upgrade"})");

// This differs from the network device by "address", which comes from i2cAddress. Its "hardware"
// is null because the summary holds kNoVersion there.
const QString kI2cDevice = QStringLiteral(
    R"({"address":80,"type":{"number":458753,"text":"7.1"},"from":{"number":65540,"text":"1.4"},)"
    R"("to":{"number":65541,"text":"1.5"},"hardware":null,)"
    R"("fileType":{"number":458753,"text":"7.1"},"fileVersion":{"number":65541,"text":"1.5"},"relation":"upgrade"})");

// Every event and record carries this version string as "program".
QString program() { return QString::fromLatin1(orvane::kProgramVersion); }

}  // namespace

TEST(RunFile, HoldsTheNameSizeAndLowerCaseSha256) {
  // The name drops every leading directory, including "..", while path keeps the text as it was
  // given.
  const RunFile f = runFile(kindWord("web"), QStringLiteral("../site/pages.web"), "abc");
  EXPECT_EQ(toString(f.kind), QStringLiteral("web"));
  EXPECT_EQ(f.name, QStringLiteral("pages.web"));
  EXPECT_EQ(f.path, QStringLiteral("../site/pages.web"));
  EXPECT_EQ(f.size, 3);
  EXPECT_EQ(f.sha256, QLatin1String(kAbcSha));
  // Empty content still gets a digest, the one for zero bytes, and never an empty string.
  EXPECT_EQ(runFile(kindWord("bin"), QStringLiteral("x.bin"), QByteArray()).sha256, QLatin1String(kEmptySha));
}

// A run that starts at once records its files unhashed and hashes them at its end.
TEST(RunFile, HashedLaterGivesTheSameRecord) {
  RunFile f = unhashedRunFile(kindWord("bin"), QStringLiteral("/fw/x.bin"), "abc");
  EXPECT_TRUE(f.sha256.isEmpty());
  EXPECT_EQ(f.size, 3);
  hashRunFile(f);
  EXPECT_EQ(f.sha256, QLatin1String(kAbcSha));
  EXPECT_TRUE(f.content.isEmpty());   // the bytes are not held after hashing
  hashRunFile(f);                     // a second call changes nothing
  EXPECT_EQ(f.sha256, QLatin1String(kAbcSha));
  RunFile empty = unhashedRunFile(kindWord("web"), QStringLiteral("e.web"), QByteArray());
  hashRunFile(empty);
  EXPECT_EQ(empty.sha256, QLatin1String(kEmptySha));
}

// A result still Running when the summary is made is reported as failed. All other engine results
// keep a word of their own.
TEST(ResultVocabulary, EngineResultsHaveTheirNames) {
  const std::pair<UpgradeResult, const char*> cases[] = {
      {UpgradeResult::Upgraded, "upgraded"},       {UpgradeResult::Current, "current"},
      {UpgradeResult::Checked, "checked"},         {UpgradeResult::Failed, "failed"},
      {UpgradeResult::Unreachable, "unreachable"}, {UpgradeResult::Incompatible, "incompatible"},
      {UpgradeResult::Unconfirmed, "unconfirmed"}, {UpgradeResult::Running, "failed"},
  };
  for (const auto& [result, name] : cases) EXPECT_EQ(toString(runResultOf(result)), QLatin1String(name)) << name;
}

TEST(ResultVocabulary, EveryResultHasItsWordAndExitCode) {
  // Results that leave the device as wanted share 0. Unconfirmed and mismatch share 6, and busy
  // and not-started share failed's 1. The value 130 for cancelled follows the shell convention of
  // 128 plus SIGINT's 2.
  const std::pair<const char*, int> cases[] = {
      {"upgraded", 0},     {"current", 0},     {"checked", 0},     {"match", 0},
      {"failed", 1},       {"refused", 2},     {"unreachable", 3}, {"incompatible", 4},
      {"file-refused", 5}, {"unconfirmed", 6}, {"mismatch", 6},    {"cancelled", 130},
      {"busy", 1},         {"not-started", 1}, {"skipped", 0},
  };
  for (const auto& [word, code] : cases) {
    const std::optional<RunResult> result = runResultFromString(QLatin1String(word));
    ASSERT_TRUE(result) << word;
    EXPECT_EQ(toString(*result), QLatin1String(word));
    EXPECT_EQ(exitCodeFor(*result), code) << word;
  }
  // Every result has a word of its own.
  for (int i = 0; i < kRunResultCount; ++i)
    EXPECT_EQ(runResultFromString(toString(RunResult(i))), RunResult(i)) << i;
  // Matching is exact and case-sensitive. "activating" is a history record word, not a result.
  for (const char* unknown : {"", "Upgraded", "something else", "activating"})
    EXPECT_FALSE(runResultFromString(QLatin1String(unknown))) << unknown;
  EXPECT_EQ(exitCodeFor(RunResult::Unreachable), kExitUnreachable);
  EXPECT_EQ(exitCodeFor(RunResult::Mismatch), kExitUnconfirmed);
}

TEST(VersionValues, NumberAndTextOrNullWhenThereIsNone) {
  // Only kNoVersion becomes null. Zero is an ordinary version, printed as "0.0". A minor of 65535
  // is printed in full, giving 2 << 16 | 65535 = 196607.
  EXPECT_TRUE(versionJson(kNoVersion).isNull());
  EXPECT_EQ(versionJson(packed(3, 11)), literal(QStringLiteral(R"({"number":196619,"text":"3.11"})")));
  EXPECT_EQ(versionJson(0), literal(QStringLiteral(R"({"number":0,"text":"0.0"})")));
  EXPECT_EQ(versionJson(packed(2, 65535)), literal(QStringLiteral(R"({"number":196607,"text":"2.65535"})")));
  EXPECT_EQ(typeJson(packed(18, 3)), literal(QStringLiteral(R"({"number":1179651,"text":"18.3"})")));
}

TEST(RunEvents, StageProgressAndMessage) {
  expectJson(stageEvent(stageWord("bin-upload"), 1.25),
             QStringLiteral(R"({"event":"stage","stage":"bin-upload","seconds":1.25})"));
  expectJson(
      progressEvent(stageWord("bin-upload"), 42, 450560, 1048576),
      QStringLiteral(R"({"event":"progress","stage":"bin-upload","percent":42,"bytes":450560,"total":1048576})"));
  // A stage with no byte count still writes bytes and total, as 0.
  expectJson(progressEvent(stageWord("restarting"), 96, 0, 0),
             QStringLiteral(R"({"event":"progress","stage":"restarting","percent":96,"bytes":0,"total":0})"));
  // Message text is written as given, so characters such as > stay unescaped.
  expectJson(messageEvent(QStringLiteral("Test => OK")), QStringLiteral(R"({"event":"message","text":"Test => OK"})"));
}

TEST(RunEvents, ResultOfAFullUpgrade) {
  // With a network device read, the top-level from and to repeat the network device's versions. An
  // empty reason is written as "" and not as null, and started is written in UTC with a Z suffix.
  expectJson(resultEvent(fullUpgrade()),
             QStringLiteral(R"({"event":"result","mode":"upgrade","ip":"192.168.10.20","mac":"00:50:C2:00:00:01",)"
                            R"("name":"Pump 3","result":"upgraded","exitCode":0,"reason":"","stage":"done",)"
                            R"("written":true,"activated":true,"from":{"number":196619,"text":"3.11"},)"
                            R"("to":{"number":196620,"text":"3.12"},"network":%1,"i2c":%2,"files":%3,)"
                            R"("seconds":42.5,"started":"2026-12-10T15:04:05Z","program":"%4"})")
                 .arg(kNetworkDevice, kI2cDevice, kFiles, program()));
}

// Nothing answered: no versions, no MAC or name, only what the .bin file says.
TEST(RunEvents, ResultOfAnUnreachableDevice) {
  RunSummary s;
  s.mode = modeWord("check");
  s.ip = QStringLiteral("10.0.0.9");
  s.result = resultWord("unreachable");
  s.exitCode = kExitUnreachable;
  s.reason = QStringLiteral("Device 10.0.0.9 does not answer.");
  s.stage = stageWord("starting");
  s.network.fileType = packed(18, 3);
  s.network.fileVersion = packed(3, 12);
  s.files = {runFile(kindWord("bin"), QStringLiteral("dev.bin"), "abc")};
  s.seconds = 3;
  // The 600 ms in started do not appear in the expected text, so the time is written to whole
  // seconds only. The seconds value 3 is likewise written without a fraction.
  s.started = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 600), Qt::UTC);
  // MAC and name are null because they were left empty, and i2c is null because no I2C device was
  // set. The network object is still present because the .bin file gave a type and a version,
  // while every field that needed an answer from the device is null.
  expectJson(
      resultEvent(s),
      QStringLiteral(R"({"event":"result","mode":"check","ip":"10.0.0.9","mac":null,"name":null,)"
                     R"("result":"unreachable","exitCode":3,"reason":"Device 10.0.0.9 does not answer.",)"
                     R"("stage":"starting","written":false,"activated":false,"from":null,"to":null,)"
                     R"("network":{"type":null,"from":null,"to":null,"hardware":null,)"
                     R"("fileType":{"number":1179651,"text":"18.3"},"fileVersion":{"number":196620,"text":"3.12"},)"
                     R"("relation":null},"i2c":null,)"
                     R"("files":[{"kind":"bin","name":"dev.bin","path":"dev.bin","size":3,"sha256":"%1"}],)"
                     R"("seconds":3,"started":"2026-01-02T03:04:05Z","program":"%2"})")
          .arg(QLatin1String(kAbcSha), program()));
}

// A .bi2 alone: the network device was not read, so "from" and "to" are the I2C device's;
// the new version was not confirmed.
TEST(RunEvents, ResultOfAnI2cRunTakesTheI2cVersions) {
  RunSummary s = fullUpgrade();
  // A default DeviceFacts turns the whole "network" field into null. The top-level from and to
  // then take the I2C device's values.
  s.network = DeviceFacts{};
  // toKnown false is enough to make "to" null, even though i2c.to still holds 1.5.
  s.i2c.toKnown = false;
  s.result = resultWord("unconfirmed");
  s.exitCode = kExitUnconfirmed;
  s.reason = QStringLiteral("No answer after flashing.");
  s.stage = stageWord("i2c-verify");
  // This removes the .bin entry and leaves only the .bi2 file.
  s.files.removeFirst();
  const QJsonObject event = reparsed(resultEvent(s));
  EXPECT_EQ(event.value(QStringLiteral("from")), literal(QStringLiteral(R"({"number":65540,"text":"1.4"})")));
  EXPECT_TRUE(event.value(QStringLiteral("to")).isNull());
  EXPECT_TRUE(event.value(QStringLiteral("network")).isNull());
  QJsonObject i2c = literal(kI2cDevice);
  i2c.insert(QStringLiteral("to"), QJsonValue());
  EXPECT_EQ(event.value(QStringLiteral("i2c")).toObject(), i2c);
  EXPECT_EQ(event.value(QStringLiteral("files")).toArray().size(), 1);
}

TEST(HistoryRecords, RecordOfAFullUpgrade) {
  // Unlike the result event, the record has "time" in place of "started" and no "event" field. The
  // network device's type, from, to and hardware are moved to the top level, and its file facts
  // and relation are left out.
  expectJson(historyRecord(fullUpgrade()),
             QStringLiteral(R"({"time":"2026-12-10T15:04:05Z","mode":"upgrade","ip":"192.168.10.20",)"
                            R"("mac":"00:50:C2:00:00:01","name":"Pump 3","type":{"number":1179651,"text":"18.3"},)"
                            R"("from":{"number":196619,"text":"3.11"},"to":{"number":196620,"text":"3.12"},)"
                            R"("hardware":{"number":65538,"text":"1.2"},"i2cAddress":80,"i2c":%1,"files":%2,)"
                            R"("result":"upgraded","exitCode":0,"reason":"","stage":"done","written":true,)"
                            R"("activated":true,"seconds":42.5,"program":"%3"})")
                 .arg(kI2cDevice, kFiles, program()));
}

TEST(HistoryRecords, RecordOfAFailedRunWithoutI2cDevice) {
  RunSummary s = fullUpgrade();
  // An address of -1 writes "i2cAddress":null. Together with a default DeviceFacts, "i2c" becomes
  // null as well.
  s.i2cAddress = -1;
  s.i2c = DeviceFacts{};
  s.mac.clear();
  s.network.toKnown = false;
  s.result = resultWord("failed");
  s.exitCode = kExitFailed;
  s.reason = QStringLiteral("Upload failed.");
  s.stage = stageWord("bin-upload");
  s.activated = false;
  // No files still gives an empty array, not null. written stays true while activated is false,
  // which records a failure after the upload.
  s.files = {};
  s.seconds = 7.25;
  expectJson(historyRecord(s),
             QStringLiteral(R"({"time":"2026-12-10T15:04:05Z","mode":"upgrade","ip":"192.168.10.20",)"
                            R"("mac":null,"name":"Pump 3","type":{"number":1179651,"text":"18.3"},)"
                            R"("from":{"number":196619,"text":"3.11"},"to":null,)"
                            R"("hardware":{"number":65538,"text":"1.2"},"i2cAddress":null,"i2c":null,"files":[],)"
                            R"("result":"failed","exitCode":1,"reason":"Upload failed.","stage":"bin-upload",)"
                            R"("written":true,"activated":false,"seconds":7.25,"program":"%1"})")
                 .arg(program()));
}

// The line before an activation: the run as far as it went, the kind of line, the device
// it goes to and the file's version; no exit code and no reason, since nothing ended yet.
TEST(HistoryRecords, ActivatingLinesOfBothDevices) {
  // Both devices' "to" is unknown here, since nothing has been activated yet.
  RunSummary s = fullUpgrade();
  s.network.to = 0;
  s.network.toKnown = false;
  s.i2c.to = 0;
  s.i2c.toKnown = false;
  s.result = resultWord("failed");
  s.stage = stageWord("activating");
  s.activated = false;
  s.seconds = 12.5;
  // The record marker and "result":"activating" replace the summary's "failed". exitCode and
  // reason are left out entirely.
  const QString common =
      QStringLiteral(R"("time":"2026-12-10T15:04:05Z","mode":"upgrade","ip":"192.168.10.20",)"
                     R"("mac":"00:50:C2:00:00:01","name":"Pump 3","type":{"number":1179651,"text":"18.3"},)"
                     R"("from":{"number":196619,"text":"3.11"},"to":null,)"
                     R"("hardware":{"number":65538,"text":"1.2"},"i2cAddress":80,"i2c":%1,"files":%2,)"
                     R"("record":"activating","result":"activating","written":true,"activated":false,)"
                     R"("seconds":12.5,"program":"%3")")
          .arg(QString(kI2cDevice).replace(QStringLiteral(R"("to":{"number":65541,"text":"1.5"})"),
                                           QStringLiteral(R"("to":null)")),
               kFiles, program());
  // The target is the file kind of the device being activated. "version" is that device's file
  // version, 3.12 for the network device and 1.5 for the I2C device, while "to" stays null.
  expectJson(activatingRecord(s, orvane::engine::ActivationTarget::Network),
             u'{' + common + QStringLiteral(R"(,"stage":"activating","target":"bin",)"
                                            R"("version":{"number":196620,"text":"3.12"}})"));
  // The stage is taken from the summary as it stands, not fixed by the target.
  s.stage = stageWord("i2c-transfer");
  expectJson(activatingRecord(s, orvane::engine::ActivationTarget::I2c),
             u'{' + common + QStringLiteral(R"(,"stage":"i2c-transfer","target":"bi2",)"
                                            R"("version":{"number":65541,"text":"1.5"}})"));
  // Only lines that carry the activating marker are recognised; an ordinary record is not.
  EXPECT_TRUE(isActivatingRecord(activatingRecord(s, orvane::engine::ActivationTarget::I2c)));
  EXPECT_FALSE(isActivatingRecord(historyRecord(fullUpgrade())));
}

// A reader keeps an activating line only while no later line of its device follows it.
TEST(HistoryRecords, ALaterLineOfTheDeviceSupersedesItsActivatingLine) {
  // Builds a record with just the fields the filter reads, plus a tag. A negative i2c value gives
  // a null i2cAddress.
  auto line = [](const char* ip, int i2c, bool activating, const char* tag) {
    QJsonObject r{{"ip", ip}, {"i2cAddress", i2c < 0 ? QJsonValue() : QJsonValue(i2c)}, {"tag", tag}};
    if (activating) r.insert("record", "activating");
    return r;
  };
  // Going by these cases, a device is the pair of ip and i2cAddress. Any later line of the same
  // device, activating or not, drops an earlier activating line, and lines that are not activating
  // are always kept. In the last case, line a survives line c because c has a different
  // i2cAddress, while b is dropped by d.
  struct Case {
    const char* name;
    QList<QJsonObject> lines;
    QStringList kept;  // the tags left, in order
  } cases[] = {
      {"activation then its end", {line("10.0.0.1", -1, true, "a"), line("10.0.0.1", -1, false, "b")}, {"b"}},
      {"no end", {line("10.0.0.1", -1, false, "a"), line("10.0.0.1", -1, true, "b")}, {"a", "b"}},
      {"the .bin's and the .bi2's activation, then the end",
       {line("10.0.0.1", 80, true, "a"), line("10.0.0.1", 80, true, "b"), line("10.0.0.1", 80, false, "c")},
       {"c"}},
      {"the .bi2's activation left without an end",
       {line("10.0.0.1", 80, true, "a"), line("10.0.0.1", 80, true, "b")},
       {"b"}},
      {"other devices between",
       {line("10.0.0.1", -1, true, "a"), line("10.0.0.2", -1, true, "b"), line("10.0.0.1", 80, false, "c"),
        line("10.0.0.2", -1, false, "d")},
       {"a", "c", "d"}},
  };
  for (const Case& c : cases) {
    QStringList kept;
    for (const QJsonObject& r : withoutSupersededActivations(c.lines)) kept << r.value("tag").toString();
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

// A file name that is not valid UTF-8 gives JSON that a strict reader takes: no lone
// surrogate escape, valid UTF-8, and the name's other bytes written as \xHH.
TEST(RunEvents, FileNamesThatAreNotUtf8GiveValidJson) {
  RunSummary s;
  s.ip = QStringLiteral("10.77.1.1");
  s.started = QDateTime::currentDateTimeUtc();
  // The bytes E9 and FF do not form valid UTF-8. The expected fields show them as literal
  // backslash text, in lower case, in both the path and the name.
  s.files = {runFile(kindWord("bin"), orvane::decodeFileName("/fw/caf\xE9\xFF.bin"), "abc")};
  for (const QJsonObject& object : {resultEvent(s), historyRecord(s)}) {
    const QByteArray line = compactJson(object);
    EXPECT_FALSE(line.contains("\\ud")) << line.toStdString();
    EXPECT_TRUE(QUtf8StringView(line).isValidUtf8()) << line.toStdString();
    const QJsonObject file = QJsonDocument::fromJson(line).object().value("files").toArray().at(0).toObject();
    EXPECT_EQ(file.value("path").toString(), QStringLiteral("/fw/caf\\xe9\\xff.bin"));
    EXPECT_EQ(file.value("name").toString(), QStringLiteral("caf\\xe9\\xff.bin"));
  }
  // Everything else is written as QJsonDocument writes it.
  const QJsonObject plain = resultEvent(RunSummary{});
  // compactJson must match QJsonDocument's compact output byte for byte when no such name is
  // present.
  EXPECT_EQ(compactJson(plain), QJsonDocument(plain).toJson(QJsonDocument::Compact));
}

TEST(RunEvents, PrintedAsOneCompactLine) {
  QTemporaryFile capture;
  ASSERT_TRUE(capture.open());
  // Flushing first keeps earlier buffered output out of the capture. The saved descriptor lets
  // stdout be put back after the capture.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(capture.handle(), STDOUT_FILENO);
  // The capture holds these lines only if printJsonLine gets them to the descriptor before stdout
  // is restored.
  printJsonLine(messageEvent(QStringLiteral("a\nb")));
  printJsonLine(stageEvent(stageWord("done"), 2));
  dup2(saved, STDOUT_FILENO);
  close(saved);
  capture.seek(0);
  // The newline in the text is escaped, so each event stays on a single line. The keys come out
  // sorted, with seconds before stage.
  EXPECT_EQ(capture.readAll(), QByteArray("{\"event\":\"message\",\"text\":\"a\\nb\"}\n"
                                          "{\"event\":\"stage\",\"seconds\":2,\"stage\":\"done\"}\n"));
}

// Standard output in a file that can take no more (here the file size limit, as the
// program runs with SIGXFSZ ignored): the lines are lost, the process goes on, and
// standard error says so once.
TEST(RunEvents, OutputThatCannotBeWrittenIsSaidOnceOnStandardError) {
  QTemporaryFile out;
  ASSERT_TRUE(out.open());
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(err[0]);
    ::dup2(err[1], STDERR_FILENO);
    ::dup2(out.handle(), STDOUT_FILENO);
    // If SIGXFSZ were not ignored, the write beyond the limit would kill the child. Ignoring it
    // makes the write fail with EFBIG instead, which the expected text shows as "File too large".
    // With a limit of 0, every write fails. If the limit cannot be set, the child exits with 2 and
    // the test fails.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{0, 0};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    printJsonLine(stageEvent(stageWord("done"), 2));
    // Three failed writes must still produce only one line on standard error. Exit status 7 proves
    // the child went on past them, and _exit leaves the test framework's state in the child
    // untouched.
    printOutputLine(QStringLiteral("Upgrade finished successfully."));
    printJsonLine(stageEvent(stageWord("done"), 3));
    ::_exit(7);
  }
  ::close(err[1]);
  QByteArray said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(err[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(said, QByteArray("orvane-upgrader: standard output could not be written (File too large): lines of the "
                             "output are missing\n"));
  EXPECT_EQ(out.size(), 0);
}

// Reports (time in ms, percent, new stage) and whether each passes, at 4 per second.
TEST(ProgressThrottle, FirstOfAStageAndTheEndAlwaysPassOthersAtMostFourASecond) {
  struct Step {
    qint64 ms;
    int percent;
    bool stageChanged;
    bool passes;
  };
  // At 4 per second the interval is 250 ms, counted from the last report that passed, with exactly
  // 250 ms being enough. A report with an unchanged percent never passes, however late. Percent
  // 100 and a new stage always pass. The last report passes because 900 - 603 = 297 ms.
  const Step steps[] = {
      {0, 0, true, true},                               // first of the stage
      {10, 1, false, false},                            // too soon
      {249, 2, false, false},                           // still too soon
      {250, 3, false, true},                            // a quarter second after the last that passed
      {600, 3, false, false},                           // unchanged
      {601, 4, false, true},  {602, 100, false, true},  // the end of the transfer, however soon
      {603, 0, true, true},                             // a new stage, however soon
      {700, 0, false, false},                           // unchanged
      {900, 10, false, true},
  };
  ProgressThrottle throttle;
  for (const Step& s : steps)
    EXPECT_EQ(throttle.shouldEmit(s.ms, s.percent, s.stageChanged), s.passes) << "at " << s.ms;
}

TEST(ProgressThrottle, TheVeryFirstReportPassesAndTheRateFollowsTheSetting) {
  // A rate of 10 per second gives a 100 ms interval. The first call passes without any stage
  // change, 99 ms later is too soon, and 100 ms later passes.
  ProgressThrottle throttle(10);
  EXPECT_TRUE(throttle.shouldEmit(5000, 7, false));
  EXPECT_FALSE(throttle.shouldEmit(5099, 8, false));
  EXPECT_TRUE(throttle.shouldEmit(5100, 8, false));
}

// A device whose lock could not be used says the repair and no "retry is safe": a retry
// fails the same way until the lock file is repaired. Another failure before activation
// still says it.
TEST(FailureLine, ALockThatCannotBeUsedPromisesNoRetry) {
  RunSummary s;
  s.ip = QStringLiteral("10.77.1.1");
  s.result = RunResult::Failed;
  s.reason = QStringLiteral("the device could not be locked against other upgrader processes (the lock file "
                            "/run/lock/orvane-upgrader/10.77.1.1.lock is a symbolic link: remove it (sudo rm "
                            "/run/lock/orvane-upgrader/10.77.1.1.lock)); nothing was written");
  s.lockUnusable = true;
  // When lockUnusable is set, the line is exactly the address, a colon, the reason and a full
  // stop.
  const QString locked = failureLine(s, 60);
  EXPECT_EQ(locked, s.ip + QStringLiteral(": ") + s.reason + u'.');
  EXPECT_FALSE(locked.contains(QStringLiteral("retry"))) << locked.toStdString();
  s.lockUnusable = false;
  // Without lockUnusable, the same failure ends with the promise that a retry is safe.
  EXPECT_TRUE(failureLine(s, 60).endsWith(QStringLiteral("Nothing was activated; a retry is safe.")));
}

}  // namespace run_report_test
