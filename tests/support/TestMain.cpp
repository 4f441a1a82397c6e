// The main of every test executable. Each test process gets a device-lock folder of its
// own under the one that the test environment names (ORVANE_LOCK_DIR), because many labs
// run at once and each uses the same simulated addresses: a shared folder made two labs'
// runs of "10.77.1.10" wait for each other, and a window run reported the device busy.
// Programs that a test starts inherit the folder; a test that needs its own (TempHome)
// still sets one.
#include <gtest/gtest.h>

#include <cstdio>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const QByteArray parent = qgetenv("ORVANE_LOCK_DIR");
  const QString base = parent.isEmpty() ? QDir::tempPath() : QString::fromLocal8Bit(parent);
  QDir().mkpath(base);
  QTemporaryDir locks(QDir(base).filePath(QStringLiteral("process-XXXXXX")));
  if (!locks.isValid()) {
    fprintf(stderr, "cannot make a device-lock folder under %s: %s\n", qPrintable(base),
            qPrintable(locks.errorString()));
    return 1;
  }
  qputenv("ORVANE_LOCK_DIR", QFile::encodeName(locks.path()));
  return RUN_ALL_TESTS();
}
