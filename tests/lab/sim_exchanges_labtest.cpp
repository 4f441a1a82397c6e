// The simulator's exchanges, driven with plain sockets and the literal bytes of the device
// protocol. Nothing of the upgrader is used here, so that the simulator is checked on its
// own before the upgrader is checked against it.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <optional>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/Lab.h"

namespace sim_exchanges_labtest {

using orvane::test::labDeviceAddress;
using orvane::test::labUpgraderAddress;
using orvane::test::Simulator;

namespace {

// Turns a spaced hex literal such as "00 21 FF DB" into raw bytes by dropping the spaces first, so
// the packets below can be written in the same layout as the protocol dumps.
QByteArray hx(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }
// The reverse form for assertions: upper-case hex with single spaces, so a mismatch prints in the
// same layout as the expected literals.
QString spaced(const QByteArray& b) { return QString::fromLatin1(b.toHex(' ').toUpper()); }

// The test's own checksum and frame writer (checked against the literal packets below).
quint16 checksum(const QByteArray& b) {
  // Each big-endian 16-bit word is complemented (XOR 0xFFFF) before it is added, and the carries
  // are folded back at the end. For the empty-payload frame 00 31 00 00 00 00 the words give
  // 0xFFCE + 0xFFFF + 0xFFFF = 0x2FFCC, which folds to 0x2 + 0xFFCC = 0xFFCE, the FF CE that ends
  // that literal packet.
  quint32 sum = 0;
  qsizetype i = 0;
  for (; i + 1 < b.size(); i += 2) sum += ((quint32(quint8(b[i])) << 8) | quint8(b[i + 1])) ^ 0xFFFF;
  // An odd trailing byte counts as the high byte of a word whose low byte is zero. For 00 21 00 00
  // 00 01 02 the last byte adds 0x0200 ^ 0xFFFF = 0xFDFF, and the total 0x3FDDA folds to 0xFDDD.
  if (i < b.size()) sum += (quint32(quint8(b[i])) << 8) ^ 0xFFFF;
  quint32 t = (sum >> 16) + (sum & 0xFFFF);
  // The second fold is needed because the first can carry again: a sum of 0x1FFFF folds to
  // 0x10000, and only the second fold turns that into 0x0001.
  t = (t >> 16) + (t & 0xFFFF);
  return quint16(t);
}
// Appends the checksum of every byte before it, high byte first; the argument is a copy, so the
// caller's bytes stay unchanged.
QByteArray withChecksum(QByteArray b) {
  const quint16 c = checksum(b);
  return b.append(char(c >> 8)).append(char(c & 0xFF));
}
// Header layout: a zero byte, the one-byte code, the 16-bit aux field and the 16-bit payload
// length, both big-endian, then the payload and the checksum. So frame(0x31, 0, {}) gives the 8
// bytes 00 31 00 00 00 00 FF CE. Code, aux and length are cut to one, two and two bytes, so
// payloads must stay below 65536 bytes.
QByteArray frame(int code, int aux, const QByteArray& payload) {
  QByteArray b;
  b.append(char(0)).append(char(code)).append(char(aux >> 8)).append(char(aux & 0xFF));
  b.append(char(payload.size() >> 8)).append(char(payload.size() & 0xFF)).append(payload);
  return withChecksum(b);
}

// Builds an IPv4 address in network byte order. The port is cast to 16 bits, so callers pass
// 0..65535; port 0 lets bind pick a free port.
sockaddr_in endpoint(const QString& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(quint16(port));
  ::inet_pton(AF_INET, address.toLatin1().constData(), &a.sin_addr);
  return a;
}

// One received UDP datagram, with the sender's dotted address and its port in host byte order.
struct Datagram {
  QByteArray bytes;
  QString from;
  int port = 0;
};

// A UDP socket on the upgrader's lab address. It sends only to port 7010 and waits for replies
// with poll, so a test never blocks past its timeout.
class Udp {
 public:
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in local = endpoint(labUpgraderAddress(0), 0);
    // Port 0 lets the kernel choose the source port that the replies come back to. bound() lets a
    // test stop at once when this address cannot be bound on the host.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  }
  ~Udp() { ::close(fd_); }
  bool bound() const { return bound_; }
  bool send(const QString& to, const QByteArray& bytes) {
    // Every datagram goes to port 7010 of the target; the device replies in the tests come from
    // that same port.
    sockaddr_in a = endpoint(to, 7010);
    // True only when the whole datagram was handed to the kernel in one piece.
    return ::sendto(fd_, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == bytes.size();
  }
  std::optional<Datagram> receive(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or a poll error gives nullopt; the tests use that to assert that no answer came.
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    // recvfrom cuts datagrams longer than this 2048-byte buffer; the replies in these tests are a
    // few dozen bytes.
    char buffer[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return Datagram{QByteArray(buffer, int(n)), QString::fromLatin1(text), ntohs(from.sin_port)};
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A client TCP connection opened non-blocking, so connect is bounded by timeoutMs rather than by
// the system's own connect timeout. buffer_ keeps the bytes read past a requested count for the
// next read.
class Tcp {
 public:
  Tcp(const QString& address, int port, int timeoutMs = 2000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a = endpoint(address, port);
    // A local connect can complete at once. Otherwise EINPROGRESS means it is still pending, and
    // any other errno leaves connected_ false.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      connected_ = true;
      return;
    }
    if (errno != EINPROGRESS) return;
    // Writability only signals that the handshake ended; SO_ERROR then tells how. A refused port,
    // for example, leaves a nonzero error, and connected_ stays false.
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
    connected_ = error == 0;
  }
  ~Tcp() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const QByteArray& bytes) {
    // MSG_NOSIGNAL makes a send to a peer that already closed return an error instead of raising
    // SIGPIPE, which would end the whole test process.
    return ::send(fd_, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
  }
  // Reads until `count` bytes are there, the peer closes, or the time is up.
  QByteArray read(qsizetype count, int timeoutMs) {
    // One deadline covers every poll of the loop, so several partial arrivals cannot stretch the
    // wait past timeoutMs.
    const QDeadlineTimer deadline(timeoutMs);
    while (buffer_.size() < count && !closed_) {
      pollfd p{fd_, POLLIN, 0};
      // Once the deadline has expired, remainingTime is 0, so poll returns at once and the loop
      // ends.
      if (::poll(&p, 1, int(deadline.remainingTime())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        // A retry is possible here, within the same deadline, when the call was interrupted by a
        // signal or nothing was ready after all.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A zero return is an orderly close and a negative one another error; both mark the
        // connection closed for good. Only ECONNRESET counts as a reset, which is what wasReset
        // reports for a refused port.
        closed_ = true;
        reset_ = n < 0 && errno == ECONNRESET;
        break;
      }
      buffer_.append(chunk, int(n));
    }
    // Returns at most count bytes, and fewer on close or timeout. Anything beyond count stays
    // buffered for the next call, since one recv can hold the end of one frame and the start of
    // the next.
    const QByteArray out = buffer_.left(count);
    buffer_.remove(0, out.size());
    return out;
  }
  // One whole frame, cut by its payload-length field; empty when none came in time.
  QByteArray readFrame(int timeoutMs = 2000) {
    const QDeadlineTimer deadline(timeoutMs);
    // The 6-byte header carries the payload length in bytes 4 and 5. For a reply starting 00 23 00
    // 00 00 0A, n is 10 and 12 more bytes are read (the payload plus the 2-byte checksum), 18 in
    // all.
    QByteArray head = read(6, timeoutMs);
    if (head.size() < 6) {
      // A partial header goes back in front of the buffer, so a later readFrame still starts on a
      // frame boundary.
      buffer_.prepend(head);
      return {};
    }
    const int n = (quint8(head[4]) << 8) | quint8(head[5]);
    // The second read gets only what is left of the same deadline. A short rest is returned as it
    // is, and the assertion comparing the frame then fails.
    QByteArray rest = read(n + 2, int(deadline.remainingTime()));
    return head + rest;
  }
  // 16 MiB is far beyond any response here, so the read runs until the peer closes or the time is
  // up; HTTP responses, which have no frame header, are collected this way.
  QByteArray readToEnd(int timeoutMs) { return read(1 << 24, timeoutMs); }
  // True when the peer closed or reset the connection within the time.
  bool waitClosed(int timeoutMs) {
    // Incoming data is read and thrown away; only the closed state counts. A connection that stays
    // open until the timeout gives false, and the silent HTTP fault test relies on that.
    read(1 << 24, timeoutMs);
    return closed_;
  }
  bool wasReset() const { return reset_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  bool reset_ = false;
  // Bytes received but not yet returned; read and readFrame both take from its front.
  QByteArray buffer_;
};

// The first lab device, with one I2C device at address 80, which appears as 0x50 in the I2C
// transfers below. The discovery, identification and version replies in the tests echo these
// configured fields.
QJsonObject gateway() {
  return QJsonObject{{"address", labDeviceAddress(0)},
                     {"type", "00120003"},
                     {"versionWord", "01020203"},
                     {"mac", "00-1A-2B-3C-4D-01"},
                     {"name", "Gateway one"},
                     {"flashTimeMs", 300},
                     {"i2c", QJsonArray{QJsonObject{{"address", 80}, {"type", "00050001"}, {"versionWord", "00010002"}, {"name", "Sensor"}}}}};
}

// The root of the simulator's configuration is a device list. A device given only an address runs
// on the defaults that the discovery test spells out.
QJsonObject config(const QJsonArray& devices) { return QJsonObject{{"devices", devices}}; }

// The simulator's records are JSON objects, and the tests pick them out by their "event" field.
bool isEvent(const QJsonObject& r, const char* name) { return r.value("event").toString() == QLatin1String(name); }

// A .bin or .bi2 file of `size` bytes whose identification block is at offset 16.
QByteArray firmwareFile(int size, const char* type, const char* versionWord, const char* lowest) {
  // Sixteen bytes A0..AF fill the space before the block. The six-byte marker and three 4-byte
  // words follow, so the block spans offsets 16..33.
  QByteArray f;
  for (int i = 0; i < 16; ++i) f.append(char(0xA0 + i));
  f.append("Orvane").append(hx(type)).append(hx(versionWord)).append(hx(lowest));
  // The filler depends on the byte's offset, so a chunk written to the wrong place changes the
  // readback. A size below 34 leaves the header whole, and the file is then longer than asked.
  for (int i = int(f.size()); i < size; ++i) f.append(char((i * 7 + 3) & 0xFF));
  return f;
}

// Stops the test when the simulator did not start, since every later exchange would only time out.
#define REQUIRE_SIM(sim) ASSERT_TRUE((sim).started()) << "orvane-devsim did not start"

}  // namespace

// Pins frame and checksum to hand-written packets, so later tests can build requests and expected
// replies with frame(). In the last check, the words 0x0001 and 0xFFFE complement to 0xFFFE and
// 0x0001, which sum to 0xFFFF.
TEST(SimChecksum, OwnWriterMatchesTheLiteralPackets) {
  EXPECT_EQ(frame(0x21, 0, hx("00 01")), hx("00 21 00 00 00 02 00 01 FF DB"));
  EXPECT_EQ(frame(0x21, 0, hx("02")), hx("00 21 00 00 00 01 02 FD DD"));
  EXPECT_EQ(frame(0x31, 0, {}), hx("00 31 00 00 00 00 FF CE"));
  EXPECT_EQ(frame(0x21, 0, hx("00 11 01 15")), hx("00 21 00 00 00 04 00 11 01 15 FE B4"));
  // Only the checksum is compared here, because this whole packet appears literally in the I2C
  // scan test.
  EXPECT_EQ(frame(0x07, 0, hx("08 01 00 04 08 01 01 04 08 01 15 10")).right(2), hx("D1 D1"));
  EXPECT_EQ(checksum(hx("00 01 FF FE")), 0xFFFF);
}

TEST(SimExchanges, DiscoveryBroadcastIsAnsweredByEveryDeviceFromItsOwnAddress) {
  ORVANE_REQUIRE_LAB();
  Simulator sim(config({gateway(), QJsonObject{{"address", labDeviceAddress(1)}}}));
  REQUIRE_SIM(sim);
  Udp udp;
  ASSERT_TRUE(udp.bound());
  ASSERT_TRUE(udp.send("255.255.255.255", hx("00 21 00 00 00 04 00 11 01 15 FE B4")));
  QMap<QString, Datagram> replies;
  const QDeadlineTimer deadline(2000);
  // Replies are keyed by sender, so the loop ends once two different devices have answered. A
  // repeated reply from one device only overwrites its entry and never counts twice.
  while (replies.size() < 2 && !deadline.hasExpired())
    if (auto d = udp.receive(int(deadline.remainingTime()))) replies.insert(d->from, *d);
  ASSERT_EQ(replies.size(), 2);
  const Datagram one = replies.value(labDeviceAddress(0));
  // The reply comes from port 7010 of each device's own address.
  EXPECT_EQ(one.port, 7010);
  EXPECT_EQ(spaced(one.bytes),
            "00 23 00 00 00 22 00 00 12 00 03 11 00 1A 2B 3C 4D 01 01 01 02 02 03 15 47 61 74 65 77 61 79 20 6F 6E 65 "
            "00 00 00 00 00 EB 82");
  // The second device runs on the defaults: type 00010001, version 00010000, MAC 02-00 +
  // its address, name "Sim 2".
  EXPECT_EQ(spaced(replies.value(labDeviceAddress(1)).bytes),
            "00 23 00 00 00 22 00 00 01 00 01 11 02 00 0A 4D 01 02 01 00 01 00 00 15 53 69 6D 20 32 00 00 00 00 00 00 "
            "00 00 00 00 00 FB BB");
  // The simulator records what each device received: exactly one datagram, the broadcast request,
  // reached the first device on 7010.
  EXPECT_EQ(sim.received(labDeviceAddress(0), 7010), QList<QByteArray>{hx("00 21 00 00 00 04 00 11 01 15 FE B4")});
  // violations lists the requests the simulator judged malformed; correct exchanges leave it
  // empty.
  EXPECT_TRUE(sim.violations().isEmpty()) << sim.violations().join('\n').toStdString();
}

TEST(SimExchanges, I2cScanListsAndIdentifiesTheI2cDevices) {
  ORVANE_REQUIRE_LAB();
  Simulator sim(config({gateway(), QJsonObject{{"address", labDeviceAddress(1)}}}));
  REQUIRE_SIM(sim);
  Udp udp;
  ASSERT_TRUE(udp.bound());

  // A scan request with an empty payload. The single payload byte of the reply, 50, is the
  // configured I2C address 80.
  ASSERT_TRUE(udp.send(labDeviceAddress(0), hx("00 05 00 00 00 00 FF FA")));
  auto list = udp.receive(1000);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->from, labDeviceAddress(0));
  EXPECT_EQ(spaced(list->bytes), "00 06 00 00 00 01 50 AF F8");

  ASSERT_TRUE(udp.send(labDeviceAddress(0), hx("00 07 00 00 00 0C 50 01 00 04 50 01 01 04 50 01 15 10 F9 D0")));
  auto ident = udp.receive(1000);
  ASSERT_TRUE(ident);
  EXPECT_EQ(spaced(ident->bytes),
            "00 08 00 00 00 1B 00 05 00 01 87 00 01 00 02 87 53 65 6E 73 6F 72 00 00 00 00 00 00 00 00 00 00 87 BD 03");

  // An address nobody acknowledges gets no answer on the discovery port.
  ASSERT_TRUE(udp.send(labDeviceAddress(0), hx("00 07 00 00 00 0C 08 01 00 04 08 01 01 04 08 01 15 10 D1 D1")));
  // Address 8 is not configured, so the simulator records i2cAbsent and sends nothing; the 300 ms
  // receive that follows confirms the silence.
  EXPECT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "i2cAbsent") && r.value("i2c").toInt() == 8; }, 2000));
  EXPECT_FALSE(udp.receive(300));

