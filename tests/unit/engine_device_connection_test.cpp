// The engine's device connection on loopback (127.0.0.1 only): the events the sequencer
// is built on, in the order it relies on, with the socket layer's words for failures; the
// bytes the kernel does not take at once; the lock-step receive.
#include "support/EngineProbe.h"
#include "support/LoopbackSocket.h"

#include "engine/DeviceConnection.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine_device_connection_test {

namespace {

using namespace orvane::test;
using orvane::engine::DeviceConnection;
using State = DeviceConnection::State;
using Error = DeviceConnection::Error;

constexpr quint32 kLoopback = 0x7F000001;

// The events of one connection, in order: "connected", "disconnected", "error <text>",
// "received <n>"; the bytes received in `bytes`.
struct Recorder {
  explicit Recorder(DeviceConnection& c) : connection(c) {
    c.setEvents({[this] { events << QStringLiteral("connected"); },
                 [this] { events << QStringLiteral("disconnected"); },
                 [this](Error) { events << QStringLiteral("error ") + connection.errorString(); },
                 [this](const QByteArray& b) {
                   events << QStringLiteral("received %1").arg(b.size());
                   bytes += b;
                   if (onReceived) onReceived(b);
                 }});
  }
  DeviceConnection& connection;
  QStringList events;
  QByteArray bytes;
  std::function<void(const QByteArray&)> onReceived;
};

// A listening loopback socket and the accepted end of the connection to it.
struct Listener {
  Listener() { fd = bindLoopback(SOCK_STREAM, port); }
  ~Listener() {
    if (peer >= 0) ::close(peer);
    if (fd >= 0) ::close(fd);
  }
  bool accept(int timeoutMs = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    return peer >= 0;
  }
  // Ends the peer's side: a plain close (FIN), or a reset (RST).
  void endPeer(bool reset) {
    if (reset) {
      const linger abortive{1, 0};
      ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    ::close(peer);
    peer = -1;
  }
  // Everything the peer can read within timeoutMs, up to `want` bytes.
  QByteArray drain(qsizetype want, int timeoutMs = 5000) {
    QByteArray got;
    char chunk[65536];
    QDeadlineTimer deadline(timeoutMs);
    while (got.size() < want && !deadline.hasExpired()) {
      pollfd p{peer, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) {
        QCoreApplication::processEvents();   // lets the connection send what it kept
        continue;
      }
      const ssize_t n = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(chunk, n);
      QCoreApplication::processEvents();
    }
    return got;
  }
  quint16 port = 0;
  int fd = -1;
  int peer = -1;
};

// A connected connection to `l`, its events recorded from the start.
void connectTo(DeviceConnection& c, Recorder& r, Listener& l) {
  c.connectTo(kLoopback, l.port);
  ASSERT_TRUE(l.accept());
  ASSERT_TRUE(waitUntil([&] { return c.state() == State::Connected; }, 2000));
  ASSERT_EQ(r.events, QStringList{QStringLiteral("connected")});
  r.events.clear();
}

TEST(DeviceConnection, ConnectsOrReportsTheRefusal) {
  ensureApplication();
  Listener l;
  ASSERT_GE(l.fd, 0);
  DeviceConnection c;
  Recorder r(c);
  connectTo(c, r, l);

  // A port where nothing listens: the refusal, in the socket layer's words, and no
  // disconnect (it never was connected).
  quint16 closedPort = 0;
  ::close(bindLoopback(SOCK_STREAM, closedPort));
  DeviceConnection refused;
  Recorder rr(refused);
  refused.connectTo(kLoopback, closedPort);
  ASSERT_TRUE(waitUntil([&] { return !rr.events.isEmpty(); }, 2000));
  QCoreApplication::processEvents();
  EXPECT_EQ(rr.events, QStringList{QStringLiteral("error Connection refused")});
  EXPECT_EQ(refused.error(), Error::ConnectionRefused);
  EXPECT_EQ(refused.state(), State::Unconnected);
}

// The device ends its side, closed or reset, noticed by the read event or first met by
// the lock-step receive: an error saying the remote host closed the connection, then
// the disconnect, and nothing more.
TEST(DeviceConnection, DeviceEndingItsSideGivesErrorThenDisconnected) {
  ensureApplication();
  struct Case {
    const char* name;
    bool reset;
    bool lockStepFirst;
  };
  const Case cases[] = {{"closed", false, false}, {"reset", true, false},
                        {"closed, lock-step receive first", false, true},
                        {"reset, lock-step receive first", true, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Listener l;
    DeviceConnection c;
    Recorder r(c);
    connectTo(c, r, l);
    l.endPeer(k.reset);
    if (k.lockStepFirst) {
      // It takes nothing and reports nothing: the read event does.
      EXPECT_TRUE(c.receiveWithin(50).isEmpty());
      EXPECT_TRUE(r.events.isEmpty());
      EXPECT_EQ(c.state(), State::Connected);
    }
    ASSERT_TRUE(waitUntil([&] { return c.state() == State::Unconnected; }, 2000));
    QCoreApplication::processEvents();
    EXPECT_EQ(r.events, (QStringList{QStringLiteral("error The remote host closed the connection"),
                                     QStringLiteral("disconnected")}));
    EXPECT_EQ(c.error(), Error::RemoteHostClosed);
  }
}

// An error handler that closes the connection itself gets its disconnect from there, once.
TEST(DeviceConnection, ErrorHandlerThatClosesGetsOneDisconnect) {
  ensureApplication();
  Listener l;
  DeviceConnection c;
  Recorder r(c);
  connectTo(c, r, l);
  c.setEvents({{}, [&] { r.events << QStringLiteral("disconnected"); },
               [&](Error) {
                 r.events << QStringLiteral("error, state %1").arg(int(c.state()));
                 c.close();
                 r.events << QStringLiteral("closed");
               },
               {}});
  l.endPeer(true);
  ASSERT_TRUE(waitUntil([&] { return c.state() == State::Unconnected; }, 2000));
  QCoreApplication::processEvents();
  EXPECT_EQ(r.events, (QStringList{QStringLiteral("error, state %1").arg(int(State::Connected)),
                                   QStringLiteral("disconnected"), QStringLiteral("closed")}));
}

TEST(DeviceConnection, CloseAndAbortOfAConnectedSocket) {
  ensureApplication();
  enum Way { Close, Abort, QuietAbort };
  for (const Way way : {Close, Abort, QuietAbort}) {
    SCOPED_TRACE(int(way));
    Listener l;
    DeviceConnection c;
    Recorder r(c);
    connectTo(c, r, l);
    c.send(QByteArray("request"));
    if (way == Close) c.close();
    if (way == Abort) c.abort();
    if (way == QuietAbort) {
      const DeviceConnection::Quiet quiet(c);
      c.abort();
    }
    // Before the call returned, with nothing left to send.
    EXPECT_EQ(c.state(), State::Unconnected);
    EXPECT_EQ(r.events, way == QuietAbort ? QStringList{} : QStringList{QStringLiteral("disconnected")});
    EXPECT_EQ(l.drain(7), QByteArray("request"));
    // Nothing more comes later.
    QCoreApplication::processEvents();
    EXPECT_EQ(r.events.size(), way == QuietAbort ? 0 : 1);
  }
}

// Requests the kernel does not take at once leave later, in order; a close waits for them
// and ends with the disconnect from the event loop.
TEST(DeviceConnection, KeepsWhatTheKernelDoesNotTakeAndSendsItInOrder) {
  ensureApplication();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int small = 4096;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  DeviceConnection c;
  Recorder r(c);
  ASSERT_TRUE(c.adopt(pair[0]));
  EXPECT_EQ(c.state(), State::Connected);
  QByteArray expected;
  for (int i = 0; i < 2000; ++i) {
    const QByteArray request = QByteArray::number(i).rightJustified(8, '0') + QByteArray(56, char('a' + i % 26));
    expected += request;
    c.send(request);
  }
  c.close();
  // Far more than the kernel holds: the close waits for the rest.
  EXPECT_EQ(c.state(), State::Closing);
  EXPECT_TRUE(r.events.isEmpty());
  Listener peer;
  peer.peer = pair[1];
  EXPECT_EQ(peer.drain(expected.size()), expected);
  ASSERT_TRUE(waitUntil([&] { return c.state() == State::Unconnected; }, 2000));
  EXPECT_EQ(r.events, QStringList{QStringLiteral("disconnected")});
  // And the lock-step receive takes nothing from a connection that still holds requests.
  DeviceConnection c2;
  int pair2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair2), 0);
  ::setsockopt(pair2[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_TRUE(c2.adopt(pair2[0]));
  for (int i = 0; i < 2000; ++i) c2.send(QByteArray(64, 'x'));
  ASSERT_EQ(::send(pair2[1], "answer", 6, 0), 6);
  EXPECT_TRUE(c2.receiveWithin(20).isEmpty());
  ::close(pair2[1]);
}

// The lock-step receive waits for the bytes, at most its time.
TEST(DeviceConnection, LockStepReceiveTakesWhatComesWithinItsWait) {
  ensureApplication();
  Listener l;
  DeviceConnection c;
  Recorder r(c);
  connectTo(c, r, l);
  // Nothing sent: it gives up after its wait (rounded up to the kernel's clock tick).
  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(c.receiveWithin(30).isEmpty());
  EXPECT_GE(clock.elapsed(), 25);
  EXPECT_EQ(c.state(), State::Connected);
  ASSERT_EQ(::send(l.peer, "answer", 6, 0), 6);
  EXPECT_EQ(c.receiveWithin(30), QByteArray("answer"));
  // The connection stays as it was: the next bytes come through the read event.
  ASSERT_EQ(::send(l.peer, "next", 4, 0), 4);
  ASSERT_TRUE(waitUntil([&] { return !r.bytes.isEmpty(); }, 2000));
  EXPECT_EQ(r.bytes, QByteArray("next"));
  EXPECT_EQ(r.events, QStringList{QStringLiteral("received 4")});
}

// While a handler of received bytes runs an event loop of its own (a question to the
// operator), what comes meanwhile is held and handed over with the next read event, in
// front of the bytes that event brings; an end of the connection is reported at once.
TEST(DeviceConnection, BytesArrivingDuringAHandlerAreHeldForTheNextReadEvent) {
  ensureApplication();
  Listener l;
  DeviceConnection c;
  Recorder r(c);
  connectTo(c, r, l);
  bool asked = false;
  r.onReceived = [&](const QByteArray&) {
    if (asked) return;
    asked = true;
    ASSERT_EQ(::send(l.peer, "held", 4, 0), 4);
    QEventLoop question;
    QTimer::singleShot(50, &question, &QEventLoop::quit);
    question.exec();
    EXPECT_TRUE(c.holdsBytes());
  };
  ASSERT_EQ(::send(l.peer, "first", 5, 0), 5);
  ASSERT_TRUE(waitUntil([&] { return asked; }, 2000));
  QCoreApplication::processEvents();
  EXPECT_EQ(r.events, QStringList{QStringLiteral("received 5")});
  ASSERT_EQ(::send(l.peer, "last", 4, 0), 4);
  ASSERT_TRUE(waitUntil([&] { return r.events.size() == 2; }, 2000));
  EXPECT_EQ(r.bytes, QByteArray("firstheldlast"));
  EXPECT_FALSE(c.holdsBytes());

  // The device closes while the handler's event loop runs: reported there, as it happens.
  asked = false;
  r.events.clear();
  r.onReceived = [&](const QByteArray&) {
    if (asked) return;
    asked = true;
    l.endPeer(false);
    EXPECT_TRUE(waitUntil([&] { return c.state() == State::Unconnected; }, 2000));
  };
  ASSERT_EQ(::send(l.peer, "again", 5, 0), 5);
  ASSERT_TRUE(waitUntil([&] { return asked && c.state() == State::Unconnected; }, 2000));
  EXPECT_EQ(r.events, (QStringList{QStringLiteral("received 5"),
                                   QStringLiteral("error The remote host closed the connection"),
                                   QStringLiteral("disconnected")}));
}

// What the system already holds when a timer runs first (its notifier has not run): the
// connect outcome and received bytes are handled on asking, without the event loop.
TEST(DeviceConnection, HandlesWhatIsPendingWithoutTheEventLoop) {
  ensureApplication();
  Listener l;
  ASSERT_GE(l.fd, 0);
  DeviceConnection c;
  Recorder r(c);
  EXPECT_FALSE(c.handlePending());   // unconnected: nothing to handle
  c.connectTo(kLoopback, l.port);
  ASSERT_TRUE(l.accept());
  if (c.state() == State::Connecting) {
    EXPECT_TRUE(c.handlePending());
  }
  EXPECT_EQ(c.state(), State::Connected);
  EXPECT_EQ(r.events, QStringList{QStringLiteral("connected")});
  EXPECT_FALSE(c.handlePending());   // connected, nothing received
  r.events.clear();

  // Asked again and again, with no event processed in between.
  const auto handledWithin = [&c](int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!c.handlePending())
      if (deadline.hasExpired()) return false;
      else QThread::msleep(1);
    return true;
  };
  ASSERT_EQ(::send(l.peer, "answer", 6, 0), 6);
  ASSERT_TRUE(handledWithin(2000));
  EXPECT_EQ(r.events, QStringList{QStringLiteral("received 6")});
  EXPECT_EQ(r.bytes, QByteArray("answer"));

  // A reset the event loop has not seen yet: the error and the disconnect.
  r.events.clear();
  l.endPeer(true);
  ASSERT_TRUE(handledWithin(2000));
  EXPECT_EQ(r.events, (QStringList{QStringLiteral("error The remote host closed the connection"),
                                   QStringLiteral("disconnected")}));
  EXPECT_EQ(c.state(), State::Unconnected);
}

TEST(DeviceConnection, AdoptsOnlyAStreamSocket) {
  ensureApplication();
  quint16 port = 0;
  const int udp = bindLoopback(SOCK_DGRAM, port);
  ASSERT_GE(udp, 0);
  DeviceConnection c;
  EXPECT_FALSE(c.adopt(udp));
  EXPECT_EQ(c.state(), State::Unconnected);
  // The refused descriptor was closed.
  EXPECT_EQ(::fcntl(udp, F_GETFD), -1);
  EXPECT_FALSE(c.adopt(-1));
}

}  // namespace

}  // namespace engine_device_connection_test
