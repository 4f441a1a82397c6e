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
// Every user of a site host shares the locks: a run as root and one as the site's
// "orvane" user (Ansible's) exclude each other, and neither locks the other out after it
// ended. The folder of the lock files, the first that applies:
//   1. $ORVANE_LOCK_DIR when it is set and not empty (tests and special set-ups);
//   2. /run/lock/orvane-upgrader: the package's tmpfiles.d entry makes it at boot, mode 1777
//      like /run/lock; made so here when it is missing and /run/lock lets this user. One
//      that exists but cannot be used (not a folder, another user's, not writable) is an
//      error that says the command that repairs it: a private folder would let two users
//      upgrade one device at once;
//   3. $XDG_RUNTIME_DIR/orvane-upgrader when XDG_RUNTIME_DIR is this user's private folder;
//   4. <temporary folder>/orvane-upgrader-<uid>, made private to this user.
// A folder of the last two kinds (and one that ORVANE_LOCK_DIR names) is made when missing.
// A lock file is opened with O_NOFOLLOW (a link is refused), must be a regular file with
// one name, and is made readable and writable by everyone (0666) by its owner, so that any
// user can lock it later; flock(2) needs no more. Its content says who holds the lock:
// "PID USER HOST SINCE" (SINCE in ISO 8601, UTC).
class DeviceLock {
 public:
  enum class Outcome {
    Taken,   // this process holds the device now
    Busy,    // another process (or session) holds it
    Failed,  // no lock could be taken: `error` says why
  };

  // Who holds a lock, as its holder wrote it; what could not be read stays empty.
  struct Holder {
    qint64 pid = 0;  // 0: not known
    QString user, host, since;
  };

  struct Attempt {
    Outcome outcome = Outcome::Failed;
    std::unique_ptr<DeviceLock> lock;  // Taken: released when it goes
    Holder holder;                     // Busy: who holds it
    QString error;                     // Failed: the file or folder, why, and the command that repairs it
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
// The holder in full, for the operator's message: "process N of user U on host H since T"
// (the parts that are known).
QString holderText(const DeviceLock::Holder& holder);
