#include "runs/DeviceLock.h"

#include "common/FileNames.h"
#include "common/Globalfunctions.h"
#include "common/Utilsfunctions.h"
#include "engine/IpPacket.h"

#include <QDateTime>
#include <QDir>
#include <QSysInfo>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kLockDirVariable[] = "ORVANE_LOCK_DIR";
const char kSharedParent[] = "/run/lock";
const char kFolderName[] = "orvane-upgrader";

// A holder writes its process id right after it took the lock; a process that finds the
// lock held in that instant reads again, this long at most.
constexpr int kHolderReadTries = 20;
constexpr int kHolderReadPauseMs = 5;

QString systemError(int error) { return qt_error_string(error); }

bool isDirectory(const QByteArray& path, struct stat* st) {
  return ::lstat(path.constData(), st) == 0 && S_ISDIR(st->st_mode);
}

QString userName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
    return QString::fromLocal8Bit(found->pw_name);
  return QString::number(uid);
}

// How the shared folder is made right: by the package's tmpfiles.d entry, or by hand.
QString sharedFolderRepair(const QByteArray& path) {
  return QStringLiteral("remove it (sudo rm -r %1) and make it again as every user may use it: "
                        "sudo systemd-tmpfiles --create orvane-upgrader.conf, or sudo install -d -m 1777 %1")
      .arg(QString::fromLatin1(path));
}

enum class Shared { Usable, Missing, Broken };

// The shared folder under /run/lock: used when it is a folder of root or of this user that
// this user may write to; made (world-writable with the sticky bit, as /run/lock itself)
// when missing and /run/lock lets this user. Missing: /run/lock does not let this user make
// it. Broken: it is there but not usable, `problem` says why and how to repair it.
Shared sharedFolder(const QByteArray& path, QString* problem) {
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0) {
    if (errno != ENOENT || ::access(kSharedParent, W_OK | X_OK) != 0) return Shared::Missing;
    if (::mkdir(path.constData(), 01777) == 0) ::chmod(path.constData(), 01777);  // past the umask
    if (::lstat(path.constData(), &st) != 0) return Shared::Missing;
  }
  const QString folder = QString::fromLatin1(path);
  if (!S_ISDIR(st.st_mode)) {
    *problem = QStringLiteral("the lock folder %1 is not a folder: ").arg(folder) + sharedFolderRepair(path);
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *problem = QStringLiteral("the lock folder %1 belongs to the user %2: ").arg(folder, userName(st.st_uid)) +
               sharedFolderRepair(path);
  } else if (::access(path.constData(), W_OK | X_OK) != 0) {
    *problem = QStringLiteral("the lock folder %1 cannot be written by the user %2 (%3): make it usable by every "
                              "user: sudo chmod 1777 %1")
                   .arg(folder, userName(::geteuid()), systemError(errno));
  } else {
    return Shared::Usable;
  }
  return Shared::Broken;
}

// A folder of this user alone: made with mode 0700 when missing, then accepted only as
// this user's own directory (not a link) that nobody else may write to.
QString privateFolderProblem(const QByteArray& path) {
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return systemError(errno);
  struct stat st {};
  if (!isDirectory(path, &st)) return QStringLiteral("it is not a directory");
  if (st.st_uid != ::geteuid()) return QStringLiteral("it belongs to another user");
  if ((st.st_mode & 022) != 0) return QStringLiteral("other users may write to it");
  return {};
}

// The folder that ORVANE_LOCK_DIR names: made when missing (with its parents), then used
// when it is a directory this process may write to.
QString namedFolderProblem(const QString& folder) {
  QDir().mkpath(folder);
  struct stat st {};
  const QByteArray path = orvane::encodeFileName(folder);
  if (::stat(path.constData(), &st) != 0) return systemError(errno);
  if (!S_ISDIR(st.st_mode)) return QStringLiteral("it is not a directory");
  if (::access(path.constData(), W_OK | X_OK) != 0) return systemError(errno);
  return {};
}

