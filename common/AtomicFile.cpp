#include "common/AtomicFile.h"

#include "common/FileNames.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane {

namespace {

QString folderOf(const QString& path) {
  const QString folder = QFileInfo(path).path();
  return folder.isEmpty() ? QStringLiteral(".") : folder;
}

// What lies at `name` (not following a link): an empty text when nothing or a regular file.
QString targetProblem(const QByteArray& name) {
  struct stat st {};
  if (::lstat(name.constData(), &st) != 0)
    return errno == ENOENT ? QString() : QStringLiteral("cannot be examined (") + systemText(errno) + u')';
  if (S_ISLNK(st.st_mode)) return QStringLiteral("it is a symbolic link: name the file itself");
  if (S_ISDIR(st.st_mode)) return QStringLiteral("it is a folder");
  if (!S_ISREG(st.st_mode)) return QStringLiteral("it is not a regular file");
  return {};
}

bool writeAll(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += n;
  }
  return true;
}

}  // namespace

QString atomicWriteProblem(const QString& path) {
  const QByteArray folder = encodeFileName(folderOf(path));
  struct stat st {};
  if (::stat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
    return QStringLiteral("the folder does not exist");
  if (::access(folder.constData(), W_OK | X_OK) != 0) return QStringLiteral("the folder cannot be written");
  return targetProblem(encodeFileName(path));
}

QString writeFileAtomically(const QString& path, const QByteArray& bytes) {
  if (const QString problem = atomicWriteProblem(path); !problem.isEmpty()) return problem;
  const QByteArray name = encodeFileName(path);
  const QByteArray base = encodeFileName(QFileInfo(path).fileName());
  const QByteArray folder = encodeFileName(folderOf(path));
  // A hidden name of its own beside the target: O_EXCL makes sure it is a new file, not a
  // link or a file that someone else prepared under that name.
  QByteArray temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = folder + "/." + base + '.' + QByteArray::number(QRandomGenerator::global()->generate(), 36) + ".tmp";
    fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return systemText(errno);
  int error = 0;
  if (!writeAll(fd, bytes) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // The name is looked at again right before it is replaced: rename(2) replaces a link
  // itself and never its target, but a link planted meanwhile is still refused, not replaced.
  QString problem = error == 0 ? targetProblem(name) : QString();
  if (error == 0 && problem.isEmpty() && ::rename(temporary.constData(), name.constData()) != 0) error = errno;
  if (error != 0 || !problem.isEmpty()) {
    ::unlink(temporary.constData());
    return problem.isEmpty() ? systemText(error) : problem;
  }
  // The rename itself on disk: a crash right after must not bring the old file back.
  const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    (void)::fsync(folderFd);
    ::close(folderFd);
  }
  return {};
}

}  // namespace orvane
