// The per-device lock (runs/DeviceLock.h): taken once, busy for a second taker (with the
// holder's process id), free again when its holder lets go, and refused where its file or
// folder could be planted by someone else. Each test points ORVANE_LOCK_DIR at a folder of
// its own; none touches /run/lock.
#include "runs/DeviceLock.h"

#include "engine/IpPacket.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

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
  EXPECT_EQ(file.readAll(), QByteArray::number(qint64(::getpid())) + '\n');
  EXPECT_EQ(QFileInfo(first.lock->path()).permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther), 0);

  // Another open of the same file, as another process (or session) makes it.
  const DeviceLock::Attempt second = DeviceLock::take(QStringLiteral("10.77.1.1"), kShippedPort);
  EXPECT_EQ(second.outcome, Outcome::Busy);
  EXPECT_FALSE(second.lock);
  EXPECT_EQ(second.holder, qint64(::getpid()));
  EXPECT_EQ(busyReason(second.holder), QStringLiteral("being upgraded by process %1").arg(::getpid()));
  EXPECT_EQ(busyReason(0), QStringLiteral("being upgraded by another process"));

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
// with the file named, instead of locking, or writing to, something that is not ours.
TEST_F(DeviceLockTest, APlantedFileIsRefused) {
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
       "Too many levels of symbolic links"},
      {"directory", "10.77.1.4", [](const QString& p) { return QDir().mkdir(p); }, "Is a directory"},
      {"FIFO", "10.77.1.5", [](const QString& p) { return ::mkfifo(p.toLocal8Bit().constData(), 0600) == 0; },
       "not this user's own regular file"},
  };
  for (const Case& c : cases) {
    const QString path = folder() + u'/' + QLatin1String(c.address) + QStringLiteral(".lock");
    ASSERT_TRUE(c.plant(path)) << c.name;
    const DeviceLock::Attempt a = DeviceLock::take(QLatin1String(c.address), kShippedPort);
    EXPECT_EQ(a.outcome, Outcome::Failed) << c.name;
    EXPECT_FALSE(a.lock) << c.name;
    EXPECT_TRUE(a.error.contains(path)) << c.name << ": " << a.error.toStdString();
    EXPECT_TRUE(a.error.contains(QLatin1String(c.why))) << c.name << ": " << a.error.toStdString();
  }
  EXPECT_FALSE(QFile::exists(target)) << "the link's target was created";
  // Another user's file: only where this test may give it away (it runs as root in CI).
  if (::geteuid() == 0) {
    const QString path = folder() + QStringLiteral("/10.77.1.6.lock");
    QFile foreign(path);
    ASSERT_TRUE(foreign.open(QIODevice::WriteOnly));
    foreign.close();
    ASSERT_EQ(::chown(path.toLocal8Bit().constData(), 65534, 65534), 0);
    const DeviceLock::Attempt a = DeviceLock::take(QStringLiteral("10.77.1.6"), kShippedPort);
    EXPECT_EQ(a.outcome, Outcome::Failed);
    EXPECT_TRUE(a.error.contains(QStringLiteral("not this user's own regular file"))) << a.error.toStdString();
  }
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
