#include "engine/DeviceConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// The descriptor is non-blocking while it connects. Once connected it is left in blocking
// mode, and every call on it passes MSG_DONTWAIT but the lock-step receive, which waits
// with SO_RCVTIMEO: so that wait costs no mode switch, and nothing else can ever block.

namespace orvane::engine {

namespace {

// The most one receive takes; answers are far smaller, and a device that sends more is
// read in several events.
constexpr qsizetype kReadChunk = 4096;
// The most held back while a received handler runs; beyond it the bytes stay in the kernel.
constexpr qsizetype kHeldLimit = 64 * 1024;
// How long a close waits for kept bytes to leave before it drops them.
constexpr int kClosingWaitMs = 10000;

struct Failure {
  DeviceConnection::Error error;
  QString text;
};

// The words of the system's socket layer for what a connection met.
Failure failureOf(int err) {
  using E = DeviceConnection::Error;
  switch (err) {
    case 0:
    case ECONNRESET:
    case EPIPE:
      return {E::RemoteHostClosed, QStringLiteral("The remote host closed the connection")};
    case ECONNREFUSED:
      return {E::ConnectionRefused, QStringLiteral("Connection refused")};
    case ETIMEDOUT:
      return {E::Network, QStringLiteral("Connection timed out")};
    case EHOSTUNREACH:
      return {E::Network, QStringLiteral("Host unreachable")};
    case ENETUNREACH:
      return {E::Network, QStringLiteral("Network unreachable")};
    case EADDRINUSE:
      return {E::Network, QStringLiteral("Address already in use")};
    case EACCES:
    case EPERM:
      return {E::Access, QStringLiteral("Permission denied")};
    default:
      return {E::Network, QString::fromLocal8Bit(std::strerror(err))};
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

DeviceConnection::DeviceConnection() {
  readNotifier_.setEnabled(false);
  writeNotifier_.setEnabled(false);
  QObject::connect(&readNotifier_, &QSocketNotifier::activated, &readNotifier_, [this] { onReadable(); });
  QObject::connect(&writeNotifier_, &QSocketNotifier::activated, &writeNotifier_, [this] { onWritable(); });
  closingTimer_.setSingleShot(true);
  QObject::connect(&closingTimer_, &QTimer::timeout, &closingTimer_, [this] {
    if (state_ == State::Closing) dropAndTell();
  });
}

DeviceConnection::~DeviceConnection() {
  events_ = {};
  drop();
}

// ====================================================================================
// Opening
// ====================================================================================

void DeviceConnection::connectTo(quint32 address, quint16 port) {
  if (state_ != State::Unconnected) return;
  error_ = Error::None;
  errorString_.clear();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    setError(errno);
    emitError();
    return;
  }
  fd_ = fd;
  ++generation_;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (result < 0 && errno == EINTR);
  if (result < 0 && (errno == EINPROGRESS || errno == EALREADY)) {
    state_ = State::Connecting;
    writeNotifier_.setSocket(fd);
    writeNotifier_.setEnabled(true);
    return;
  }
  finishConnect(result == 0 ? 0 : errno);
}

void DeviceConnection::finishConnect(int err) {
  writeNotifier_.setEnabled(false);
  if (err != 0) {
    drop();
    state_ = State::Unconnected;
    setError(err);
    emitError();
    return;
  }
  // From here on each call says itself whether it may wait (see the top of this file).
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  state_ = State::Connected;
  startNotifiers();
  emitConnected();
}

bool DeviceConnection::adopt(int fd) {
  if (state_ != State::Unconnected) abort();
  int type = 0;
  socklen_t size = sizeof type;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  error_ = Error::None;
  errorString_.clear();
  fd_ = fd;
  ++generation_;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);   // not for every kind of stream
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  state_ = State::Connected;
  startNotifiers();
  return true;
}

void DeviceConnection::startNotifiers() {
  readNotifier_.setSocket(fd_);
  readNotifier_.setEnabled(true);
  writeNotifier_.setSocket(fd_);
  writeNotifier_.setEnabled(false);
}

// ====================================================================================
// Sending
// ====================================================================================

void DeviceConnection::send(const char* bytes, qsizetype size) {
  if (state_ != State::Connected || fd_ < 0 || size <= 0) return;
  // Behind bytes still kept, these would overtake them.
  if (!kept_.isEmpty()) {
    kept_.append(bytes, size);
    return;
  }
  ssize_t sent;
  do {
    sent = ::send(fd_, bytes, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && !wouldBlock(errno)) {
    failWith(errno);
    return;
  }
  if (sent < 0) sent = 0;
  if (sent < size) keep(bytes + sent, size - sent);
}

void DeviceConnection::keep(const char* bytes, qsizetype size) {
  kept_.append(bytes, size);
  writeNotifier_.setEnabled(true);
}

void DeviceConnection::onWritable() {
  if (state_ == State::Connecting) {
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    finishConnect(err);
    return;
  }
  flushKept();
}

void DeviceConnection::flushKept() {
  while (keptFrom_ < kept_.size()) {
    const ssize_t sent = ::send(fd_, kept_.constData() + keptFrom_, size_t(kept_.size() - keptFrom_),
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) return;   // the notifier calls again
      failWith(errno);
      return;
    }
    keptFrom_ += sent;
  }
  kept_.clear();
  keptFrom_ = 0;
  writeNotifier_.setEnabled(false);
  if (state_ == State::Closing) dropAndTell();
}

// ====================================================================================
// Receiving
// ====================================================================================

void DeviceConnection::onReadable() {
  if (state_ != State::Connected) return;
  if (pendingError_ != 0) {
    failWith(pendingError_);
    return;
  }
  // While a handler runs (it opened a question, say), what comes is held for later.
  const bool holding = delivering_ || quiet_;
  QByteArray& into = holding || !held_.isEmpty() ? held_ : buffer_;
  const qsizetype before = &into == &held_ ? held_.size() : 0;
  into.resize(before + kReadChunk);
  ssize_t got;
  do {
    got = ::recv(fd_, into.data() + before, size_t(kReadChunk), MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  into.resize(before + (got > 0 ? got : 0));
  if (got < 0 && wouldBlock(errno)) return;
  if (got <= 0) {
    failWith(got == 0 ? 0 : errno);
    return;
  }
  if (holding) {
    if (held_.size() >= kHeldLimit) readNotifier_.setEnabled(false);
    return;
  }
  if (&into == &held_) {
    buffer_.swap(held_);
    held_.clear();
  }
  if (!events_.received) return;
  const quint64 generation = generation_;
  delivering_ = true;
  events_.received(buffer_);
  delivering_ = false;
  // A handler that ended this connection (and maybe opened the next) leaves nothing to do.
  if (generation == generation_ && state_ == State::Connected) readNotifier_.setEnabled(true);
}

bool DeviceConnection::handlePending() {
  if (fd_ < 0 || (state_ != State::Connecting && state_ != State::Connected)) return false;
  if (state_ == State::Connected && (delivering_ || quiet_ || !readNotifier_.isEnabled())) return false;
  pollfd p{fd_, short(state_ == State::Connecting ? POLLOUT : POLLIN), 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  if (state_ == State::Connecting)
    onWritable();
  else
    onReadable();
  return true;
}

const QByteArray& DeviceConnection::receiveWithin(int timeoutMs) {
  buffer_.resize(0);
  if (state_ != State::Connected || fd_ < 0 || timeoutMs <= 0 || pendingError_ != 0 || !held_.isEmpty() ||
      !kept_.isEmpty())
    return buffer_;
  if (timeoutMs != receiveTimeoutMs_) {
    const timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return buffer_;
    receiveTimeoutMs_ = timeoutMs;
  }
  buffer_.resize(kReadChunk);
  const ssize_t got = ::recv(fd_, buffer_.data(), size_t(kReadChunk), 0);
  buffer_.resize(got > 0 ? got : 0);
  // The end of the stream stays to be read again; an error is read only once, so it is
  // kept for the read event.
  if (got < 0 && errno != EINTR && !wouldBlock(errno)) pendingError_ = errno;
  return buffer_;
}

// ====================================================================================
// Ending
// ====================================================================================

void DeviceConnection::close() {
  switch (state_) {
    case State::Unconnected:
    case State::Closing:
      return;
    case State::Connecting:
      drop();
      state_ = State::Unconnected;
      return;
    case State::Connected:
      if (kept_.isEmpty()) {
        dropAndTell();
        return;
      }
      state_ = State::Closing;
      readNotifier_.setEnabled(false);
      closingTimer_.start(kClosingWaitMs);
      return;
  }
}

void DeviceConnection::abort() {
  if (state_ == State::Connecting) {
    drop();
    state_ = State::Unconnected;
    return;
  }
  if (state_ != State::Unconnected) dropAndTell();
}

void DeviceConnection::failWith(int err) {
  setError(err);
  drop();
  const quint64 generation = generation_;
  emitError();
  // The handler may have closed it (disconnected came from there), and even opened the next.
  if (generation != generation_ || state_ == State::Unconnected) return;
  dropAndTell();
}

void DeviceConnection::setError(int err) {
  const Failure f = failureOf(err);
  error_ = f.error;
  errorString_ = f.text;
}

void DeviceConnection::drop() {
  readNotifier_.setEnabled(false);
  writeNotifier_.setEnabled(false);
  closingTimer_.stop();
  if (fd_ >= 0) {
    ::close(fd_);
    // A generation of its own: whoever still holds the closed one sees it is over.
    ++generation_;
  }
  fd_ = -1;
  kept_.clear();
  keptFrom_ = 0;
  held_.clear();
  delivering_ = false;
  pendingError_ = 0;
  receiveTimeoutMs_ = 0;
}

void DeviceConnection::dropAndTell() {
  const bool wasConnected = state_ == State::Connected || state_ == State::Closing;
  drop();
  state_ = State::Unconnected;
  if (wasConnected) emitDisconnected();
}

void DeviceConnection::emitConnected() {
  if (!quiet_ && events_.connected) events_.connected();
}

void DeviceConnection::emitDisconnected() {
  if (!quiet_ && events_.disconnected) events_.disconnected();
}

void DeviceConnection::emitError() {
  if (!quiet_ && events_.error) events_.error(error_);
}

}  // namespace orvane::engine
