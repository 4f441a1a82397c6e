// The upgrade history: where it lives, appending one whole line at a time (also from
// several processes at once), the tolerant reader, and the history command's table,
// JSON lines and --since values.

#include "common/History.h"
#include "cli/HistoryCommand.h"
#include "runs/RunReport.h"
#include "common/Globalfunctions.h"
#include "common/Utilsfunctions.h"
#include "support/GlobalStateGuard.h"
#include "support/TempHome.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimeZone>

#include <gtest/gtest.h>

#include "support/RunWords.h"

using namespace orvane::test;

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using orvane::test::readFileBytes;

namespace {

// The application name handed to configureErrorLog in each fixture's SetUp.
const QString kApp = QStringLiteral("Orvane - Firmware upgrader");

// This binary's LOG_FILE lock lives in its own runtime directory: a test here holds it.
class PrivateRuntimeEnvironment : public ::testing::Environment {
 public:
  // Runs once, before any test in this binary. It points XDG_RUNTIME_DIR at a fresh temporary
  // directory, so the LOG_FILE lock that appends take (logLockFilePath, shown below to be
  // $XDG_RUNTIME_DIR/LOG_FILE) is not shared with other processes.
  void SetUp() override {
    ASSERT_TRUE(runtime_.isValid());
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
  }