  // A gateway without I2C devices answers with an empty list.
  ASSERT_TRUE(udp.send(labDeviceAddress(1), hx("00 05 00 00 00 00 FF FA")));
  // The second device has no i2c list, so its reply has payload length zero.
  auto empty = udp.receive(1000);
  ASSERT_TRUE(empty);
  EXPECT_EQ(spaced(empty->bytes), "00 06 00 00 00 00 FF F9");
  EXPECT_TRUE(sim.violations().isEmpty()) << sim.violations().join('\n').toStdString();
}

TEST(SimExchanges, CommonPortVersionRead) {
  ORVANE_REQUIRE_LAB();
  Simulator sim(config({gateway()}));
  REQUIRE_SIM(sim);
  Tcp tcp(labDeviceAddress(0), 8010);
  ASSERT_TRUE(tcp.connected());
  ASSERT_TRUE(tcp.send(hx("00 21 00 00 00 02 00 01 FF DB")));
  // The payload holds the configured type 00120003 and versionWord 01020203 of gateway().
  EXPECT_EQ(spaced(tcp.readFrame()), "00 23 00 00 00 0A 00 00 12 00 03 01 01 02 02 03 E7 CC");
  // An I2C address without a device is an I2C bus timeout on the common port.
  ASSERT_TRUE(tcp.send(hx("00 07 00 00 00 0C 08 01 00 04 08 01 01 04 08 01 15 10 D1 D1")));
  // On the TCP port an absent I2C address gets a one-byte error frame, unlike the UDP scan, which
  // stays silent.
  EXPECT_EQ(spaced(tcp.readFrame()), "00 09 00 00 00 01 02 FD F5");
}

TEST(SimExchanges, BinUploadReadbackActivationResetAndNewVersion) {
  ORVANE_REQUIRE_LAB();
  Simulator sim(config({gateway()}));
  REQUIRE_SIM(sim);
  // Firmware 2.5 for hardware 1.0 .. 3.2; the device runs 2.3 on hardware 1.2.
  const QByteArray bin = firmwareFile(1000, "00 12 00 03", "03 02 02 05", "01 00 02 00");
  // A 17-byte prefix ending in 55 AA comes before the .bin, which gives 1017 bytes to upload.
  const QByteArray image = hx("2F 68 65 78 2E 68 65 78 20 00 0F 03 EA 24 24 55 AA") + bin;
  ASSERT_EQ(image.size(), 1017);
  {
    Tcp file(labDeviceAddress(0), 8004);
    ASSERT_TRUE(file.connected());
    ASSERT_TRUE(file.send(hx("00 31 00 00 00 00 FF CE")));
    EXPECT_EQ(spaced(file.readFrame()), "00 33 00 00 00 0C 4D 65 6D 6F 72 79 45 72 61 73 65 64 C6 28");
    // The image goes up in 64-byte chunks. k runs 0..15, since 15 * 64 = 960 < 1017; the last
    // chunk holds 57 bytes plus 7 zero bytes, because every payload is 70 bytes.
    for (int k = 0; k * 64 < image.size(); ++k) {
      QByteArray payload;
      // The payload header is a zero byte, the 16-bit big-endian offset, then 00 00 40 (64). For k
      // = 1 the offset is 0x0040, checked literally just below, together with the payload length
      // 0x46 = 70 and aux 1.
      payload.append(char(0)).append(char((k * 64) >> 8)).append(char((k * 64) & 0xFF)).append(hx("00 00 40"));
      QByteArray data = image.mid(k * 64, 64);
      payload.append(data).append(QByteArray(64 - data.size(), '\0'));
      const QByteArray chunk = frame(0x32, 1, payload);
      if (k == 1) {
        ASSERT_EQ(chunk.left(12), hx("00 32 00 01 00 46 00 00 40 00 00 40"));
      }
      ASSERT_TRUE(file.send(chunk));
      // Each chunk must be acknowledged before the next is sent; the assertion stops at the first
      // chunk that is not and names it.
      ASSERT_EQ(spaced(file.readFrame()), "00 33 00 00 00 0C 42 79 74 65 73 57 72 69 74 74 65 6E 89 3E") << "chunk " << k;
    }
  }
  {
    // The request form the upgrader sends: protocol name at the end of the user-agent line.
    Tcp http(labDeviceAddress(0), 80);
    ASSERT_TRUE(http.connected());
    ASSERT_TRUE(http.send("GET /hex.hex\r\nUser-Agent: Orvane - Firmware upgrader Version 2.15 (26.09.18) HTTP/1.1\r\n"
                          "Host: 10.77.1.1\r\nAccept: */*\r\n\r\n"));
    // The body is read until the device closes; split finds the blank line that ends the headers.
    const QByteArray response = http.readToEnd(3000);
    const qsizetype split = response.indexOf("\r\n\r\n");
    ASSERT_GT(split, 0);
    EXPECT_TRUE(response.startsWith("HTTP/1.1 200 OK\r\n"));
    // 1002 = 1017 - 15: the device serves the image from its 55 AA marker on, without the 15 bytes
    // before it.
    EXPECT_TRUE(response.left(split).contains("Content-Length: 1002"));
    EXPECT_EQ(response.mid(split + 4), hx("55 AA") + bin);
  }
  {
    Tcp http(labDeviceAddress(0), 80);
    ASSERT_TRUE(http.connected());
    // A standard request line with the same path gets the image too; only the end of the body is
    // checked.
    ASSERT_TRUE(http.send("GET /hex.hex HTTP/1.1\r\nHost: 10.77.1.1\r\nUser-Agent: Orvane - Firmware upgrader\r\n\r\n"));
    const QByteArray response = http.readToEnd(3000);
    EXPECT_TRUE(response.endsWith(hx("55 AA") + bin));
  }
  {
    // This connection closes at the end of the block without a reply being read; the activation is
    // seen through the simulator's record instead.
    Tcp file(labDeviceAddress(0), 8004);
    ASSERT_TRUE(file.connected());
    ASSERT_TRUE(file.send(hx("00 3A 00 00 00 03 E8 03 00 17 BF")));  // 1000, least significant byte first
  }
  // Activation carries the length of the .bin alone, 1000, not the 1017 uploaded bytes.
  ASSERT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "activated") && r.value("length").toInt() == 1000; }, 2000));
  {
    Tcp common(labDeviceAddress(0), 8010);
    ASSERT_TRUE(common.connected());
    // The reset shows up as the peer closing the connection; the simulator's reset record follows.
    ASSERT_TRUE(common.send(hx("00 21 00 00 00 01 02 FD DD")));
    EXPECT_TRUE(common.waitClosed(2000)) << "the device closes the connection when it resets";
  }
  ASSERT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "reset"); }, 2000));
  {
    // While it flashes, the common port refuses.
    Tcp during(labDeviceAddress(0), 8010);
    // Either outcome passes: the connect is refused outright, or it is accepted and then closed
    // within a second.
    if (during.connected()) {
      EXPECT_TRUE(during.waitClosed(1000));
    }
  }
  ASSERT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "flashed"); }, 3000));
  Tcp common(labDeviceAddress(0), 8010);
  ASSERT_TRUE(common.connected());
  ASSERT_TRUE(common.send(hx("00 21 00 00 00 02 00 01 FF DB")));
  // Hardware 1.2 kept, firmware 2.5 from the file.
  EXPECT_EQ(spaced(common.readFrame()), "00 23 00 00 00 0A 00 00 12 00 03 01 01 02 02 05 E7 CA");
  EXPECT_TRUE(sim.violations().isEmpty()) << sim.violations().join('\n').toStdString();
}

