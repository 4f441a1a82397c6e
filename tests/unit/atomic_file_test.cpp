// The one writer of the files an operator names (common/AtomicFile.h): it replaces a
// regular file whole, refuses every name that is not one (a link planted in a shared
// folder, a device, a folder) without touching what lies behind it, and leaves no
// temporary file beside the name, whether it succeeded or not.
#include "common/AtomicFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <functional>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace atomic_file_test {

namespace {

using orvane::atomicWriteProblem;
using orvane::writeFileAtomically;

QByteArray contentOf(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

bool writePlain(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QStringList entries(const QString& folder) {
  return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

TEST(AtomicFile, ReplacesARegularFileWholeWithTheModeOfTheUmask) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("report.json"));
  EXPECT_EQ(writeFileAtomically(path, "first"), QString());
  EXPECT_EQ(contentOf(path), "first");
  ASSERT_TRUE(writePlain(path, "an older, longer content"));
  const mode_t previous = ::umask(027);
  const QString second = writeFileAtomically(path, "second");
  ::umask(previous);
  EXPECT_EQ(second, QString());
  EXPECT_EQ(contentOf(path), "second");
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("report.json")}) << "a temporary file was left";
}

// A name that is not a regular file is refused before anything is written; what lies
// behind it keeps its bytes and its modification time.
TEST(AtomicFile, RefusesWhatIsNoRegularFileAndLeavesItsTargetAlone) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString victim = dir.filePath(QStringLiteral("victim"));
  ASSERT_TRUE(writePlain(victim, "precious"));
  struct stat before {};
  ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &before), 0);
  struct Case {
    const char* name;
    QString path;
    std::function<bool()> plant;
    const char* why;
  };
  const QString link = dir.filePath(QStringLiteral("link.json"));
  const QString dangling = dir.filePath(QStringLiteral("dangling.csv"));
  const QString folder = dir.filePath(QStringLiteral("folder.json"));
  const QString fifo = dir.filePath(QStringLiteral("fifo.csv"));
  const QList<Case> cases = {
      {"link to a file", link, [&] { return QFile::link(victim, link); }, "symbolic link"},
      {"link to nothing", dangling, [&] { return QFile::link(dir.filePath("nothing"), dangling); }, "symbolic link"},
      {"folder", folder, [&] { return QDir().mkdir(folder); }, "it is a folder"},
      {"FIFO", fifo, [&] { return ::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0; },
       "not a regular file"},
      {"character device", QStringLiteral("/dev/null"), [] { return true; }, "not a regular file"},
      {"missing folder", dir.filePath(QStringLiteral("gone/report.csv")), [] { return true; },
       "the folder does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.plant());
    const QString up = atomicWriteProblem(c.path);
    EXPECT_TRUE(up.contains(QLatin1String(c.why))) << up.toStdString();
    const QString written = writeFileAtomically(c.path, "planted over");
    EXPECT_TRUE(written.contains(QLatin1String(c.why))) << written.toStdString();
  }
  EXPECT_EQ(contentOf(victim), "precious");
  struct stat after {};
  ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("nothing")))) << "the dangling link's target was made";
  EXPECT_TRUE(QFileInfo(link).isSymLink());
  EXPECT_EQ(entries(dir.path()).size(), 5) << entries(dir.path()).join(u' ').toStdString();
}

// A write that fails half-way (here: past the file size limit) keeps the old file and
// removes the temporary one.
TEST(AtomicFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("report.csv"));
  ASSERT_TRUE(writePlain(path, "old"));
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = previous;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const QString error = writeFileAtomically(path, QByteArray(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_FALSE(error.isEmpty());
  EXPECT_EQ(contentOf(path), "old");
  EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("report.csv")}) << "a temporary file was left";
}

}  // namespace

}  // namespace atomic_file_test