// What a holder wrote into its lock file: "PID USER HOST SINCE"; nothing (yet), or only a
// process id (an older holder), leaves the rest empty. Only printable words are taken.
DeviceLock::Holder holderOf(int fd) {
  DeviceLock::Holder holder;
  char text[512] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return holder;
  const QList<QByteArray> words = QByteArray(text, int(n)).simplified().split(' ');
  bool ok = false;
  const qint64 pid = words.value(0).toLongLong(&ok);
  // A record whose process is gone was left by an earlier holder (one that could only
  // read the file writes none): it names nobody.
  if (!ok || pid <= 0 || pid > std::numeric_limits<pid_t>::max() || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH))
    return holder;
  holder.pid = pid;
  QString* parts[] = {&holder.user, &holder.host, &holder.since};
  for (int i = 0; i < 3 && i + 1 < words.size(); ++i) *parts[i] = printableText(QString::fromUtf8(words[i + 1])).left(64);
  return holder;
}

QByteArray holderRecord() {
  QByteArray host = QSysInfo::machineHostName().toUtf8().simplified().replace(' ', '_');
  if (host.isEmpty()) host = "?";
  return QByteArray::number(qint64(::getpid())) + ' ' + userName(::geteuid()).toUtf8().replace(' ', '_') + ' ' + host +
         ' ' + QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toLatin1() + '\n';
}

// The lock file at `path`, opened for locking by any user: an existing one is opened as it
// is (without O_CREAT, which the kernel's protected_regular rule refuses for another user's
// file in a sticky folder), read-only when this user may not write it; a missing one is
// made (O_EXCL) and opened to every user. A link, anything but a regular file, or a file
// with a second name is refused. Returns the descriptor and whether it can be written, or
// -1 with `error` saying why and the command that repairs it.
int openLockFile(const QString& path, bool* writable, QString* error) {
  const QByteArray name = orvane::encodeFileName(path);
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 10; ++tries) {
    *writable = true;
    fd = ::open(name.constData(), O_RDWR | flags);
    if (fd < 0 && errno == EACCES) {
      *writable = false;
      fd = ::open(name.constData(), O_RDONLY | flags);
    }
    if (fd >= 0 || errno != ENOENT) break;
    *writable = true;
    fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | flags, 0666);
    if (fd < 0 && errno != EEXIST) break;  // EEXIST: another process made it just now
  }
  if (fd < 0) {
    const int openError = errno;
    struct stat st {};
    const bool stated = ::lstat(name.constData(), &st) == 0;
    if (openError == ELOOP || (stated && S_ISLNK(st.st_mode)))
      *error = QStringLiteral("the lock file %1 is a symbolic link: remove it (sudo rm %1)").arg(path);
    else if (openError == EACCES && stated)
      *error = QStringLiteral("the lock file %1 belongs to the user %2, who let no other user open it: make it usable "
                              "by every user (sudo chmod 0666 %1)")
                   .arg(path, userName(st.st_uid));
    else if (stated && !S_ISREG(st.st_mode))
      *error = QStringLiteral("the lock file %1 is not a regular file: remove it (sudo rm -d %1)").arg(path);
    else
      *error = QStringLiteral("the lock file %1 cannot be opened: %2").arg(path, systemError(openError));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = QStringLiteral("the lock file %1 cannot be examined: %2").arg(path, systemError(errno));
  } else if (!S_ISREG(st.st_mode)) {
    *error = QStringLiteral("the lock file %1 is not a regular file: remove it (sudo rm -d %1)").arg(path);
  } else if (st.st_nlink != 1) {
    // A second name could be a file elsewhere that the holder's record would overwrite.
    *error = QStringLiteral("the lock file %1 has another name too: remove it (sudo rm %1)").arg(path);
  } else {
    // Its owner opens it to every user (also one an earlier version made 0600).
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0666) (void)::fchmod(fd, 0666);
    return fd;
  }
  ::close(fd);
  return -1;
}