TEST(SimExchanges, I2cBlockWriteReadBackAndFlash) {
  ORVANE_REQUIRE_LAB();
  Simulator sim(config({gateway()}));
  REQUIRE_SIM(sim);
  // A .bi2 of 100 bytes: image 55 AA + file + filler, L = 128, two blocks.
  const QByteArray bi2 = firmwareFile(100, "00 05 00 01", "00 01 00 03", "00 01 00 00");
  // 2 + 100 = 102 bytes, padded with 0xFF to 128: two 64-byte blocks of four 16-byte windows each.
  QByteArray image = hx("55 AA") + bi2;
  image.append(QByteArray(128 - image.size(), char(0xFF)));
  const QByteArray a = hx("50");
  // Each 16-byte window travels in reversed byte order, and the readback returns it reversed the
  // same way, so the expected reply can reuse window().
  auto window = [&](int k, int j) {
    QByteArray w = image.mid(k * 64 + j * 16, 16);
    std::reverse(w.begin(), w.end());
    return w;
  };
  Tcp tcp(labDeviceAddress(0), 8010);
  ASSERT_TRUE(tcp.connected());
  for (int k = 0; k < 2; ++k) {
    const QByteArray writeWord = k == 0 ? hx("00 00 00 02") : hx("00 00 00 42");
    const QByteArray readWord = k == 0 ? hx("00 00 00 01") : hx("00 00 00 41");
    // Each block's write frame holds six sub-transfers, each starting with the address byte 0x50:
    // 10 bytes with the block's word, four of 20 bytes carrying a window for registers 0x18..0x1B,
    // and 4 closing bytes, 94 in all. Each sub-transfer is answered with one 0x87.
    QByteArray write = a + hx("07 1C AA 55") + writeWord + hx("00");
    for (int j = 0; j < 4; ++j) write += a + hx("11") + char(0x18 + j) + window(k, j) + hx("00");
    write += a + hx("01 1D 00");
    ASSERT_EQ(write.size(), 94);
    ASSERT_TRUE(tcp.send(frame(0x07, 0, write)));
    EXPECT_EQ(spaced(tcp.readFrame()), "00 08 00 00 00 06 87 87 87 87 87 87 69 5B") << "block " << k;

    // The readback frame is 10 + 4 + 4 * 4 = 30 bytes. Its reply is two acknowledgements, then
    // each window followed by one more.
    QByteArray read = a + hx("07 1C AA 55") + readWord + hx("00") + a + hx("01 1D 00");
    for (int j = 0; j < 4; ++j) read += a + hx("01") + char(0x18 + j) + hx("10");
    ASSERT_EQ(read.size(), 30);
    ASSERT_TRUE(tcp.send(frame(0x07, 0, read)));
    QByteArray expected = hx("87 87");
    for (int j = 0; j < 4; ++j) expected += window(k, j) + hx("87");
    EXPECT_EQ(tcp.readFrame(), frame(0x08, 0, expected)) << "block " << k;
  }
  // A last command with the word 00 00 00 86 is answered by two acknowledgements; the flash itself
  // is seen in the flashed record for address 80.
  ASSERT_TRUE(tcp.send(hx("00 07 00 00 00 0E 50 07 1C AA 55 00 00 00 86 00 50 01 1D 00 4B 37")));
  EXPECT_EQ(spaced(tcp.readFrame()), "00 08 00 00 00 02 87 87 78 6E");
  ASSERT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "flashed") && r.value("i2c").toInt() == 80; }, 3000));
  ASSERT_TRUE(tcp.send(hx("00 07 00 00 00 08 50 01 00 04 50 01 01 04 5E E6")));
  // Identification now reports version 00010003 from the .bi2 instead of the configured 00010002.
  EXPECT_EQ(spaced(tcp.readFrame()), "00 08 00 00 00 0A 00 05 00 01 87 00 01 00 03 87 74 60");
  EXPECT_TRUE(sim.violations().isEmpty()) << sim.violations().join('\n').toStdString();
}

