#include "discovery/DiscoverySockets.h"

#include "common/Globalfunctions.h"

#include <cerrno>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::discovery {

namespace {

const QString kLogSource = QStringLiteral("ScanOrvaneModule");

// Receive buffer asked for on each discovery socket: every reply of a large network
// arrives within the wait and may queue up between two turns of the caller, so the
// default buffer (a few hundred datagrams' worth of kernel accounting) is far too small.
constexpr int kDiscoveryReceiveBuffer = 16 * 1024 * 1024;

}  // namespace

void logError(int line, const char* function, const QString& text) {
  writeLogEntry(kLogSource, line, QString::fromLatin1(function), UseConfiguredOutputs, LogLevelError, text);
}

void logGeneral(int line, const char* function, const QString& text) {
  writeLogEntry(kLogSource, line, QString::fromLatin1(function), UseConfiguredOutputs, LogLevelGeneral, text);
}

QString sourceText(const sockaddr_in& from) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return QString::fromLatin1(text);
}

int openDiscoverySocket(quint32 local, bool broadcast, const char* label) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    logError(__LINE__, label, QStringLiteral("WSASocket returns invalid socket failed"));
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(local);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    logError(__LINE__, label, QStringLiteral("bind returns invalid socket failed"));
    ::close(fd);
    return -1;
  }
  const int on = 1;
  if (broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    logError(__LINE__, label, QStringLiteral("setsockopt failed"));
    ::close(fd);
    return -1;
  }
  // Hundreds of replies arrive together during the wait. SO_RCVBUFFORCE passes the
  // system's ceiling where we are allowed to; otherwise SO_RCVBUF gets what the ceiling
  // allows. A smaller buffer only risks losing replies, so it is not a failure.
  const int wanted = kDiscoveryReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) {
    logGeneral(__LINE__, label, QStringLiteral("Receive buffer not enlarged, Error Code = ") + QString::number(errno));
  }
  return fd;
}

int sendRequest(int fd, const QByteArray& request, quint32 address, quint16 port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  ssize_t sent;
  do {
    sent = ::sendto(fd, request.constData(), size_t(request.size()), 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof to);
  } while (sent < 0 && errno == EINTR);
  if (sent == ssize_t(request.size())) return 0;
  return sent < 0 ? errno : EMSGSIZE;
}

}  // namespace orvane::discovery