 private:
  // QTemporaryDir replaces the XXXXXX to make the name unique. The directory lasts as long as the
  // environment object, which gtest owns once it has been registered.
  QTemporaryDir runtime_{QDir::tempPath() + QStringLiteral("/orvane-historyrun-XXXXXX")};
};
// Registers the environment during static initialisation. kEnv itself is never read.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateRuntimeEnvironment);

// Builds {"time":"<utcTime>"<extra>}. extra is pasted in just before the closing brace, so it must
// begin with a comma: "T" with ,"n":1 gives {"time":"T","n":1}.
QByteArray recordLine(const QString& utcTime, const QString& extra = QString()) {
  return QStringLiteral(R"({"time":"%1"%2})").arg(utcTime, extra).toUtf8();
}

// Compact JSON holds no line break, as appendHistoryLine requires of a record.
QByteArray jsonText(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Runs `body` with one of the standard streams sent to a file; returns what was written.
template <typename F>
QByteArray capture(FILE* stream, F body) {
  // Points the stream's file descriptor at a temporary file while body runs. The flush before the
  // swap keeps earlier buffered output out of the capture, and the flush after makes sure body's
  // output lands in the file. dup keeps the original descriptor so dup2 can restore it, and the
  // copy is then closed. Calls can nest, as run() does for stderr around stdout.
  QTemporaryFile file;
  EXPECT_TRUE(file.open());
  std::fflush(stream);
  const int fd = fileno(stream);
  const int saved = dup(fd);
  dup2(file.handle(), fd);
  body();
  std::fflush(stream);
  dup2(saved, fd);
  close(saved);
  return readFileBytes(file.fileName());
}

class History : public ::testing::Test {
 protected:
  // The history file is expected beside the error log, so sending the log to the temporary
  // directory puts history.jsonl there for each test.
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    configureErrorLog(LogToFile, dir_.path(), kApp);
  }
  // The path historyFilePath() must return once SetUp has run.
  QString path() const { return dir_.path() + QStringLiteral("/history.jsonl"); }
  // Writes the history file directly, not through appendHistoryLine, so tests can plant malformed,
  // oversized or unterminated lines.
  void writeFile(const QByteArray& bytes) {
    QFile f(path());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }

  orvane::test::GlobalStateGuard globals_;
  QTemporaryDir dir_;
};

// A doubled trailing slash on the log directory must not change the history path.
TEST_F(History, FileLivesBesideTheErrorLog) {
  EXPECT_EQ(historyFilePath(), path());
  configureErrorLog(LogToFile, dir_.path() + QStringLiteral("//"), kApp);
  EXPECT_EQ(historyFilePath(), path());
}

// With umask 0 the new file's mode is exactly what the append asks for, so 0644 shows it asks for
// read by all and write by the owner. The mask is restored before any assertion can end the test
// early.
TEST_F(History, AppendAddsWholeLinesAndCreatesTheFileReadableByAll) {
  const mode_t savedMask = ::umask(0);
  QString error;
  const bool first = appendHistoryLine(recordLine(QStringLiteral("2026-12-10T15:04:05Z")), &error);
  const bool second = appendHistoryLine(R"({"b":2})", &error);
  ::umask(savedMask);
  ASSERT_TRUE(first && second) << error.toStdString();
  EXPECT_EQ(readFileBytes(path()), QByteArray(R"({"time":"2026-12-10T15:04:05Z"})"
                                              "\n"
                                              R"({"b":2})"
                                              "\n"));
  // Only the permission bits are compared; 07777 masks off the file-type bits.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A '\n' or '\r' anywhere in a record is refused, even as its last byte, since the append adds the
// newline itself. An empty record is refused too, and none of these creates the file.
TEST_F(History, EmptyLineOrLineBreakIsRefusedAndNothingIsWritten) {
  const std::pair<QByteArray, const char*> cases[] = {
      {QByteArray("{}\n{}"), "the record holds a line break"},
      {QByteArray("{}\r"), "the record holds a line break"},
      {QByteArray("{}\n"), "the record holds a line break"},
      {QByteArray(), "the record is empty"},
  };
  for (const auto& [bad, reason] : cases) {
    QString error;
    EXPECT_FALSE(appendHistoryLine(bad, &error));
    EXPECT_EQ(error, QLatin1String(reason));
  }
  EXPECT_FALSE(QFile::exists(path()));
}

// A line longer than a reader takes would be written and then left out by every reader:
// the run would vanish from the history. It is refused instead (the caller says so); the
// longest line a reader takes is written and read back.
TEST_F(History, LineLongerThanAReaderTakesIsRefused) {
  // head ends inside an open string value, ,"pad":" . The padding leaves exactly two bytes for the
  // closing "} so that longest is exactly kHistoryMaxLineBytes. The refused record has one more x,
  // which makes it one byte over.
  const QByteArray head = recordLine(QStringLiteral("2026-12-10T15:04:05Z"), QStringLiteral(R"(,"pad":")"));
  const QByteArray longest = head + QByteArray(kHistoryMaxLineBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(longest.size(), kHistoryMaxLineBytes);
  QString error;
  EXPECT_FALSE(appendHistoryLine(head + QByteArray(kHistoryMaxLineBytes - head.size() - 1, 'x') + "\"}", &error));
  // The error gives both sizes, the record's (limit + 1) and the limit.
  EXPECT_EQ(error, QStringLiteral("the record has %1 bytes, more than the %2 a reader takes")
                       .arg(kHistoryMaxLineBytes + 1)
                       .arg(kHistoryMaxLineBytes));
  // The refused record leaves no file behind, so the size check happens before anything is opened
  // or created.
  EXPECT_FALSE(QFile::exists(path()));
  ASSERT_TRUE(appendHistoryLine(longest, &error)) << error.toStdString();
  int skipped = -1;
  // A record exactly at the limit is read back, and nothing is skipped. The writer and the reader
  // use the same limit, counted without the newline.
  EXPECT_EQ(readHistory(path(), QDateTime(), &skipped).size(), 1);
  EXPECT_EQ(skipped, 0);
}

// The log directory does not exist, so the file cannot be created. The error is the system's
// message alone, with no path.
TEST_F(History, FailureSaysWhy) {
  configureErrorLog(LogToFile, dir_.path() + QStringLiteral("/missing"), kApp);
  QString error;
  EXPECT_FALSE(appendHistoryLine("{}", &error));
  EXPECT_EQ(error, QStringLiteral("No such file or directory"));
}

// A symbolic link or a FIFO in place of the file is never followed or waited for.
TEST_F(History, PathThatIsNotARegularFileIsRefused) {
  // The link points at a path that does not exist. An append that followed the link would create
  // that file.
  const QString target = dir_.path() + QStringLiteral("/elsewhere");
  writeFile(QByteArray());
  QFile::remove(path());
  ASSERT_TRUE(QFile::link(target, path()));
  QString error;
  EXPECT_FALSE(appendHistoryLine("{}", &error));
  EXPECT_EQ(error, QStringLiteral("it is a symbolic link"));
  EXPECT_FALSE(QFile::exists(target)) << "the link was followed";
  QFile::remove(path());
  // A FIFO gets its own message, separate from the symbolic link's.
  ASSERT_EQ(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
  EXPECT_FALSE(appendHistoryLine("{}", &error));
  EXPECT_EQ(error, QStringLiteral("it is not a regular file"));
}

// The test itself holds the exclusive flock on the log lock file and shortens the wait to 100 ms.
// The append must give up, name the wait in its error and write nothing. Once the lock is released
// the same call succeeds and writes exactly one line.
TEST_F(History, AppendWaitsForTheLogLockAndGivesUpWithAReason) {
  const int holder = ::open(QFile::encodeName(logLockFilePath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  setLogLockWaitMs(100);
  QString error;
  EXPECT_FALSE(appendHistoryLine("{}", &error));
  EXPECT_TRUE(error.contains(QStringLiteral("was not free within 100 ms"))) << error.toStdString();
  EXPECT_FALSE(QFile::exists(path()));
  ::flock(holder, LOCK_UN);
  ::close(holder);
  EXPECT_TRUE(appendHistoryLine("{}", &error)) << error.toStdString();
  EXPECT_EQ(readFileBytes(path()), QByteArray("{}\n"));
}

// A lock that cannot be opened (here a directory in its place) stops the append too.
TEST_F(History, AppendWithoutAUsableLockFails) {
  // A directory named LOG_FILE in a fresh runtime directory stands where the lock file should be.
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  ASSERT_TRUE(QDir(runtime.path()).mkdir(QStringLiteral("LOG_FILE")));
  globals_.setEnv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  // Confirms that the lock path follows XDG_RUNTIME_DIR at call time, so the append will try the
  // planted directory.
  ASSERT_EQ(logLockFilePath(), runtime.path() + QStringLiteral("/LOG_FILE"));
  QString error;
  EXPECT_FALSE(appendHistoryLine("{}", &error));
  EXPECT_EQ(error, QStringLiteral("the lock file %1/LOG_FILE could not be opened").arg(runtime.path()));
  EXPECT_FALSE(QFile::exists(path()));
}

// Each child appends 400 lines of over 3000 bytes. The parent then checks four things. The file
// must have exactly 800 lines plus the empty piece after the last newline, every line must parse
// with its full pad, and each writer's i values must follow 0, 1, 2 and so on. The reader must
// also take all 800 without skipping any.
TEST_F(History, TwoProcessesAppendingAtOnceLeaveEveryLineWhole) {
  constexpr int kWriters = 2;
  constexpr int kLines = 400;
  // Long lines make a torn or interleaved write visible.
  const QString pad(3000, u'x');
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // A child must leave through _exit, never return, or it would go on running the rest of the
    // test program. The append is evaluated before && ok, so one failure does not skip the later
    // appends; it only makes the exit status 1.
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kLines; ++i) {
        const QString extra = QStringLiteral(R"(,"writer":%1,"i":%2,"pad":"%3")").arg(w).arg(i).arg(pad);
        ok = appendHistoryLine(recordLine(QStringLiteral("2026-12-10T15:04:05Z"), extra)) && ok;
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer could not append";
  }
  // Splitting on '\n' yields one piece more than there are lines: the empty text after the last
  // newline.
  const QList<QByteArray> lines = readFileBytes(path()).split('\n');
  ASSERT_EQ(lines.size(), kWriters * kLines + 1);
  EXPECT_TRUE(lines.last().isEmpty());
  // next[w] holds the i value expected next from writer w.
  int next[kWriters] = {};
  for (int n = 0; n < kWriters * kLines; ++n) {
    // A torn line does not parse and gives an empty object, whose missing pad fails the assertion.
    const QJsonObject o = QJsonDocument::fromJson(lines[n]).object();
    ASSERT_EQ(o.value(QStringLiteral("pad")).toString(), pad) << "line " << n << " is torn";
    const int w = o.value(QStringLiteral("writer")).toInt();
    EXPECT_EQ(o.value(QStringLiteral("i")).toInt(), next[w]++) << "writer " << w << " out of order";
  }
  int skipped = -1;
  EXPECT_EQ(readHistory(path(), QDateTime(), &skipped).size(), kWriters * kLines);
  EXPECT_EQ(skipped, 0);
}

// A record of exactly `size` bytes (without its '\n'), padded with 'p'.
QByteArray recordOfSize(int size) {
  // Builds {"time":"…","pad":""}. The p's go in at base.size() - 2, between the two final quotes,
  // so the record comes out exactly size bytes long. size must be at least base.size().
  const QByteArray base = recordLine(QStringLiteral("2026-12-10T12:00:00Z"), QStringLiteral(R"(,"pad":"")"));
  QByteArray line = base;
  return line.insert(base.size() - 2, QByteArray(size - base.size(), 'p'));
}

// Three of the eleven lines are records: the first, the one at exactly the limit, and the last.
// The last line has a +01:00 offset and is read although it has no final newline. The other eight
// are skipped and counted: not JSON, a JSON array, an empty line, a record with no time, a time
// that does not parse, two over-long lines, and a line cut short.
TEST_F(History, ReaderSkipsAndCountsWhatIsNotARecord) {
  const int limit = kHistoryMaxLineBytes;
  ASSERT_EQ(recordOfSize(limit).size(), limit);
  const QByteArrayList lines{
      recordLine(QStringLiteral("2026-12-10T10:00:00Z"), QStringLiteral(R"(,"n":1)")),
      "not json",
      "[1,2]",
      "",
      R"({"n":"no time"})",
      R"({"time":"yesterday"})",
      recordOfSize(limit),      // just fits
      recordOfSize(limit + 1),  // one byte too many
      recordOfSize(3 * limit),
      R"({"time":"2026-12-10T11:00:00.250Z","n":2)",  // cut short
      recordLine(QStringLiteral("2026-12-10T13:00:00+01:00"), QStringLiteral(R"(,"n":3)")),
  };
  writeFile(lines.join('\n'));  // the last line without its '\n'
  int skipped = -1;
  const QList<QJsonObject> records = readHistory(path(), QDateTime(), &skipped);
  ASSERT_EQ(records.size(), 3);
  EXPECT_EQ(records[0].value(QStringLiteral("n")).toInt(), 1);
  EXPECT_TRUE(records[1].value(QStringLiteral("pad")).toString().startsWith(QStringLiteral("ppp")));
  EXPECT_EQ(records[2].value(QStringLiteral("n")).toInt(), 3);
  EXPECT_EQ(skipped, 8);
}

// Records are filtered by instant, not by text. 12:00+01:00 is 11:00 UTC, so it comes after
// 10:00Z. A record exactly at since is kept, but not once since is 1 ms later. A since of
// 09:30+01:00 is 08:30 UTC, before all three records. 11:00:01 UTC is past the last one. An
// invalid QDateTime sets no lower bound.
TEST_F(History, SinceKeepsRecordsFromThatInstantOn) {
  writeFile(recordLine(QStringLiteral("2026-12-10T09:00:00Z"), QStringLiteral(R"(,"n":1)")) + "\n" +
            recordLine(QStringLiteral("2026-12-10T10:00:00Z"), QStringLiteral(R"(,"n":2)")) + "\n" +
            recordLine(QStringLiteral("2026-12-10T12:00:00+01:00"), QStringLiteral(R"(,"n":3)")) + "\n");
  const auto numbers = [&](const QDateTime& since) {
    QList<int> n;
    for (const QJsonObject& r : readHistory(path(), since)) n.append(r.value(QStringLiteral("n")).toInt());
    return n;
  };
  const QDateTime ten(QDate(2026, 12, 10), QTime(10, 0), Qt::UTC);
  EXPECT_EQ(numbers(QDateTime()), (QList<int>{1, 2, 3}));
  EXPECT_EQ(numbers(ten), (QList<int>{2, 3}));
  EXPECT_EQ(numbers(ten.addMSecs(1)), (QList<int>{3}));
  EXPECT_EQ(numbers(QDateTime(QDate(2026, 12, 10), QTime(9, 30), QTimeZone(3600))), (QList<int>{1, 2, 3}));
  EXPECT_EQ(numbers(QDateTime(QDate(2026, 12, 10), QTime(11, 0, 1), Qt::UTC)), QList<int>{});
}

// For the reader a missing file is no error: it gives no records and counts nothing as skipped.
TEST_F(History, MissingFileHasNoRecords) {
  int skipped = -1;
  EXPECT_TRUE(readHistory(path(), QDateTime(), &skipped).isEmpty());
  EXPECT_EQ(skipped, 0);
}

// Only the last 100,000 lines are read: lines before them are neither records nor counted.
TEST_F(History, ReaderReadsOnlyTheLastLines) {
  // The file starts with two bad lines, followed by limit + 1 records. Only the last limit lines
  // are read, so record 0 and both bad lines fall outside and are not counted as skipped. A final
  // newline does not count as a line, so both variants give the same window.
  const int limit = kHistoryMaxLines;
  for (const bool finalNewline : {true, false}) {
    QByteArray bytes = "bad\nbad\n";
    for (int i = 0; i < limit + 1; ++i) {
      bytes += recordLine(QStringLiteral("2026-12-10T10:00:00Z"), QStringLiteral(R"(,"i":%1)").arg(i));
      if (i < limit || finalNewline) bytes += '\n';
    }
    writeFile(bytes);
    int skipped = -1;
    const QList<QJsonObject> records = readHistory(path(), QDateTime(), &skipped);
    ASSERT_EQ(records.size(), limit) << "final newline " << finalNewline;
    EXPECT_EQ(records.first().value(QStringLiteral("i")).toInt(), 1);
    EXPECT_EQ(records.last().value(QStringLiteral("i")).toInt(), limit);
    EXPECT_EQ(skipped, 0);
  }
}

// --- The history command -------------------------------------------------------------

QDateTime local(int day, int hour, int minute, int second = 0) {
  // The time is in the machine's local zone, with no zone given. The tables and --since values
  // below are in that same local time.
  return QDateTime(QDate(2026, 12, day), QTime(hour, minute, second));
}

// Puts major in the high 16 bits and minor in the low 16: packed(3, 12) is 3 × 65536 + 12 =
// 196620, shown as 3.12.
constexpr qint32 packed(int major, int minor) { return (major << 16) | minor; }

// Three runs: a network upgrade, an I2C flash that was not confirmed, an unreachable device.
QList<RunSummary> threeRuns() {
  // Run b copies a, then clears the name, drops the network facts for I2C facts and sets the I2C
  // address 80, which the table shows after the IP as "I2C 80". Run c starts fresh, so its name,
  // MAC and type show as "-". Each start is a local time converted to UTC. Seconds are shown with
  // one decimal, so c's 3 prints as 3.0.
  RunSummary a;
  a.mode = modeWord("upgrade");
  a.ip = QStringLiteral("192.168.10.20");
  a.name = QStringLiteral("Pump 3");
  a.mac = QStringLiteral("00-1A-2B-3C-4D-05");
  a.result = resultWord("upgraded");
  a.stage = stageWord("done");
  a.network = DeviceFacts{true,          packed(18, 3), packed(3, 11),
                          packed(3, 12), packed(1, 2),  true,
                          packed(18, 3), packed(3, 12), relationWord("upgrade"), QString()};
  a.files = {runFile(kindWord("bin"), QStringLiteral("/fw/dev.bin"), "abc")};
  a.seconds = 42.5;
  a.started = local(9, 8, 30, 10).toUTC();

  RunSummary b = a;
  b.ip = QStringLiteral("192.168.10.21");
  b.name.clear();
  b.i2cAddress = 80;
  b.network = DeviceFacts{};
  b.i2c = DeviceFacts{true,
                      packed(7, 1),
                      packed(1, 4),
                      0,
                      orvane::proto::kNoVersion,
                      false,
                      packed(7, 1),
                      packed(1, 5),
                      relationWord("upgrade"),
                      QString()};
  b.result = resultWord("unconfirmed");
  b.exitCode = 6;
  b.stage = stageWord("i2c-verify");
  b.files = {runFile(kindWord("bi2"), QStringLiteral("/fw/i2c.bi2"), "x")};
  b.seconds = 75.3;
  b.started = local(10, 15, 4, 59).toUTC();

  RunSummary c;
  c.mode = modeWord("upgrade");
  c.ip = QStringLiteral("10.0.0.9");
  c.result = resultWord("unreachable");
  c.exitCode = 3;
  c.stage = stageWord("starting");
  c.files = {runFile(kindWord("bin"), QStringLiteral("dev.bin"), "abc"),
             runFile(kindWord("web"), QStringLiteral("site.web"), "w")};
  c.seconds = 3;
  c.started = local(10, 16, 0).toUTC();
  return {a, b, c};
}

// The table of all three, then of the last two, the last one and the first one: each
// column is as wide as its widest cell among the rows shown.
const char kTableOfAll[] =
    "Time              Address               Name    MAC                Type  From \u2192 to    Result       Stage       "
    "Seconds  Files\n"
    "2026-12-09 08:30  192.168.10.20         Pump 3  00-1A-2B-3C-4D-05  18.3  3.11 \u2192 3.12  upgraded     done        "
    "42.5     dev.bin\n"
    "2026-12-10 15:04  192.168.10.21 I2C 80  -       00-1A-2B-3C-4D-05  7.1   1.4 \u2192 ?      unconfirmed  i2c-verify  "
    "75.3     i2c.bi2\n"
    "2026-12-10 16:00  10.0.0.9              -       -                  -     -            unreachable  starting    "
    "3.0      dev.bin, site.web\n";
// Without run a, Name narrows to its header's width and "From → to" to its widest remaining cell.
// The two-space gaps between columns stay.
const char kTableOfTheLastTwo[] =
    "Time              Address               Name  MAC                Type  From \u2192 to  Result       Stage       "
    "Seconds  Files\n"
    "2026-12-10 15:04  192.168.10.21 I2C 80  -     00-1A-2B-3C-4D-05  7.1   1.4 \u2192 ?    unconfirmed  i2c-verify  "
    "75.3     i2c.bi2\n"
    "2026-12-10 16:00  10.0.0.9              -     -                  -     -          unreachable  starting    "
    "3.0      dev.bin, site.web\n";
const char kTableOfTheLast[] =
    "Time              Address   Name  MAC  Type  From \u2192 to  Result       Stage     Seconds  Files\n"
    "2026-12-10 16:00  10.0.0.9  -     -    -     -          unreachable  starting  3.0      dev.bin, site.web\n";
// Run a alone: the widths come from its cells or the headers, whichever is wider.
const char kTableOfTheFirst[] =
    "Time              Address        Name    MAC                Type  From \u2192 to    Result    Stage  Seconds  Files\n"
    "2026-12-09 08:30  192.168.10.20  Pump 3  00-1A-2B-3C-4D-05  18.3  3.11 \u2192 3.12  upgraded  done   42.5     "
    "dev.bin\n";

// Reuses History's SetUp, so records go to the history file in the test's temporary directory.
class HistoryCommand : public History {
 protected:
  // Builds each run's record the way the program does, as compact historyRecord JSON appended
  // through appendHistoryLine.
  void record(const QList<RunSummary>& runs) {
    for (const RunSummary& run : runs) {
      QString error;
      ASSERT_TRUE(appendHistoryLine(jsonText(historyRecord(run)), &error)) << error.toStdString();
    }
  }
  // Runs the command; its exit code, standard output and standard error.
  struct Outcome {
    int code = -1;
    QByteArray out, err;
  };
  // since is the raw --since text, and json picks JSON lines over the table. stderr is captured
  // around the stdout capture, so both streams are caught during the one call.
  Outcome run(const QString& since, bool json) {
    Outcome o;
    o.err = capture(stderr, [&] { o.out = capture(stdout, [&] { o.code = runHistoryCommand(since, json); }); });
    return o;
  }
};

// Exit code 0 and nothing on standard error when every line is a record.
TEST_F(HistoryCommand, TableOfEveryRecord) {
  record(threeRuns());
  const Outcome o = run(QString(), false);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.toStdString(), kTableOfAll);
  EXPECT_EQ(o.err, QByteArray());
}

// A bare date means local midnight. A date with a time is local too: 15:05 is after run b's
// 15:04:59, so only run c is left. When nothing is left the command still exits 0 and says so on
// standard output, echoing the start as YYYY-MM-DD HH:MM.
TEST_F(HistoryCommand, SinceADateStartsAtLocalMidnight) {
  record(threeRuns());
  Outcome o = run(QStringLiteral("2026-12-10"), false);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.toStdString(), kTableOfTheLastTwo);
  o = run(QStringLiteral("2026-12-10T15:05"), false);
  EXPECT_EQ(o.out.toStdString(), kTableOfTheLast);
  o = run(QStringLiteral("2026-12-11"), false);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out,
            QStringLiteral("No upgrade recorded since 2026-12-11 00:00 (history file %1).\n").arg(path()).toUtf8());
}

// Each kept record is printed exactly as historyRecord's compact JSON, one per line, each ending
// in a newline, so the split ends with an empty piece.
TEST_F(HistoryCommand, JsonPrintsEachRecordAsOneLine) {
  const QList<RunSummary> runs = threeRuns();
  record(runs);
  const Outcome o = run(QStringLiteral("2026-12-10T00:00"), true);
  EXPECT_EQ(o.code, 0);
  const QList<QByteArray> lines = o.out.split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], jsonText(historyRecord(runs[1])));
  EXPECT_EQ(lines[1], jsonText(historyRecord(runs[2])));
  EXPECT_EQ(lines[2], QByteArray());
}

// Each refusal exits with 2, prints nothing on standard output and one line on standard error that
// names the program and quotes the value. A space in place of 'T', an hour of 25, month 13 and a
// one-digit day are all refused.
TEST_F(HistoryCommand, BadSinceIsRefused) {
  record(threeRuns());
  for (const char* bad : {"12/10", "yesterday", "2026-13-01", "2026-12-10 15:04", "2026-12-10T25:00", "2026-12-1"}) {
    const Outcome o = run(QLatin1String(bad), false);
    EXPECT_EQ(o.code, 2) << bad;
    EXPECT_EQ(o.out, QByteArray()) << bad;
    EXPECT_EQ(o.err,
              QByteArray("orvane-upgrader: --since ") + bad + ": expected a date YYYY-MM-DD or YYYY-MM-DDTHH:MM\n");
  }
}

// Without a history file the command still exits 0. In table mode the note goes to standard
// output.
TEST_F(HistoryCommand, MissingFileSaysNothingWasRecorded) {
  const QByteArray said = QStringLiteral("No upgrade recorded yet (history file %1).\n").arg(path()).toUtf8();
  Outcome o = run(QString(), false);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, said);
  // JSON lines on standard output stay records only.
  o = run(QString(), true);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, QByteArray());
  EXPECT_EQ(o.err, said);
}