TEST(SimExchanges, MalformedRequestsAreViolationsAndGetNoAnswer) {
  ORVANE_REQUIRE_LAB();
  Simulator sim(config({gateway()}));
  REQUIRE_SIM(sim);
  struct Case {
    int port;
    QByteArray bytes;
    const char* detail;
  };
  // Each case pairs a malformed request with a fragment of the violation detail the simulator
  // records for it.
  const QList<Case> cases = {
      {8010, hx("00 21 00 00 00 02 00 01 FF DC"), "checksum 0xFFDC, expected 0xFFDB"},
      {8010, frame(0x21, 0, hx("00 05")), "unknown variable id 5"},
      {8010, frame(0x07, 0, hx("50 01 00")), "but the payload ends"},
      {8010, frame(0x07, 0, hx("50 01 05 04")), "register not served"},
      {8004, frame(0x32, 1, hx("00 00 40 00 00 40") + QByteArray(64, '\0')), "before UploadStart"},
      {8004, frame(0x3A, 0, hx("E8 03")), "expected 3"},
  };
  for (const Case& c : cases) {
    // A fresh connection for each case keeps one case's leftover bytes out of the next.
    Tcp tcp(labDeviceAddress(0), c.port);
    ASSERT_TRUE(tcp.connected());
    ASSERT_TRUE(tcp.send(c.bytes));
    ASSERT_TRUE(sim.waitForRecord([&](const QJsonObject& r) {
      return isEvent(r, "violation") && r.value("detail").toString().contains(QLatin1String(c.detail));
    }, 2000)) << c.detail;
    // The next good request is answered, and it is the first answer on the connection.
    if (c.port == 8010) {
      ASSERT_TRUE(tcp.send(hx("00 21 00 00 00 02 00 01 FF DB")));
      // readFrame takes the first frame on the connection, so any reply to the malformed request
      // would show up here in place of the version reply.
      EXPECT_EQ(spaced(tcp.readFrame()), "00 23 00 00 00 0A 00 00 12 00 03 01 01 02 02 03 E7 CC") << c.detail;
    } else {
      ASSERT_TRUE(tcp.send(hx("00 31 00 00 00 00 FF CE")));
      // Bytes 6..17 of the erase reply are its text payload.
      EXPECT_EQ(tcp.readFrame().mid(6, 12), "MemoryErased") << c.detail;
    }
  }
  Udp udp;
  ASSERT_TRUE(udp.send(labDeviceAddress(0), frame(0x21, 0, hx("00 05"))));
  // Over UDP the unknown variable is a violation on port 7010 as well, and no datagram comes back.
  EXPECT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "violation") && r.value("port").toInt() == 7010; }, 2000));
  EXPECT_FALSE(udp.receive(200));

  Tcp http(labDeviceAddress(0), 80);
  ASSERT_TRUE(http.send("GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  // An unknown HTTP path gets 404 and is also recorded as a violation on port 80.
  EXPECT_TRUE(http.readToEnd(2000).startsWith("HTTP/1.1 404"));
  EXPECT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "violation") && r.value("port").toInt() == 80; }, 2000));
}

