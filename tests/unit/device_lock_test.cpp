// The per-device lock (runs/DeviceLock.h): taken once, busy for a second taker (with who
// holds it), free again when its holder lets go, shared by every user of the host, and
// refused, with the repair said, where its file is a link or no regular file. Each test
// points ORVANE_LOCK_DIR at a folder of its own; none touches /run/lock.
#include "runs/DeviceLock.h"

#include "engine/IpPacket.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <functional>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace device_lock_test {

namespace {

using Outcome = DeviceLock::Outcome;
constexpr quint16 kShippedPort = orvane::proto::kCommonPort;

class DeviceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    previous_ = qgetenv("ORVANE_LOCK_DIR");
    hadPrevious_ = qEnvironmentVariableIsSet("ORVANE_LOCK_DIR");
    qputenv("ORVANE_LOCK_DIR", folder().toUtf8());
  }
  void TearDown() override {
    if (hadPrevious_) qputenv("ORVANE_LOCK_DIR", previous_);
    else qunsetenv("ORVANE_LOCK_DIR");
  }
  // Not made yet: the lock makes it.
  QString folder() const { return dir_.path() + QStringLiteral("/locks/here"); }

  QTemporaryDir dir_;
  QByteArray previous_;
  bool hadPrevious_ = false;
};

TEST_F(DeviceLockTest, ASecondTakerFindsTheDeviceBusyUntilTheHolderLetsGo) {
  DeviceLock::Attempt first = DeviceLock::take(QStringLiteral("10.77.1.1"), kShippedPort);
  ASSERT_EQ(first.outcome, Outcome::Taken) << first.error.toStdString();
  ASSERT_TRUE(first.lock);
  EXPECT_EQ(first.lock->path(), folder() + QStringLiteral("/10.77.1.1.lock"));
  QFile file(first.lock->path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> record = file.readAll().trimmed().split(' ');
  ASSERT_EQ(record.size(), 4) << "PID USER HOST SINCE";
  EXPECT_EQ(record[0], QByteArray::number(qint64(::getpid())));
  // Any user may lock it later: the owner opened it to everyone.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(first.lock->path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  // Another open of the same file, as another process (or session) makes it.
  const DeviceLock::Attempt second = DeviceLock::take(QStringLiteral("10.77.1.1"), kShippedPort);
  EXPECT_EQ(second.outcome, Outcome::Busy);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.holder.pid, qint64(::getpid()));
  EXPECT_EQ(second.holder.user, QString::fromUtf8(record[1]));
  EXPECT_EQ(second.holder.host, QString::fromUtf8(record[2]));
  EXPECT_TRUE(QDateTime::fromString(second.holder.since, Qt::ISODate).isValid()) << second.holder.since.toStdString();
  EXPECT_EQ(busyReason(second.holder.pid), QStringLiteral("being upgraded by process %1").arg(::getpid()));
  EXPECT_EQ(busyReason(0), QStringLiteral("being upgraded by another process"));
  EXPECT_EQ(holderText(second.holder), QStringLiteral("process %1 of user %2 on host %3 since %4")
                                           .arg(::getpid())
                                           .arg(second.holder.user, second.holder.host, second.holder.since));

  // Another device is free; the same one once its holder let go.
  EXPECT_EQ(DeviceLock::take(QStringLiteral("10.77.1.2"), kShippedPort).outcome, Outcome::Taken);
  first.lock.reset();
  EXPECT_EQ(DeviceLock::take(QStringLiteral("10.77.1.1"), kShippedPort).outcome, Outcome::Taken);
}

// Simulated devices share one loopback address on ports of their own: another port is
// another device.
TEST_F(DeviceLockTest, APortOtherThanTheShippedOneIsPartOfTheName) {
  const DeviceLock::Attempt a = DeviceLock::take(QStringLiteral("127.0.0.1"), 18010);
  ASSERT_EQ(a.outcome, Outcome::Taken) << a.error.toStdString();
  EXPECT_EQ(a.lock->path(), folder() + QStringLiteral("/127.0.0.1-18010.lock"));
  EXPECT_EQ(DeviceLock::take(QStringLiteral("127.0.0.1"), 18011).outcome, Outcome::Taken);
  EXPECT_EQ(DeviceLock::take(QStringLiteral("127.0.0.1"), 18010).outcome, Outcome::Busy);
}