// A non-JSON line and an unterminated object come before one good record. The table shows only the
// good row, with its widths, and the count of left-out lines goes to standard error with the path.
// The exit code stays 0.
TEST_F(HistoryCommand, UnreadableLinesAreLeftOutAndCounted) {
  writeFile("garbage\n{\"time\":\"2026-12-10T15:04\"\n");
  record(threeRuns().mid(0, 1));
  const Outcome o = run(QString(), false);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out.toStdString(), kTableOfTheFirst);
  EXPECT_EQ(
      o.err,
      QStringLiteral("orvane-upgrader: 2 line(s) of %1 could not be read and were left out.\n").arg(path()).toUtf8());
}

// Anyone may have written the file: a record's texts are shown on one line each, control
// characters as '?', cut to a bounded length; the record is still listed.
TEST_F(HistoryCommand, TamperedRecordIsShownOnOneLineOfBoundedLength) {
  // The name holds ESC, BEL, CR, LF and NUL. The result holds the C1 control U+009B, a file name
  // holds a newline, and the MAC is 5000 characters. Each control character comes out as one '?',
  // and the MAC is cut to kDeviceTextMaxChars characters followed by "... (5000 characters)".
  writeFile(recordLine(QStringLiteral("2026-12-10T15:04:05Z"),
                       QStringLiteral(R"(,"ip":"10.77.1.1","name":"Pump\u001b]0;owned\u0007\r\nFAKE: upgraded\u0000",)"
                                      R"("result":"failed\u009b2J","mac":"%1","files":[{"name":"a\nb.bin"}])")
                           .arg(QString(5000, u'M'))) +
            '\n');
  const Outcome o = run(QString(), false);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, QByteArray());
  const QStringList lines = QString::fromUtf8(o.out).split(u'\n');
  ASSERT_EQ(lines.size(), 3) << o.out.toStdString();  // the header, the record, the end
  EXPECT_TRUE(lines[1].contains(QStringLiteral("Pump?]0;owned???FAKE: upgraded?"))) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].contains(QStringLiteral("failed?2J"))) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].contains(QStringLiteral("a?b.bin"))) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].contains(QString(kDeviceTextMaxChars, u'M') + QStringLiteral("... (5000 characters)")));
  // The row stays under 1000 characters, although the MAC alone was 5000.
  EXPECT_LT(lines[1].size(), 1000);
  // Apart from line feeds, no control character reaches standard output.
  for (QChar c : QString::fromUtf8(o.out)) EXPECT_FALSE(c != u'\n' && isControlCharacter(c.unicode())) << int(c.unicode());
}