TEST(SimExchanges, FaultsSilentRefuseHttpAndRawAnswers) {
  ORVANE_REQUIRE_LAB();
  // Device 0 combines three faults: it is silent on 8010, refuses 8004 and answers 404 for the
  // image.
  QJsonObject silent{{"address", labDeviceAddress(0)},
                     {"faults", QJsonObject{{"silentPorts", QJsonArray{8010}}, {"refusePorts", QJsonArray{8004}}, {"http", "404"}}}};
  // Device 1 answers its first request on 8010 with fixed raw bytes, serves an empty image, leaves
  // variable 17 (0x11) out of its discovery replies and sends each reply twice.
  QJsonObject raw{{"address", labDeviceAddress(1)},
                  {"faults", QJsonObject{{"tcpRaw", QJsonArray{QJsonObject{{"port", 8010}, {"index", 1}, {"hex", "0023000000000001"}, {"split", QJsonArray{3}}}}},
                                         {"http", "empty"},
                                         {"udpOmitVariables", QJsonArray{17}},
                                         {"udpDoubleReply", true}}}};
  Simulator sim(config({silent, raw}));
  REQUIRE_SIM(sim);
  {
    Tcp tcp(labDeviceAddress(0), 8010);
    ASSERT_TRUE(tcp.connected());
    ASSERT_TRUE(tcp.send(hx("00 21 00 00 00 02 00 01 FF DB")));
    EXPECT_TRUE(tcp.readFrame(300).isEmpty());
    // Silence is not loss: the simulator still recorded the request.
    EXPECT_EQ(sim.received(labDeviceAddress(0), 8010), QList<QByteArray>{hx("00 21 00 00 00 02 00 01 FF DB")});
  }
  {
    Tcp tcp(labDeviceAddress(0), 8004);
    // A refused port may fail the connect or accept and then reset the connection. Only the second
    // case is checked, and it must be a reset, not an orderly close.
    if (tcp.connected()) {
      EXPECT_TRUE(tcp.waitClosed(2000));
      EXPECT_TRUE(tcp.wasReset());
    }
  }
  {
    Tcp http(labDeviceAddress(0), 80);
    ASSERT_TRUE(http.send("GET /hex.hex HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(http.readToEnd(2000).startsWith("HTTP/1.1 404 Not Found\r\n"));
  }
  {
    Tcp http(labDeviceAddress(1), 80);
    ASSERT_TRUE(http.send("GET /hex.hex HTTP/1.1\r\nHost: x\r\n\r\n"));
    const QByteArray response = http.readToEnd(2000);
    EXPECT_TRUE(response.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(response.contains("Content-Length: 0\r\n"));
    EXPECT_TRUE(response.endsWith("\r\n\r\n"));
  }
  {
    Tcp tcp(labDeviceAddress(1), 8010);
    ASSERT_TRUE(tcp.send(hx("00 21 00 00 00 02 00 01 FF DB")));
    // read() gathers bytes across several recv calls, so however the raw answer is cut on the
    // wire, all 8 configured bytes come back together.
    EXPECT_EQ(spaced(tcp.read(8, 2000)), "00 23 00 00 00 00 00 01");
  }
  Udp udp;
  ASSERT_TRUE(udp.send(labDeviceAddress(1), hx("00 21 00 00 00 04 00 11 01 15 FE B4")));
  // This is the default device-2 reply from the discovery test with the bytes 11 02 00 0A 4D 01 02
  // left out.
  const QByteArray withoutMac = frame(0x23, 0, hx("00 00 01 00 01 01 00 01 00 00 15") + QByteArray("Sim 2") + QByteArray(11, '\0'));
  // Two identical datagrams must arrive for the one request.
  for (int i = 0; i < 2; ++i) {
    auto d = udp.receive(1000);
    ASSERT_TRUE(d) << "reply " << i;
    EXPECT_EQ(d->bytes, withoutMac);
  }
}

TEST(SimExchanges, DiscoveryAndGatewayFaults) {
  ORVANE_REQUIRE_LAB();
  // A scan list built with frame(); the third device returns it unchanged for request code 05
  // through its udpRaw entry.
  const QByteArray rawList = frame(0x06, 0, hx("08 50"));
  QJsonObject d0{{"address", labDeviceAddress(0)},
                 {"i2c", QJsonArray{QJsonObject{{"address", 80}}}},
                 {"faults", QJsonObject{{"udpBadChecksum", true},
                                        {"closeAtRequest", QJsonObject{{"port", 8010}, {"index", 2}}},
                                        {"i2cError", QJsonObject{{"index", 1}, {"code", 3}}},
                                        {"http", "302"}}}};
  QJsonObject d1{{"address", labDeviceAddress(1)},
                 {"faults", QJsonObject{{"udpSplitReply", true},
                                        {"uploadStatusText", QJsonObject{{"index", 1}, {"text", "MemoryFull"}}},
                                        {"http", "silent"}}}};
  QJsonObject d2{{"address", labDeviceAddress(2)},
                 {"faults", QJsonObject{{"udpUnknownVariable", 5},
                                        {"udpRaw", QJsonObject{{"05", QJsonArray{QString::fromLatin1(rawList.toHex())}}}}}}};
  Simulator sim(config({d0, d1, d2}));
  REQUIRE_SIM(sim);
  Udp udp;
  const QByteArray discovery = hx("00 21 00 00 00 04 00 11 01 15 FE B4");
  const QByteArray nameOf3 = QByteArray("Sim 3") + QByteArray(11, '\0');

  ASSERT_TRUE(udp.send(labDeviceAddress(0), discovery));
  auto bad = udp.receive(1000);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->bytes.size(), 42);
  // The 42-byte reply is a full discovery frame whose last two bytes differ from the checksum of
  // the first 40.
  EXPECT_NE(quint16((quint8(bad->bytes[40]) << 8) | quint8(bad->bytes[41])), checksum(bad->bytes.left(40)));

  ASSERT_TRUE(udp.send(labDeviceAddress(1), discovery));
  auto first = udp.receive(1000);
  auto second = udp.receive(1000);
  ASSERT_TRUE(first && second);
  // The split reply arrives as two datagrams, the first 21 bytes long, and joined together they
  // form the whole frame.
  EXPECT_EQ(first->bytes.size(), 21);
  EXPECT_EQ(frame(0x23, 0, hx("00 00 01 00 01 11 02 00 0A 4D 01 02 01 00 01 00 00 15") + QByteArray("Sim 2") + QByteArray(11, '\0')),
            first->bytes + second->bytes);

  ASSERT_TRUE(udp.send(labDeviceAddress(2), discovery));
  auto unknown = udp.receive(1000);
  ASSERT_TRUE(unknown);
  // The unknown variable 5 appears as an extra entry 05 00 00 00 00 ahead of the default entries.
  EXPECT_EQ(unknown->bytes, frame(0x23, 0, hx("00 00 01 00 01 05 00 00 00 00 11 02 00 0A 4D 01 03 01 00 01 00 00 15") + nameOf3));
  ASSERT_TRUE(udp.send(labDeviceAddress(2), hx("00 05 00 00 00 00 FF FA")));
  auto raw = udp.receive(1000);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bytes, rawList);

  {
    Tcp tcp(labDeviceAddress(0), 8010);
    ASSERT_TRUE(tcp.send(hx("00 07 00 00 00 08 50 01 00 04 50 01 01 04 5E E6")));
    EXPECT_EQ(tcp.readFrame(), frame(0x09, 0, hx("03")));  // the first I2cTransfer: I2C message too long
    ASSERT_TRUE(tcp.send(hx("00 21 00 00 00 02 00 01 FF DB")));
    EXPECT_TRUE(tcp.waitClosed(2000)) << "the second request on 8010 closes the connection";
  }
  {
    Tcp tcp(labDeviceAddress(1), 8004);
    ASSERT_TRUE(tcp.send(hx("00 31 00 00 00 00 FF CE")));
    // The first erase reply carries the configured text in place of the usual one.
    EXPECT_EQ(tcp.readFrame(), frame(0x33, 0, "MemoryFull"));
  }
  {
    Tcp http(labDeviceAddress(0), 80);
    ASSERT_TRUE(http.send("GET /hex.hex HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(http.readToEnd(2000).startsWith("HTTP/1.1 302 Found\r\n"));
  }
  {
    Tcp http(labDeviceAddress(1), 80);
    ASSERT_TRUE(http.send("GET /hex.hex HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(http.readToEnd(300).isEmpty());
    // Nothing was sent, yet the connection stays open; this tells the silent fault apart from a
    // close.
    EXPECT_FALSE(http.waitClosed(10));
  }
}

TEST(SimExchanges, CorruptedReadbacksAndForcedVersionsAfterFlashing) {
  ORVANE_REQUIRE_LAB();
  QJsonObject device = gateway();
  device.insert("faults", QJsonObject{{"corruptReadback", 2},
                                      {"corruptI2cReadback", 5},
                                      {"versionAfterFlash", "01020909"},
                                      {"i2cVersionAfterFlash", "00020007"}});
  Simulator sim(config({device}));
  REQUIRE_SIM(sim);
  const QByteArray bin = firmwareFile(40, "00 12 00 03", "03 02 02 05", "01 00 02 00");
  // 17 prefix bytes plus a 40-byte .bin make 57 bytes, sent as one chunk.
  const QByteArray image = hx("2F 68 65 78 2E 68 65 78 20 00 0F 00 2A 24 24 55 AA") + bin;
  {
    Tcp file(labDeviceAddress(0), 8004);
    ASSERT_TRUE(file.send(hx("00 31 00 00 00 00 FF CE")));
    ASSERT_FALSE(file.readFrame().isEmpty());
    QByteArray payload = hx("00 00 00 00 00 40") + image.left(64);
    // The payload is padded to 70 bytes, like every chunk in the upload test.
    payload.append(QByteArray(70 - payload.size(), '\0'));
    ASSERT_TRUE(file.send(frame(0x32, 1, payload)));
    ASSERT_FALSE(file.readFrame().isEmpty());
  }
  {
    Tcp http(labDeviceAddress(0), 80);
    ASSERT_TRUE(http.send("GET /hex.hex HTTP/1.1\r\nHost: x\r\n\r\n"));
    QByteArray expected = hx("55 AA") + bin;
    // corruptReadback 2 inverts byte 2 of the served image, the first byte after 55 AA.
    expected[2] = char(~quint8(expected[2]));
    EXPECT_TRUE(http.readToEnd(2000).endsWith("\r\n\r\n" + expected));
  }
  {
    Tcp file(labDeviceAddress(0), 8004);
    // Activation with the length 0x28 = 40, least significant byte first.
    ASSERT_TRUE(file.send(frame(0x3A, 0, hx("28 00 00"))));
  }
  ASSERT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "activated"); }, 2000));
  {
    Tcp common(labDeviceAddress(0), 8010);
    ASSERT_TRUE(common.send(hx("00 21 00 00 00 01 02 FD DD")));
    EXPECT_TRUE(common.waitClosed(2000));
  }
  // A flashed record without an i2c field is the gateway's own flash.
  ASSERT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "flashed") && !r.contains("i2c"); }, 3000));
  Tcp tcp(labDeviceAddress(0), 8010);
  ASSERT_TRUE(tcp.send(hx("00 21 00 00 00 02 00 01 FF DB")));
  // The version 01020909 is the forced versionAfterFlash, not the 2.5 from the file.
  EXPECT_EQ(tcp.readFrame(), frame(0x23, 0, hx("00 00 12 00 03 01 01 02 09 09")));

  // One I2C block of 55 AA + a 40-byte .bi2 + filler: its byte 5 comes back inverted.
  QByteArray i2cImage = hx("55 AA") + firmwareFile(40, "00 05 00 01", "00 01 00 03", "00 01 00 00");
  // 42 bytes padded with 0xFF make a single 64-byte block.
  i2cImage.append(QByteArray(64 - i2cImage.size(), char(0xFF)));
  QByteArray write = hx("50 07 1C AA 55 00 00 00 02 00");
  QByteArray expected = hx("87 87");
  QByteArray corrupted = i2cImage;
  // corruptI2cReadback 5 inverts byte 5 of the block on readback. The expected reply is built from
  // this corrupted copy, reversed per window like the write.
  corrupted[5] = char(~quint8(corrupted[5]));
  for (int j = 0; j < 4; ++j) {
    QByteArray w = i2cImage.mid(j * 16, 16);
    QByteArray c = corrupted.mid(j * 16, 16);
    std::reverse(w.begin(), w.end());
    std::reverse(c.begin(), c.end());
    write += hx("50 11") + char(0x18 + j) + w + hx("00");
    expected += c + hx("87");
  }
  write += hx("50 01 1D 00");
  ASSERT_TRUE(tcp.send(frame(0x07, 0, write)));
  // Six acknowledgements, one for each sub-transfer of the write.
  ASSERT_EQ(tcp.readFrame(), frame(0x08, 0, QByteArray(6, char(0x87))));
  ASSERT_TRUE(tcp.send(frame(0x07, 0, hx("50 07 1C AA 55 00 00 00 01 00 50 01 1D 00 50 01 18 10 50 01 19 10 50 01 1A 10 50 01 1B 10"))));
  EXPECT_EQ(tcp.readFrame(), frame(0x08, 0, expected));
  // The command word 46 closes this transfer, and the I2C flash record follows.
  ASSERT_TRUE(tcp.send(frame(0x07, 0, hx("50 07 1C AA 55 00 00 00 46 00 50 01 1D 00"))));
  ASSERT_EQ(tcp.readFrame(), frame(0x08, 0, hx("87 87")));
  ASSERT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "flashed") && r.contains("i2c"); }, 3000));
  ASSERT_TRUE(tcp.send(hx("00 07 00 00 00 08 50 01 00 04 50 01 01 04 5E E6")));
  // Identification reports the forced 00020007 instead of the 00010003 from the file.
  EXPECT_EQ(tcp.readFrame(), frame(0x08, 0, hx("00 05 00 01 87 00 02 00 07 87")));
  EXPECT_TRUE(sim.violations().isEmpty()) << sim.violations().join('\n').toStdString();
}