// What someone else could plant at a lock file's name is never used: the run is refused
// with the file named and the command that removes it, instead of locking, or writing to,
// something that is no lock file.
TEST_F(DeviceLockTest, APlantedFileIsRefusedWithTheRepair) {
  ASSERT_TRUE(QDir().mkpath(folder()));
  const QString target = dir_.path() + QStringLiteral("/elsewhere");
  struct Case {
    const char* name;
    const char* address;
    std::function<bool(const QString& path)> plant;
    const char* why;
  };
  const QList<Case> cases = {
      {"symbolic link", "10.77.1.3", [&](const QString& p) { return QFile::link(target, p); },
       "is a symbolic link: remove it (sudo rm %1)"},
      {"directory", "10.77.1.4", [](const QString& p) { return QDir().mkdir(p); },
       "is not a regular file: remove it (sudo rm -d %1)"},
      {"FIFO", "10.77.1.5", [](const QString& p) { return ::mkfifo(p.toLocal8Bit().constData(), 0600) == 0; },
       "is not a regular file: remove it (sudo rm -d %1)"},
      {"second name of a file", "10.77.1.7",
       [&](const QString& p) {
         QFile other(target + QStringLiteral("-linked"));
         return other.open(QIODevice::WriteOnly) && ::link(QFile::encodeName(other.fileName()).constData(),
                                                             QFile::encodeName(p).constData()) == 0;
       },
       "has another name too: remove it (sudo rm %1)"},
  };
  for (const Case& c : cases) {
    const QString path = folder() + u'/' + QLatin1String(c.address) + QStringLiteral(".lock");
    ASSERT_TRUE(c.plant(path)) << c.name;
    const DeviceLock::Attempt a = DeviceLock::take(QLatin1String(c.address), kShippedPort);
    EXPECT_EQ(a.outcome, Outcome::Failed) << c.name;
    EXPECT_FALSE(a.lock) << c.name;
    EXPECT_TRUE(a.error.contains(path)) << c.name << ": " << a.error.toStdString();
    EXPECT_TRUE(a.error.contains(QString::fromLatin1(c.why).arg(path))) << c.name << ": " << a.error.toStdString();
  }
  EXPECT_FALSE(QFile::exists(target)) << "the link's target was created";
  EXPECT_EQ(QFile(target + QStringLiteral("-linked")).size(), 0) << "the second name's file was written";
}

// The lock in a child process that runs as another user (`uid`, with its group): its
// outcome, and its error after a '|'.
QByteArray takeAsUser(uid_t uid, const QString& address) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    QByteArray said = "setuid";
    if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) {
      const DeviceLock::Attempt a = DeviceLock::take(address, kShippedPort);
      said = QByteArray::number(int(a.outcome)) + '|' + a.error.toUtf8();
    }
    (void)!::write(pipeEnds[1], said.constData(), size_t(said.size()));
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  QByteArray said;
  char buffer[1024];
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return said;
}

// A site host's users share the locks: what root's run leaves behind does not lock the
// site's own user out, and a file that an older version left to root alone says the
// command that opens it to everyone (and root's next run repairs it).
TEST_F(DeviceLockTest, EveryUserOfTheHostTakesTheLockAfterAnother) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a part as another user";
  constexpr uid_t kOtherUser = 65534;
  // The folder as the package makes it (1777), reachable by the other user.
  ASSERT_TRUE(QDir().mkpath(folder()));
  for (QString f = folder(); f.startsWith(dir_.path()); f = QFileInfo(f).path())
    ASSERT_EQ(::chmod(QFile::encodeName(f).constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(folder()).constData(), 01777), 0);
  const Outcome taken = Outcome::Taken;

  EXPECT_EQ(DeviceLock::take(QStringLiteral("10.77.1.1"), kShippedPort).outcome, taken);  // taken and let go
  EXPECT_EQ(takeAsUser(kOtherUser, QStringLiteral("10.77.1.1")), QByteArray::number(int(taken)) + '|');
  EXPECT_EQ(DeviceLock::take(QStringLiteral("10.77.1.1"), kShippedPort).outcome, taken) << "after the other user";

  const QString leftover = folder() + QStringLiteral("/10.77.1.2.lock");
  {
    QFile file(leftover);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  ASSERT_EQ(::chmod(QFile::encodeName(leftover).constData(), 0600), 0);
  const QByteArray refused = takeAsUser(kOtherUser, QStringLiteral("10.77.1.2"));
  EXPECT_TRUE(refused.startsWith(QByteArray::number(int(Outcome::Failed)) + '|')) << refused.toStdString();
  EXPECT_TRUE(refused.contains(QStringLiteral("make it usable by every user (sudo chmod 0666 %1)").arg(leftover).toUtf8()))
      << refused.toStdString();
  EXPECT_EQ(DeviceLock::take(QStringLiteral("10.77.1.2"), kShippedPort).outcome, taken);
  EXPECT_EQ(takeAsUser(kOtherUser, QStringLiteral("10.77.1.2")), QByteArray::number(int(taken)) + '|');
}

TEST_F(DeviceLockTest, NoAddressOrNoUsableFolderIsRefused) {
  const DeviceLock::Attempt notAnAddress = DeviceLock::take(QStringLiteral("10.77.1"), kShippedPort);
  EXPECT_EQ(notAnAddress.outcome, Outcome::Failed);
  EXPECT_TRUE(notAnAddress.error.contains(QStringLiteral("not an IPv4 address"))) << notAnAddress.error.toStdString();

  const QString file = dir_.path() + QStringLiteral("/a-file");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  qputenv("ORVANE_LOCK_DIR", file.toUtf8());
  const DeviceLock::Attempt a = DeviceLock::take(QStringLiteral("10.77.1.1"), kShippedPort);
  EXPECT_EQ(a.outcome, Outcome::Failed);
  EXPECT_TRUE(a.error.contains(file)) << a.error.toStdString();
  EXPECT_TRUE(a.error.contains(QStringLiteral("ORVANE_LOCK_DIR"))) << a.error.toStdString();
}

}  // namespace

}  // namespace device_lock_test
