// What the real program writes when its surroundings are hostile, inside the network lab
// with a throw-away home:
// - under a file size limit (prlimit --fsize) with the history file or the error log
//   already at the limit, a batch run and a fleet run go on to their end and their result:
//   standard error says what could not be written, the process is not killed;
// - a device whose upload status text carries escape sequences, line breaks, BEL, NUL and
//   C1 CSI, or 65,000 bytes, cannot forge a line or drive a terminal through standard
//   error, the error log or the upgrade history, and its failed run stays listed by
//   --history.
#include "support/Lab.h"
#include "support/LabProgramTest.h"
#include "support/TempHome.h"
#include "unit/window_kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <gtest/gtest.h>

namespace hostile_output_labtest {

using namespace orvane::test;

namespace {

// The file size limit of the runs: room for the program's own entries in a file that
// starts empty; the file that is to be at the limit is filled up to it first.
constexpr qint64 kFileSizeLimit = 256 * 1024;

// The bytes the tests look for: none of them may reach a line a device's text can reach.
// 0x9B is C1 CSI (written as C2 9B in UTF-8).
const QList<QByteArray> kControlBytes = {"\x1b", "\x07", QByteArray(1, '\0'), "\x9b", "\r\nFAKE", "\nFAKE"};

class HostileOutputLab : public LabProgramTest {
 protected:
  void SetUp() override {
    LabProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(QDir().mkpath(home.logDirectory()));
    bin = windowkit::writeFile(home.tempPath(), QStringLiteral("gateway.bin"),
                               windowkit::firmwareImage("00 01 00 03", "00 03 00 0B", "00 00 00 00",
                                                        QByteArray(900, '\x42')));
    targets = windowkit::writeFile(home.tempPath(), QStringLiteral("targets.txt"), labDeviceAddress(0).toLatin1() + '\n');
  }

  QString historyPath() const { return home.logDirectory() + QStringLiteral("/history.jsonl"); }

  // Runs the upgrader under the file size limit.
  ProgramRun runLimited(const QStringList& arguments) const {
    const QString prlimit = QStandardPaths::findExecutable(QStringLiteral("prlimit"));
    EXPECT_FALSE(prlimit.isEmpty()) << "prlimit (util-linux) is needed";
    return home.run(QStringList{QStringLiteral("--fsize=%1").arg(kFileSizeLimit), QStringLiteral("--"), builtProgram()} +
                        arguments,
                    {}, 60000, prlimit);
  }

  // Fills the file up to the limit with whole records (the last one padded), so that not
  // one more byte can be added to it.
  static void fillToTheLimit(const QString& path) {
    QByteArray bytes;
    const QByteArray line = R"({"time":"2026-01-01T00:00:00Z","result":"upgraded"})" "\n";
    while (bytes.size() + line.size() <= kFileSizeLimit) bytes += line;
    bytes += QByteArray(kFileSizeLimit - bytes.size() - 1, ' ') + '\n';
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), kFileSizeLimit);
  }

  QString bin, targets;
};

// --- The file size limit -----------------------------------------------------------------

// The history file at the limit: the upgrade ends with its result and code 0, and standard
// error says that the run is missing from the history and why.
TEST_F(HostileOutputLab, RunsGoOnWhenTheHistoryFileIsAtTheFileSizeLimit) {
  struct Case {
    const char* what;
    QStringList arguments;
    const char* lastEvent;
  };
  const Case cases[] = {
      {"batch", {"-IP", labDeviceAddress(0), "-B", bin, "--json"}, "result"},
      {"fleet", {"--fleet", targets, "-B", bin, "--json"}, "summary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Simulator sim(gatewayConfig(kLabTestFlashTimeMs));  // a device not upgraded yet
    ASSERT_TRUE(sim.started());
    fillToTheLimit(historyPath());
    const ProgramRun run = runLimited(c.arguments);
    ASSERT_TRUE(run.finished) << "killed or crashed: " << run.standardError.toStdString();
    EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
    const QList<QJsonObject> events = jsonLines(run.standardOutput);
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().value("event").toString(), QLatin1String(c.lastEvent));
    const QJsonObject result = c.lastEvent == QLatin1String("result")
                                   ? events.last()
                                   : events.last().value("results").toArray().at(0).toObject();
    EXPECT_EQ(result.value("result").toString(), "upgraded") << run.standardOutput.toStdString();
    const QString err = QString::fromUtf8(run.standardError);
    EXPECT_TRUE(err.contains(QStringLiteral("The upgrade could not be written to the history file ") + historyPath() +
                             QStringLiteral(": File too large")))
        << err.toStdString();
    EXPECT_EQ(QFileInfo(historyPath()).size(), kFileSizeLimit);
  }
}