// Fault silentAfterReset: after the reset and its flashing time the device accepts
// connections but never answers again, on any port.
TEST(SimExchanges, SilentAfterResetNeverAnswersAgain) {
  ORVANE_REQUIRE_LAB();
  QJsonObject device{{"address", labDeviceAddress(0)}, {"flashTimeMs", 200},
                     {"faults", QJsonObject{{"silentAfterReset", true}}}};
  Simulator sim(config({device}));
  REQUIRE_SIM(sim);
  const QByteArray versionRead = hx("00 21 00 00 00 02 00 01 FF DB");
  {
    Tcp common(labDeviceAddress(0), 8010);
    ASSERT_TRUE(common.connected());
    ASSERT_TRUE(common.send(versionRead));
    // The device must answer normally before its reset, so any later silence comes from the fault.
    EXPECT_FALSE(common.readFrame().isEmpty()) << "it answers before its reset";
    ASSERT_TRUE(common.send(hx("00 21 00 00 00 01 02 FD DD")));
    EXPECT_TRUE(common.waitClosed(2000));
  }
  ASSERT_TRUE(sim.waitForRecord([](const QJsonObject& r) { return isEvent(r, "silent"); }, 3000));
  for (int port : {8010, 8004}) {
    Tcp tcp(labDeviceAddress(0), port);
    // Each connect must succeed, yet no frame comes back within 500 ms.
    ASSERT_TRUE(tcp.connected()) << port << ": connections are accepted, not refused";
    ASSERT_TRUE(tcp.send(port == 8010 ? versionRead : hx("00 31 00 00 00 00 FF CE")));
    EXPECT_TRUE(tcp.readFrame(500).isEmpty()) << port;
  }
  {
    Tcp http(labDeviceAddress(0), 80);
    ASSERT_TRUE(http.send("GET /hex.hex HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(http.readToEnd(500).isEmpty());
  }
  Udp udp;
  ASSERT_TRUE(udp.send(labDeviceAddress(0), hx("00 21 00 00 00 04 00 11 01 15 FE B4")));
  // Discovery over UDP goes unanswered as well.
  EXPECT_FALSE(udp.receive(500));
  bool silent = false;
  // The loop walks the records in the order the simulator returns them; once the silent record has
  // passed, no later record may have the direction "out".
  for (const QJsonObject& r : sim.records()) {
    EXPECT_FALSE(isEvent(r, "flashed") || isEvent(r, "restarted")) << "it never comes back";
    silent = silent || isEvent(r, "silent");
    EXPECT_FALSE(silent && r.value("dir") == "out") << "nothing is sent after it went silent";
  }
  EXPECT_TRUE(sim.violations().isEmpty()) << sim.violations().join('\n').toStdString();
}

}  // namespace sim_exchanges_labtest