QString fileName(quint32 address, quint16 port) {
  QString name = QStringLiteral("%1.%2.%3.%4")
                     .arg(address >> 24)
                     .arg((address >> 16) & 0xFF)
                     .arg((address >> 8) & 0xFF)
                     .arg(address & 0xFF);
  if (port != orvane::proto::kCommonPort) name += QStringLiteral("-%1").arg(port);
  return name + QStringLiteral(".lock");
}

}  // namespace

QString DeviceLock::directory(QString* error) {
  QString problem;
  const QString named = qEnvironmentVariable(kLockDirVariable);
  if (!named.isEmpty()) {
    problem = namedFolderProblem(named);
    if (problem.isEmpty()) return QDir::cleanPath(named);
    if (error) *error = QStringLiteral("the lock folder %1 (%2) cannot be used: %3").arg(named, QLatin1String(kLockDirVariable), problem);
    return {};
  }
  const QByteArray shared = QByteArray(kSharedParent) + '/' + kFolderName;
  switch (sharedFolder(shared, &problem)) {
    case Shared::Usable: return QString::fromLatin1(shared);
    case Shared::Broken:
      if (error) *error = problem;
      return {};
    case Shared::Missing: break;
  }
  const QString runtime = userRuntimeDirectory();
  const QString own = runtime.isEmpty()
                          ? QDir::tempPath() + QStringLiteral("/%1-%2").arg(QLatin1String(kFolderName)).arg(::geteuid())
                          : runtime + u'/' + QLatin1String(kFolderName);
  problem = privateFolderProblem(orvane::encodeFileName(own));
  if (problem.isEmpty()) return own;
  if (error) *error = QStringLiteral("the lock folder %1 cannot be used: %2").arg(own, problem);
  return {};
}

DeviceLock::Attempt DeviceLock::take(const QString& address, quint16 port) {
  Attempt attempt;
  const std::optional<quint32> parsed = parseIpv4Text(address);
  if (!parsed) {
    attempt.error = QStringLiteral("\"%1\" is not an IPv4 address").arg(address);
    return attempt;
  }
  const QString folder = directory(&attempt.error);
  if (folder.isEmpty()) return attempt;
  const QString path = folder + u'/' + fileName(*parsed, port);
  bool writable = false;
  const int fd = openLockFile(path, &writable, &attempt.error);
  if (fd < 0) return attempt;
  int result = -1;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int lockError = errno;
    if (lockError == EWOULDBLOCK) {
      attempt.outcome = Outcome::Busy;
      for (int i = 0; i < kHolderReadTries && attempt.holder.pid == 0; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kHolderReadPauseMs));
        attempt.holder = holderOf(fd);
      }
    } else {
      attempt.error = QStringLiteral("the lock file %1 cannot be locked: %2").arg(path, systemError(lockError));
    }
    ::close(fd);
    return attempt;
  }
  // Who holds it, for the message of a process that finds the device busy. Should it not
  // be written (a file this user may only read), that message says "another process":
  // the lock holds anyway.
  const QByteArray record = holderRecord();
  if (writable && ::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, record.constData(), size_t(record.size()), 0);
  attempt.outcome = Outcome::Taken;
  attempt.lock.reset(new DeviceLock(fd, path));
  return attempt;
}

DeviceLock::~DeviceLock() {
  // Closing the only descriptor of the open file description releases the lock.
  ::close(fd_);
}

QString holderText(const DeviceLock::Holder& holder) {
  if (holder.pid <= 0) return QStringLiteral("another process");
  QString text = QStringLiteral("process %1").arg(holder.pid);
  if (!holder.user.isEmpty()) text += QStringLiteral(" of user ") + holder.user;
  if (!holder.host.isEmpty()) text += QStringLiteral(" on host ") + holder.host;
  if (!holder.since.isEmpty()) text += QStringLiteral(" since ") + holder.since;
  return text;
}

QString busyReason(qint64 holder) {
  return holder > 0 ? QStringLiteral("being upgraded by process %1").arg(holder)
                    : QStringLiteral("being upgraded by another process");
}
