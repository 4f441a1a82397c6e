#pragma once

// The engine's TCP connection to a device: an IPv4 socket of its own, driven by socket
// notifiers on the thread that owns it. Devices are on the local network: the connection
// goes straight to the device, whatever proxy the environment names.
//
// Its events are those the sequencer is built on:
// - connected, once a connect succeeded; error instead when it failed (refused,
//   unreachable, ...), the state already Unconnected;
// - received, with the bytes one receive call took (never while an earlier received
//   handler still runs: bytes that come meanwhile are held and handed over, in front of
//   the next ones, with the next read event);
// - when the device closes or resets its end, or the connection fails: error (the state
//   still Connected), then disconnected, unless the error handler closed or dropped it
//   itself (disconnected then came from there);
// - disconnected from close() or abort() of a connected socket; close() with nothing
//   left to send emits it before it returns.
// Every event may be handled by closing the connection or opening the next one.
#include <QByteArray>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <functional>

namespace orvane::engine {

class DeviceConnection {
 public:
  enum class State { Unconnected, Connecting, Connected, Closing };
  enum class Error {
    None,
    ConnectionRefused,   // "Connection refused"
    RemoteHostClosed,    // "The remote host closed the connection": an end of stream or a reset
    Network,             // unreachable, timed out, and any other failure of the system
    Access,              // "Permission denied"
  };
  struct Events {
    std::function<void()> connected;
    std::function<void()> disconnected;
    std::function<void(Error)> error;
    std::function<void(const QByteArray& bytes)> received;
  };

  // While it lives, the connection's events are not emitted.
  class Quiet {
   public:
    explicit Quiet(DeviceConnection& c) : c_(c), was_(c.quiet_) { c_.quiet_ = true; }
    ~Quiet() { c_.quiet_ = was_; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

   private:
    DeviceConnection& c_;
    bool was_;
  };

  DeviceConnection();
  // Drops a connection without any event.
  ~DeviceConnection();
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  void setEvents(Events events) { events_ = std::move(events); }

  // From Unconnected: connects to `address` (IPv4, host order) on `port`, without waiting
  // (TCP_NODELAY: each request leaves at once). The outcome is the connected or the error
  // event, emitted before this returns when the system knows it at once.
  void connectTo(quint32 address, quint16 port);
  // From Unconnected: takes a connected stream socket as this connection (no event). The
  // descriptor is the connection's from the call on, also when it returns false.
  bool adopt(int fd);

  // Connected: sends `bytes` with one system call; what the kernel does not take at once
  // is kept and sent, in order, when the socket can take more. Nothing when not connected.
  void send(const char* bytes, qsizetype size);
  void send(const QByteArray& bytes) { send(bytes.constData(), bytes.size()); }

  // Ends the connection once everything kept has been sent (then disconnected); a
  // connect still running is given up without an event.
  void close();
  // Ends it at once, dropping whatever was kept (disconnected when it was connected).
  void abort();

  State state() const { return state_; }
  Error error() const { return error_; }
  QString errorString() const { return errorString_; }
  // Received bytes held back for the next read event.
  bool holdsBytes() const { return !held_.isEmpty(); }

  // Handles, at once, a connect outcome or received bytes that the system already has but
  // whose notifier has not run yet (an event loop that stalled may run a timer first).
  // True when it handled something, which may have emitted any event.
  bool handlePending();

  // The lock-step receive: waits at most timeoutMs (> 0; the kernel rounds it up to its
  // clock tick) for bytes on the connected socket and returns what one receive took, in
  // a buffer reused from call to call. Empty when none came in time, and when the device
  // closed or reset its end or the connection failed: that is left to the read event,
  // which reports it as always. Nothing while bytes are held or kept to send.
  const QByteArray& receiveWithin(int timeoutMs);

 private:
  void startNotifiers();
  void onReadable();
  void onWritable();
  void finishConnect(int err);
  void flushKept();
  void keep(const char* bytes, qsizetype size);
  // The connection failed with `err` (0: the device ended the stream): error, then
  // disconnected, as described above.
  void failWith(int err);
  void setError(int err);
  // Closes the descriptor and forgets everything of the connection but its state.
  void drop();
  // Drops the connection and, when it was connected, emits disconnected.
  void dropAndTell();
  void emitConnected();
  void emitDisconnected();
  void emitError();

  Events events_;
  bool quiet_ = false;
  int fd_ = -1;
  quint64 generation_ = 0;   // of the descriptor: counts the sockets this connection held
  State state_ = State::Unconnected;
  Error error_ = Error::None;
  QString errorString_;
  QSocketNotifier readNotifier_{QSocketNotifier::Read};
  QSocketNotifier writeNotifier_{QSocketNotifier::Write};
  QTimer closingTimer_;        // bounds how long a close waits for the kept bytes to leave
  QByteArray buffer_;          // one receive's bytes, reused
  QByteArray held_;            // received while a received handler ran
  QByteArray kept_;            // not yet taken by the kernel, from keptFrom_ on
  qsizetype keptFrom_ = 0;
  bool delivering_ = false;    // a received handler runs
  int pendingError_ = 0;       // met by the lock-step receive; reported by the next read event
  int receiveTimeoutMs_ = 0;   // SO_RCVTIMEO of the descriptor
};

}  // namespace orvane::engine