// A FIFO in place of the file is not opened (it would wait for a writer for ever).
TEST_F(HistoryCommand, HistoryThatCannotBeReadIsReported) {
  // On a FIFO, readHistory gives no records and no skipped count, so the command has to report the
  // file itself. It exits with 1, the reason goes to standard error, and nothing is printed on
  // standard output.
  ASSERT_EQ(::mkfifo(QFile::encodeName(path()).constData(), 0600), 0);
  int skipped = -1;
  EXPECT_TRUE(readHistory(path(), QDateTime(), &skipped).isEmpty());
  EXPECT_EQ(skipped, 0);
  const Outcome o = run(QString(), false);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, QByteArray());
  EXPECT_EQ(o.err.toStdString(),
            QStringLiteral("orvane-upgrader: the history file %1 cannot be read: it is not a regular file\n")
                .arg(path())
                .toStdString());
}

// A device whose last line is its activating line was left between its activation and the
// end of its run: the table says to check it. One whose run went on to its end shows that end.
TEST_F(HistoryCommand, AnActivationWithoutAnEndIsShownAsInterrupted) {
  // Three lines are appended. The first is an activating line for a copy of run a (network, stage
  // "activating"). The second is an activating line for a copy of run b (I2C). The third is run
  // b's full record. Nothing follows run a's activation, so its row reads as interrupted. Run b's
  // activation is followed by its end record, so the table shows only that end: a header plus two
  // rows.
  QList<RunSummary> runs = threeRuns();
  RunSummary killed = runs[0];
  killed.stage = stageWord("activating");
  killed.network.toKnown = false;
  RunSummary ended = runs[1];
  ended.stage = stageWord("i2c-transfer");
  for (const QJsonObject& r : {activatingRecord(killed, orvane::engine::ActivationTarget::Network),
                               activatingRecord(ended, orvane::engine::ActivationTarget::I2c),
                               historyRecord(runs[1])}) {
    QString error;
    ASSERT_TRUE(appendHistoryLine(jsonText(r), &error)) << error.toStdString();
  }
  const Outcome o = run(QString(), false);
  EXPECT_EQ(o.code, 0);
  const QStringList rows = QString::fromUtf8(o.out).split(u'\n', Qt::SkipEmptyParts);
  ASSERT_EQ(rows.size(), 3) << o.out.toStdString();
  EXPECT_TRUE(rows[1].contains(QStringLiteral("192.168.10.20"))) << rows[1].toStdString();
  EXPECT_TRUE(rows[1].contains(QStringLiteral("interrupted after activation: check with --verify")))
      << rows[1].toStdString();
  EXPECT_TRUE(rows[2].contains(QStringLiteral("192.168.10.21 I2C 80"))) << rows[2].toStdString();
  EXPECT_TRUE(rows[2].contains(QStringLiteral("unconfirmed"))) << rows[2].toStdString();
  // --json gives the lines as they are, the superseded one included.
  EXPECT_EQ(run(QString(), true).out.count('\n'), 3);
}

