// The files a fleet run writes where the operator says, in a folder that other users of the
// site host write to as well: a --report name that is a link, a device or a folder refuses
// the run (exit 2) before any device is asked anything, and what the link points to keeps
// its bytes and its modification time. The run's JSON summary says the exit code the
// process ends with.
#include "support/Lab.h"
#include "support/TempHome.h"
#include "unit/window_kit.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <gtest/gtest.h>
#include <functional>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace site_files_labtest {

using namespace orvane::test;

namespace {

QByteArray contentOf(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

class SiteFilesLab : public ::testing::Test {
 public:
  void SetUp() override {
    ORVANE_REQUIRE_LAB();
    ASSERT_TRUE(home.isValid());
    bin = windowkit::writeFile(home.tempPath(), "fw.bin",
                               windowkit::firmwareImage("00 01 00 01", "00 01 00 05", "00 00 00 00",
                                                        QByteArray(4096, '\x5A')));
    targets = windowkit::writeFile(home.tempPath(), "targets.txt", labDeviceAddress(0).toLatin1() + '\n');
    // A folder every user writes to, as /tmp.
    shared = home.tempPath() + QStringLiteral("/shared");
    ASSERT_TRUE(QDir().mkpath(shared));
    ASSERT_EQ(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
  }

  TempHome home;
  QString bin, targets, shared;
};

TEST_F(SiteFilesLab, AReportNameThatIsNoRegularFileRefusesTheRunBeforeAnyPacket) {
  Simulator sim(labDevicesConfig(1));
  ASSERT_TRUE(sim.started());
  const QString victim = shared + QStringLiteral("/owned-by-root");
  ASSERT_EQ(windowkit::writeFile(shared, "owned-by-root", "keep me"), victim);
  struct stat before {};
  ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &before), 0);
  struct Case {
    const char* name;
    QString path;
    std::function<bool()> plant;
    const char* why;
  };
  const QString link = shared + QStringLiteral("/report.json");
  const QString folder = shared + QStringLiteral("/report.csv");
  const QString device = shared + QStringLiteral("/null.csv");  // as /dev/null
  const QList<Case> cases = {
      {"link planted in a shared folder", link, [&] { return QFile::link(victim, link); },
       "it is a symbolic link: name the file itself"},
      {"character device", device,
       [&] { return ::mknod(QFile::encodeName(device).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0; },
       "it is not a regular file"},
      {"folder", folder, [&] { return QDir().mkdir(folder); }, "it is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.plant());
    const ProgramRun run = home.run({"--fleet", targets, "-B", bin, "--report", c.path, "--json"});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 2) << run.standardError.toStdString();
    EXPECT_TRUE(QString::fromUtf8(run.standardError).contains(QStringLiteral("--report ") + c.path + ": " + c.why))
        << run.standardError.toStdString();
  }
  EXPECT_TRUE(sim.received(labDeviceAddress(0), 8010).isEmpty()) << "a device was asked something";
  EXPECT_TRUE(sim.received(labDeviceAddress(0), 8004).isEmpty()) << "a device was sent something";
  EXPECT_EQ(contentOf(victim), "keep me");
  struct stat after {};
  ASSERT_EQ(::stat(QFile::encodeName(victim).constData(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
  struct stat null {};
  ASSERT_EQ(::lstat(QFile::encodeName(device).constData(), &null), 0);
  EXPECT_TRUE(S_ISCHR(null.st_mode)) << "the device was replaced";
}

// A report written into the shared folder is a new regular file of the run; the summary
// and the process agree on the exit code.
TEST_F(SiteFilesLab, AReportIsWrittenWholeAndTheSummarySaysTheProcesssExitCode) {
  Simulator sim(labDevicesConfig(1));
  ASSERT_TRUE(sim.started());
  home.setLabWaits(QString::fromLatin1(kLabTestWaits));
  const QString report = shared + QStringLiteral("/report.json");
  const ProgramRun run = home.run({"--fleet", targets, "-B", bin, "--report", report, "--json"}, {}, 120000);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.exitCode, 0) << run.standardError.toStdString();
  const QList<QJsonObject> lines = jsonLines(run.standardOutput);
  ASSERT_FALSE(lines.isEmpty());
  EXPECT_EQ(lines.last().value("event"), "summary");
  EXPECT_EQ(lines.last().value("exitCode").toInt(-1), run.exitCode);
  EXPECT_TRUE(contentOf(report).contains("\"event\": \"summary\"")) << contentOf(report).toStdString();
  EXPECT_EQ(QDir(shared).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("report.json")});
}

// Two users of one site host upgrade the same device one after the other: root's run leaves
// the device's lock file usable by the next user, and the site's unprivileged user (here
// "nobody", with a home of its own) takes it and upgrades the device again.
TEST_F(SiteFilesLab, ARootRunThenAnotherUsersRunOnOneDeviceBothUpgrade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the second upgrade as another user";
  constexpr uid_t kOtherUser = 65534;
  Simulator sim(labDevicesConfig(1));
  ASSERT_TRUE(sim.started());
  home.setLabWaits(QString::fromLatin1(kLabTestWaits));
  // The lock folder as the package makes it at boot (1777); the test's folders reachable.
  ASSERT_TRUE(QDir().mkpath(home.lockPath()));
  ASSERT_EQ(::chmod(QFile::encodeName(home.lockPath()).constData(), 01777), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(QFileInfo(home.tempPath()).path()).constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(home.tempPath()).constData(), 0755), 0);
  // The other user's home, with its own copy of the program (the build's folders need not
  // be open to it) and a newer file.
  const QString other = shared + QStringLiteral("/other");
  ASSERT_TRUE(QDir().mkpath(other + QStringLiteral("/runtime")));
  const QString program = other + QStringLiteral("/orvane-upgrader");
  ASSERT_TRUE(QFile::copy(builtProgram(), program));
  const QString newer = windowkit::writeFile(other, "fw-newer.bin",
                                             windowkit::firmwareImage("00 01 00 01", "00 01 00 06", "00 00 00 00",
                                                                      QByteArray(4096, '\x5B')));
  for (const QString& path : {other, other + QStringLiteral("/runtime"), program, newer})
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser), 0) << path.toStdString();

  const ProgramRun first = home.run({"--fleet", targets, "-B", bin, "--json"}, {}, 120000);
  ASSERT_TRUE(first.finished);
  EXPECT_EQ(first.exitCode, 0) << first.standardError.toStdString();
  const ProgramRun second =
      home.run({QStringLiteral("--reuid=%1").arg(kOtherUser), QStringLiteral("--regid=%1").arg(kOtherUser),
                "--clear-groups", program, "--fleet", targets, "-B", newer, "--json"},
               {"HOME=" + other, "TMPDIR=" + other, "XDG_RUNTIME_DIR=" + other + QStringLiteral("/runtime")}, 120000,
               QStringLiteral("/usr/bin/setpriv"));
  ASSERT_TRUE(second.finished);
  EXPECT_EQ(second.exitCode, 0) << second.standardError.toStdString();
  for (const ProgramRun* run : {&first, &second}) {
    const QList<QJsonObject> lines = jsonLines(run->standardOutput);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last().value("results").toArray().at(0).toObject().value("result"), "upgraded")
        << run->standardOutput.toStdString() << run->standardError.toStdString();
  }
}

}  // namespace

}  // namespace site_files_labtest