// The error log at the limit from the start: the run goes on, each entry that could not be
// written is on standard error after the reason, and the run reaches its history record.
TEST_F(HostileOutputLab, RunsGoOnWhenTheErrorLogIsAtTheFileSizeLimit) {
  Simulator sim(gatewayConfig(kLabTestFlashTimeMs));
  ASSERT_TRUE(sim.started());
  fillToTheLimit(home.errorLogPath());
  const ProgramRun run = runLimited({"-IP", labDeviceAddress(0), "-B", bin});
  ASSERT_TRUE(run.finished) << "killed or crashed: " << run.standardError.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  EXPECT_TRUE(outputLines(run.standardOutput).contains(QStringLiteral("Upgrade finished successfully.")))
      << run.standardOutput.toStdString();
  const QString err = QString::fromUtf8(run.standardError);
  EXPECT_TRUE(err.contains(QStringLiteral("Unable to write the log file ") + home.errorLogPath() +
                           QStringLiteral(": File too large")))
      << err.toStdString();
  EXPECT_TRUE(err.contains(QStringLiteral("Batch mode started on IP ") + labDeviceAddress(0))) << err.toStdString();
  EXPECT_EQ(QFileInfo(home.errorLogPath()).size(), kFileSizeLimit);
  // The activating line, then the run's own line.
  const QList<QByteArray> history = readFileBytes(historyPath()).trimmed().split('\n');
  ASSERT_EQ(history.size(), 2);
  EXPECT_EQ(QJsonDocument::fromJson(history.first()).object().value("record").toString(), "activating");
  EXPECT_EQ(QJsonDocument::fromJson(history.last()).object().value("result").toString(), "upgraded");
}

// --- A device's text ---------------------------------------------------------------------

// What reaches a line from a device's status text holds no control character and no line of
// its own, on standard error (plain and --json), in the error log and in the history; the
// long text is cut, and the failed runs are all listed by --history.
TEST_F(HostileOutputLab, ADevicesStatusTextIsOneBoundedLineEverywhere) {
  const QString forged = QStringLiteral("Refused\x1b]0;owned\x07\r\nFAKE: 10.91.1.9 upgraded 2.5 -> 2.6") + QChar(0) +
                         QChar(0x9b) + QStringLiteral("2J\x1b[2J");
  const QString longText = QStringLiteral("Refused ") + QString(64992, u'x');
  struct Case {
    const char* what;
    QString text;
    bool json;
    QString shown;  // what the reason holds
  };
  const Case cases[] = {
      {"forged line, plain", forged, false,
       QStringLiteral("File upload error : Refused?]0;owned???FAKE: 10.91.1.9 upgraded 2.5 -> 2.6??2J?[2J")},
      {"forged line, JSON", forged, true,
       QStringLiteral("File upload error : Refused?]0;owned???FAKE: 10.91.1.9 upgraded 2.5 -> 2.6??2J?[2J")},
      {"65,000 bytes", longText, false,
       QStringLiteral("File upload error : Refused ") + QString(192, u'x') + QStringLiteral("... (65000 characters)")},
  };
  int runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second answer on the file port, to the first chunk, carries the text.
    const QJsonObject faults{{"uploadStatusText", QJsonObject{{"index", 2}, {"text", c.text}}}};
    Simulator sim(gatewayConfig(kLabTestFlashTimeMs, faults));
    ASSERT_TRUE(sim.started());
    QStringList arguments{"-IP", labDeviceAddress(0), "-B", bin};
    if (c.json) arguments << "--json";
    const ProgramRun run = home.run(arguments, {}, 60000);
    ++runs;
    ASSERT_TRUE(run.finished) << run.standardError.toStdString();
    EXPECT_EQ(run.exitCode, 1) << run.standardError.toStdString();
    const QByteArray log = home.errorLogBytes();
    for (const QByteArray& bad : kControlBytes) {
      EXPECT_FALSE(run.standardError.contains(bad)) << run.standardError.toStdString();
      EXPECT_FALSE(log.contains(bad)) << bad.toHex().toStdString();
    }
    EXPECT_FALSE(run.standardError.contains("\xc2\x9b"));
    EXPECT_FALSE(log.contains("\xc2\x9b"));
    EXPECT_TRUE(QString::fromUtf8(run.standardError).contains(c.shown)) << run.standardError.toStdString();
    EXPECT_TRUE(QString::fromUtf8(log).contains(c.shown));
    EXPECT_LT(run.standardError.size(), 2000);
    for (const QString& line : outputLines(run.standardError).filter(QStringLiteral("FAKE")))
      EXPECT_TRUE(line.startsWith(QStringLiteral("orvane-upgrader: "))) << line.toStdString();

    // The history: one short line per run, the reason as shown.
    const QList<QByteArray> lines = readFileBytes(historyPath()).split('\n');
    ASSERT_EQ(lines.size(), runs + 1);
    const QByteArray last = lines.at(runs - 1);
    EXPECT_LT(last.size(), 4096);
    const QJsonObject record = QJsonDocument::fromJson(last).object();
    EXPECT_EQ(record.value("result").toString(), "failed");
    EXPECT_EQ(record.value("reason").toString(), c.shown) << last.toStdString();
  }

  // --history lists every failed run, on one line each, and leaves nothing out.
  const ProgramRun listing = home.run({"--history"}, {}, 30000);
  ASSERT_TRUE(listing.finished);
  EXPECT_EQ(listing.exitCode, 0);
  EXPECT_EQ(listing.standardError, QByteArray());
  const QStringList rows = outputLines(listing.standardOutput);
  ASSERT_EQ(rows.size(), runs + 1) << listing.standardOutput.toStdString();  // the header, then the runs
  for (int i = 1; i < rows.size(); ++i) {
    EXPECT_TRUE(rows[i].contains(QStringLiteral(" failed "))) << rows[i].toStdString();
    EXPECT_TRUE(rows[i].contains(labDeviceAddress(0))) << rows[i].toStdString();
  }
}

}  // namespace

}  // namespace hostile_output_labtest
