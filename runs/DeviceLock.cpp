#include "runs/DeviceLock.h"

#include "common/FileNames.h"
#include "common/Globalfunctions.h"
#include "common/Utilsfunctions.h"
#include "engine/IpPacket.h"

#include <QDir>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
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

// The shared folder under /run/lock: used when this user may write to it; made (world-
// writable with the sticky bit, as /run/lock itself) when /run/lock lets this user.
bool sharedFolderUsable(const QByteArray& path) {
  struct stat st {};
  if (isDirectory(path, &st)) return ::access(path.constData(), W_OK | X_OK) == 0;
  if (::access(kSharedParent, W_OK | X_OK) != 0) return false;
  if (::mkdir(path.constData(), 01777) == 0) ::chmod(path.constData(), 01777);  // past the umask
  return isDirectory(path, &st) && ::access(path.constData(), W_OK | X_OK) == 0;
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

// The process id a holder wrote into its lock file; 0 when there is none (yet).
qint64 holderOf(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  bool ok = false;
  const qint64 pid = QByteArray(text, int(n)).trimmed().toLongLong(&ok);
  return ok && pid > 0 ? pid : 0;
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
  if (sharedFolderUsable(shared)) return QString::fromLatin1(shared);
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
  const int fd = openOwnLockFile(orvane::encodeFileName(path));
  if (fd < 0) {
    const int openError = errno;
    attempt.error = QStringLiteral("the lock file %1 cannot be used: %2")
                        .arg(path, openError == EPERM ? QStringLiteral("it is not this user's own regular file")
                                                      : systemError(openError));
    return attempt;
  }
  int result = -1;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int lockError = errno;
    if (lockError == EWOULDBLOCK) {
      attempt.outcome = Outcome::Busy;
      for (int i = 0; i < kHolderReadTries && attempt.holder == 0; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(kHolderReadPauseMs));
        attempt.holder = holderOf(fd);
      }
    } else {
      attempt.error = QStringLiteral("the lock file %1 cannot be locked: %2").arg(path, systemError(lockError));
    }
    ::close(fd);
    return attempt;
  }
  // The holder's process id, for the message of a process that finds the device busy.
  // Should it not be written, that message says "another process": the lock holds anyway.
  const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.constData(), size_t(pid.size()), 0);
  attempt.outcome = Outcome::Taken;
  attempt.lock.reset(new DeviceLock(fd, path));
  return attempt;
}

DeviceLock::~DeviceLock() {
  // Closing the only descriptor of the open file description releases the lock.
  ::close(fd_);
}

QString busyReason(qint64 holder) {
  return holder > 0 ? QStringLiteral("being upgraded by process %1").arg(holder)
                    : QStringLiteral("being upgraded by another process");
}