// A time without a zone is local, Z means UTC, and an offset is converted: 15:04:05+02:00 equals
// 13:04:05 UTC. A fraction has one to three digits. Empty text is accepted and gives an invalid
// QDateTime, meaning no bound; that differs from nullopt, which means refused. An impossible day,
// an hour without minutes, four fraction digits, a one-digit offset, a leading space and minute 60
// are refused.
TEST(HistorySince, AcceptedValues) {
  const std::pair<const char*, QDateTime> cases[] = {
      {"2026-12-10", local(10, 0, 0)},
      {"2026-12-10T15:04", local(10, 15, 4)},
      {"2026-12-10T15:04:05", local(10, 15, 4, 5)},
      {"2026-12-10T15:04:05.250", local(10, 15, 4, 5).addMSecs(250)},
      {"2026-12-10T15:04Z", QDateTime(QDate(2026, 12, 10), QTime(15, 4), Qt::UTC)},
      {"2026-12-10T15:04:05+02:00", QDateTime(QDate(2026, 12, 10), QTime(13, 4, 5), Qt::UTC)},
  };
  for (const auto& [text, expected] : cases) {
    const std::optional<QDateTime> since = parseSince(QLatin1String(text));
    ASSERT_TRUE(since.has_value()) << text;
    EXPECT_EQ(*since, expected) << text;
  }
  const std::optional<QDateTime> none = parseSince(QString());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->isValid());
  for (const char* bad : {"12/10", "2026-02-30", "2026-12-10T15", "2026-12-10T15:04:05.1234", "2026-12-10T15:04+2",
                          " 2026-12-10", "2026-12-10T15:60"}) {
    EXPECT_FALSE(parseSince(QLatin1String(bad)).has_value()) << bad;
  }
}

}  // namespace
