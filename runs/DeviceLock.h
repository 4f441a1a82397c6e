#pragma once

#include <QString>
#include <memory>

// One device, one process: before a run writes anything to a device it takes that device's
// lock, an flock(2) on a file named after the device's address, and keeps it until the run
// ended (its verification and its history line included). A second upgrader process, or a
// second session of this one, finds the lock held and leaves the device alone. The kernel
// drops the lock when its holder ends, however it ends, so a killed process never leaves a
// device locked; the files themselves stay (removing one could let two holders lock two
// different files of the same name).
//
// The folder of the lock files, the first that applies:
//   1. $ORVANE_LOCK_DIR when it is set and not empty (tests and special set-ups);
//   2. /run/lock/orvane-upgrader when it is a directory this user may write to, or can be
//      made there (mode 1777, like /run/lock: every user's processes see the same locks);
//   3. $XDG_RUNTIME_DIR/orvane-upgrader when XDG_RUNTIME_DIR is this user's private folder;
//   4. <temporary folder>/orvane-upgrader-<uid>, made private to this user.
// A folder of the last two kinds (and one that ORVANE_LOCK_DIR names) is made when missing.
// A lock file is opened with O_NOFOLLOW and must be this user's own regular file.
class DeviceLock {
 public:
  enum class Outcome {
    Taken,   // this process holds the device now
    Busy,    // another process (or session) holds it
    Failed,  // no lock could be taken: `error` says why
  };

  struct Attempt {
    Outcome outcome = Outcome::Failed;
    std::unique_ptr<DeviceLock> lock;  // Taken: released when it goes
    qint64 holder = 0;                 // Busy: the holder's process id, 0 when it cannot be read
    QString error;                     // Failed: the file or folder, and why
  };

  // Tries once, without waiting, to lock the device at `address` (an IPv4 address in any
  // form the engine takes; the file is named after its dotted form). `port` is the device's
  // common port: a port other than the shipped one (simulated devices on one loopback
  // address) is part of the name.
  static Attempt take(const QString& address, quint16 port);

  // The folder the lock files go to (see above), made when missing; empty with the reason
  // in `error` when none can be used.
  static QString directory(QString* error = nullptr);

  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  const QString& path() const { return path_; }

 private:
  DeviceLock(int fd, QString path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  QString path_;
};

// The reason a busy device is reported with: "being upgraded by process N" ("by another
// process" when its id could not be read).
QString busyReason(qint64 holder);
