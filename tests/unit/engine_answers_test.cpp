// The answer handlers of both ports, fed the literal answers of the protocol through a
// scripted device on loopback (127.0.0.1 only), cut and joined in awkward places; the
// start checks, socket errors and every time-out.
#include "support/FakeDevice.h"
#include "support/GlobalStateGuard.h"

#include "common/UiHooks.h"
#include "engine/IpPacket.h"

#include <QTcpServer>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine_answers_test {

namespace {

using namespace orvane::test;
using Port = FakeDevice::Port;
using Reply = FakeDevice::Reply;

// Answers the first request on the common port (the version read) with these bytes.
FakeDevice::Script firstCommonAnswer(const QByteArray& bytes, QList<int> cuts = {}) {
  // The lambda captures the bytes and cuts by value because the device stores the script and calls
  // it long after this function has returned.
  return [bytes, cuts](Port port, int index, const QByteArray&) {
    // Only the first request on the common port is answered with these bytes, written in pieces
    // split at the offsets in cuts. Every other request on either port gets a default-constructed
    // Reply.
    if (port == Port::Common && index == 1) return Reply{Reply::Bytes, bytes, cuts};
    return Reply{};
  };
}

// A 100-byte web file used by the tests that need an upload but no firmware image.
const QByteArray kWeb(100, 'w');
// A 1000-byte image with type word 0x00010001 and version word 0x00010005. EngineVersions below
// calls this the 1.5 .bin.
const QByteArray kBin = firmwareFile(1000, 0x00010001, 0x00010005);

// One row of a refusal test: a name for the trace, the frame the device sends, and the message
// expected between the start message and the final failure.
struct FailureCase {
  const char* name;
  QByteArray answer;
  QString message;
};

TEST(EngineCommonAnswers, StoresTheValuesOfAVariablesAnswer) {
  struct Case {
    QByteArray answer;
    qint32 type, firmware, hardware;
  };
  // answerFrame appends two checksum bytes to the 16 bytes given, so indices 16 and 17 of this
  // 18-byte frame are the checksum that the last case zeroes.
  const QByteArray first = answerFrame("00 23 00 00 00 0A 00 00 00 00 05 01 01 02 00 03");
  QByteArray wrongChecksum = first;
  wrongChecksum[16] = 0;
  wrongChecksum[17] = 0;
  // The second row uses the old layout: the whole word is stored as the firmware version and the
  // hardware version stays -1.
  const Case cases[] = {
      {first, 5, 3, 0x10002},
      {answerFrame("00 23 00 00 00 0A 00 00 00 00 05 01 00 00 02 07"), 5, 0x207, -1},
      {wrongChecksum, 5, 3, 0x10002},   // the checksum of an answer is not verified
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.toHex(' ').toStdString());
    // A fresh rig per case, so no connection or stored value carries over from the case before.
    LoopbackRig rig;
    rig.device.script = firstCommonAnswer(c.answer);
    // With only a web file the upgrade runs to success whatever the version answer holds, so the
    // decoded values can be read from engine->network afterwards.
    ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
    ASSERT_TRUE(rig.runToEnd());
    // The transcript is printed on failure to show which step the run stopped at.
    EXPECT_EQ(rig.probe.count(StatusSucceeded), 1) << rig.probe.transcript().join('\n').toStdString();
    EXPECT_EQ(rig.engine->network.deviceFirmwareType, c.type);
    EXPECT_EQ(rig.engine->network.deviceFirmwareVersion, c.firmware);
    EXPECT_EQ(rig.engine->network.deviceHardwareVersion, c.hardware);
  }
}

TEST(EngineCommonAnswers, RefusedAnswersEndTheUpgrade) {
  const QString invalid = "Error. Invalid answer from device !";
  const QString invalidI2c = "Error. Invalid answer from I2C device !";
  // Each frame gets its checksum from answerFrame. An I2C error code gives its text with the code
  // appended. Any frame of no known shape gives one of the two generic texts, depending on whether
  // it came under code 8.
  const FailureCase cases[] = {
      {"unknown variable", answerFrame("00 23 00 00 00 0A 00 00 00 00 05 03 00 00 00 00"), "IP Packet error : Unknown variable"},
      {"no entries", answerFrame("00 23 00 00 00 00"), invalid},
      {"last entry cut short", answerFrame("00 23 00 00 00 07 00 00 00 00 05 01 00"), invalid},
      {"i2c error 3", answerFrame("00 09 00 00 00 01 03"), "I2C message too long (error = 3)."},
      {"i2c error 0", answerFrame("00 09 00 00 00 01 00"), "I2C unknown error (error = 0)."},
      {"i2c error 1", answerFrame("00 09 00 00 00 01 01"), "I2C bus not ready (error = 1)."},
      {"code 9, ten bytes", answerFrame("00 09 00 00 00 02 03 00"), invalid},
      {"i2c version without status", answerFrame("00 08 00 00 00 0A 00 05 00 01 87 00 01 00 02 00"), invalidI2c},
      {"block acknowledgement without a transfer", answerFrame("00 08 00 00 00 06 87 87 87 87 87 87"), invalidI2c},
      {"read-back answer without a transfer",
       answerFrame(("00 08 00 00 00 46 87 87 " + QByteArray(16, 'a').toHex() + " 87 " + QByteArray(16, 'b').toHex() +
              " 87 " + QByteArray(16, 'c').toHex() + " 87 " + QByteArray(16, 'd').toHex() + " 87")
                 .constData()),
       invalidI2c},
      {"i2c answer of no known shape", answerFrame("00 08 00 00 00 03 87 87 87"), invalidI2c},
      {"unknown code", answerFrame("00 44 00 00 00 00"), invalid},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRig rig;
    rig.device.script = firstCommonAnswer(c.answer);
    // A .bin alone, so the version answer decides what happens next; each refusal must stop the
    // run before anything is sent on the file port.
    ASSERT_TRUE(rig.start(&kBin, nullptr, nullptr));
    ASSERT_TRUE(rig.runToEnd());
    // The whole transcript is fixed: the check message, the refusal, then one failure, with no
    // step in between.
    EXPECT_EQ(rig.probe.transcript(), QStringList({"M:Check actual firmware version.", "M:" + c.message, "F"}));
    // Whatever the rule said about the connection, the ended upgrade leaves none open.
    EXPECT_TRUE(waitUntil([&] { return rig.device.openConnections(Port::Common) == 0; }, 2000));
    // An empty file-port log shows the refusal came before any upload began.
    EXPECT_TRUE(rig.device.received(Port::File).isEmpty());
  }
}

// Decoding stops at the entry with id 3, but the type read from the entry before it is still
// stored.
TEST(EngineCommonAnswers, UnknownVariableKeepsTheEntriesBeforeIt) {
  LoopbackRig rig;
  rig.device.script = firstCommonAnswer(answerFrame("00 23 00 00 00 0A 00 00 00 00 05 03 00 00 00 00"));
  ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(rig.engine->network.deviceFirmwareType, 5);
}

TEST(EngineCommonAnswers, StartFlashingAcknowledgementIsIgnored) {
  // 87 87 read in state 2 changes nothing and the upgrade goes on.
  LoopbackRig rig;
  rig.device.script = firstCommonAnswer(answerFrame("00 08 00 00 00 02 87 87"));
  ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
  ASSERT_TRUE(rig.runToEnd());
  // Success shows that a start-flashing acknowledgement received while the version answer is
  // awaited neither fails the run nor counts as the version.
  EXPECT_EQ(rig.probe.count(StatusSucceeded), 1) << rig.probe.transcript().join('\n').toStdString();
}

// Every split must give the same hardware version 0x10002 and a success, so the engine has to keep
// partial reads until a whole frame has arrived.
TEST(EngineCommonAnswers, OutcomeDoesNotDependOnHowTcpCutsTheBytes) {
  const QByteArray answer = answerFrame("00 23 00 00 00 0A 00 00 00 00 05 01 01 02 00 03");
  QList<QList<int>> cutSets;
  // One set per offset from 1 to size-1, each splitting the frame into two writes.
  for (int cut = 1; cut < answer.size(); ++cut) cutSets << QList<int>{cut};
  QList<int> everyByte;
  // Then one set holding every offset, so each byte arrives in a write of its own.
  for (int cut = 1; cut < answer.size(); ++cut) everyByte << cut;
  cutSets << everyByte;
  for (const QList<int>& cuts : cutSets) {
    // The trace shows the single cut offset, or -1 for the every-byte set.
    SCOPED_TRACE(cuts.size() == 1 ? cuts.first() : -1);
    LoopbackRig rig;
    rig.device.script = firstCommonAnswer(answer, cuts);
    ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_EQ(rig.probe.count(StatusSucceeded), 1) << rig.probe.transcript().join('\n').toStdString();
    EXPECT_EQ(rig.engine->network.deviceHardwareVersion, 0x10002);
  }
}

TEST(EngineCommonAnswers, TwoAnswersInOneReadAreHandledOneByOne) {
  LoopbackRig rig;
  // The version answer and a start-flashing acknowledgement in one piece: the first is the
  // answer state 2 waits for, the second goes with the closed connection.
  rig.device.script = firstCommonAnswer(answerFrame("00 23 00 00 00 0A 00 00 00 00 05 01 01 02 00 03") +
                                        answerFrame("00 08 00 00 00 02 87 87"));
  ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(rig.probe.count(StatusSucceeded), 1) << rig.probe.transcript().join('\n').toStdString();
  EXPECT_EQ(rig.engine->network.deviceFirmwareType, 5);
}

// The device closes the common connection instead of answering the version read.
TEST(EngineCommonAnswers, DeviceClosingBeforeItAnswersFailsInsteadOfUsingOldValues) {
  LoopbackRig rig;
  rig.device.script = [](Port port, int index, const QByteArray&) {
    return port == Port::Common && index == 1 ? Reply{Reply::Close, {}, {}} : Reply{};
  };
  ASSERT_TRUE(rig.start(&kBin, nullptr, nullptr));
  ASSERT_TRUE(rig.runToEnd());
  // The run ends with the connection error naming the common port, taken from the device, and
  // never goes on to the file port.
  EXPECT_EQ(rig.probe.transcript(),
            QStringList({"M:Check actual firmware version.",
                         QStringLiteral("M:Error of connection on TCP port %1")
                             .arg(rig.device.commonPort()),
                         "F"}));
  EXPECT_TRUE(rig.device.received(Port::File).isEmpty());
}

TEST(EngineUploadAnswers, StatusTextsAndInvalidAnswers) {
  struct Case {
    const char* name;
    int index;   // answer on the file port that is replaced
    QByteArray answer;
    QStringList tail;   // expected end of the transcript; empty: success
  };
  // index counts requests on the file port. The last row shows BytesWritten is found inside a
  // longer text, while the lower-case row shows the match is case-sensitive.
  const Case cases[] = {
      {"not an upload answer", 2, answerFrame("00 23 00 00 00 00"), {"M:File upload error. Invalid answer from device !", "F"}},
      {"two bytes only", 2, answerFrame("00 33 00 00 00 00").left(2) /* cut before its header ends */, {}},
      {"device text", 3, answerFrame(("00 33 00 00 00 0A " + QByteArray("MemoryFull").toHex()).constData()),
       {"M:File upload error : MemoryFull", "F"}},
      {"empty text", 1, answerFrame("00 33 00 00 00 00"), {"M:File upload error : ", "F"}},
      {"lower case", 2, answerFrame(("00 33 00 00 00 0C " + QByteArray("byteswritten").toHex()).constData()),
       {"M:File upload error : byteswritten", "F"}},
      {"inside a longer text", 2,
       answerFrame(("00 33 00 00 00 10 " + QByteArray("okBytesWrittenok").toHex()).constData()), {"S"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 400 ms answer timeout keeps the waiting case short and gives the 0.4 s in its expected
    // message.
    LoopbackRig rig([](EngineSettings& s) { s.answerTimeoutMs = 400; });
    // Copied out of the row so the script captures plain values by value rather than a reference
    // into the loop.
    const QByteArray answer = c.answer;
    const int index = c.index;
    rig.device.script = [answer, index](Port port, int i, const QByteArray&) {
      return port == Port::File && i == index ? Reply{Reply::Bytes, answer, {}} : Reply{};
    };
    ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
    ASSERT_TRUE(rig.runToEnd());
    const QStringList t = rig.probe.transcript();
    if (c.tail.isEmpty()) {
      // Two bytes are no whole answer: the engine waits for the rest, then gives up.
      EXPECT_EQ(t.mid(t.size() - 2),
                QStringList({QStringLiteral("M:No answer from device on TCP port %1 within 0.4 s.")
                                 .arg(rig.device.filePort()),
                             "F"}));
    } else {
      EXPECT_EQ(t.mid(t.size() - c.tail.size()), c.tail) << t.join('\n').toStdString();
    }
  }
}

TEST(EngineStart, RefusalsInOrder) {
  const QByteArray bi2 = firmwareFile(100, 0x00050001, 0x00010003);
  struct Case {
    const char* name;
    QString ip;
    bool reachable;
    int i2c;
    bool withBi2, withWeb;
    QString message;
    bool pinged;
  };
  // Rows follow the order of the checks: the address text, then the echo, then the I2C address,
  // then the file selection. The second row's invalid I2C address 5 is never reached because the
  // echo fails first.
  const Case cases[] = {
      {"bad text", "192.168.16.300", true, -1, false, true, "IP address 192.168.16.300 not valid.", false},
      {"no echo before i2c check", "127.0.0.1", false, 5, true, false, "No device connected at IP address: 127.0.0.1",
       true},
      {"i2c 7", "127.0.0.1", true, 7, true, false, "I2C address 7 not valid.", true},
      {"i2c 120", "127.0.0.1", true, 120, true, false, "I2C address 120 not valid.", true},
      {"no file", "127.0.0.1", true, -1, false, false, "No bin, nor bi2, nor web file has been selected.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRig rig;
    rig.reachable = c.reachable;
    // Each refusal makes startUpgrade return false at once, before any connection.
    EXPECT_FALSE(rig.engine->startUpgrade(c.ip, c.i2c, nullptr, c.withBi2 ? &bi2 : nullptr, c.withWeb ? &kWeb : nullptr,
                                          true));
    // Exactly two reports: the refusal message, then a failure whose text is "0".
    EXPECT_EQ(rig.probe.reports, (QList<StatusReport>{{StatusMessage, -1, c.message}, {StatusFailed, -1, "0"}}));
    EXPECT_EQ(rig.engine->currentState(), kTerminalState);
    // pinged is non-empty exactly when the echo check ran, so a refused address text leaves it
    // empty.
    EXPECT_EQ(!rig.pinged.isEmpty(), c.pinged);
    EXPECT_EQ(rig.device.connectionsAccepted(Port::Common), 0);
  }
}

TEST(EngineStart, I2cAddressBoundsAndNoBi2) {
  const QByteArray bi2 = firmwareFile(100, 0x00050001, 0x00010003);
  // 8 and 119 are accepted, next to the refused 7 and 120 above.
  for (int address : {8, 119}) {
    LoopbackRig rig;
    EXPECT_TRUE(rig.engine->startUpgrade("127.0.0.1", address, nullptr, &bi2, nullptr, true));
    // The result is not checked; these runs only show that the start is accepted.
    rig.runToEnd();
  }
  LoopbackRig rig;
  // An I2C address of -1 is accepted when no .bi2 is given.
  EXPECT_TRUE(rig.engine->startUpgrade("127.0.0.1", -1, nullptr, nullptr, &kWeb, true));
  EXPECT_EQ(rig.engine->currentState(), 1);   // connecting to the common port
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(rig.probe.count(StatusSucceeded), 1);
}

// Each port is refused in turn. The run must end with the connection error naming that port and
// exactly one failure report.
TEST(EngineConnection, RefusedPortsGiveTheSocketError) {
  for (Port refused : {Port::Common, Port::File}) {
    LoopbackRig rig;
    rig.device.refuse(refused);
    const quint16 port = refused == Port::Common ? rig.settings.commonPort : rig.settings.filePort;
    ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
    ASSERT_TRUE(rig.runToEnd());
    const QStringList t = rig.probe.transcript();
    EXPECT_EQ(t.mid(t.size() - 2), QStringList({QStringLiteral("M:Error of connection on TCP port %1").arg(port), "F"}));
    EXPECT_EQ(rig.probe.count(StatusFailed), 1);
  }
}

// A plain listening socket on a free loopback port, with the given accept queue; the test
// closes it.
struct Listener {
  // The address is value-initialised, so binding to port 0 lets the system pick a free loopback
  // port, which getsockname then reads back into address. listening is false if bind or listen
  // fails, and the tests assert it before use.
  explicit Listener(int backlog) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    listening = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, backlog) == 0;
    socklen_t n = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
  }
  // Also runs when socket failed and fd is -1; close then only returns an error.
  ~Listener() { ::close(fd); }
  // The port in host byte order, as the settings and expected messages need it.
  quint16 port() const { return ntohs(address.sin_port); }
  int fd = -1;
  sockaddr_in address{};
  bool listening = false;
};

// A device that accepts and at once resets, before the engine has seen its connect
// complete: the reset is the connection's outcome, not a connect that never ends.
TEST(EngineConnection, ResetBeforeTheConnectIsSeenIsAConnectionError) {
  // A backlog of 1 lets the engine's connection finish its handshake before the test accepts it.
  const Listener listener(1);
  ASSERT_TRUE(listener.listening);
  const quint16 port = listener.port();
  LoopbackRig rig([port](EngineSettings& s) {
    s.commonPort = port;
    s.answerTimeoutMs = 2000;
  });
  // Starting connects to the common port at once; on loopback the handshake is done when
  // the call returns, and no event has reached the engine yet.
  ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
  // Waits up to a second for the engine's connection to be ready to accept.
  pollfd p{listener.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 1000), 1);
  const int accepted = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  // SO_LINGER on with a zero timeout makes close send a reset instead of an orderly FIN, so the
  // engine sees an error rather than an end of stream.
  const linger abortive{1, 0};
  ::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  ::close(accepted);
  ASSERT_TRUE(rig.runToEnd(5000));
  const QStringList t = rig.probe.transcript();
  // The whole transcript is checked: the reset ends the run before any step message is reported.
  EXPECT_EQ(t, QStringList({QStringLiteral("M:Error of connection on TCP port %1").arg(port), "F"}))
      << t.join('\n').toStdString();
}

TEST(EngineTimeouts, EveryWaitForTheDeviceEnds) {
  struct Case {
    const char* name;
    Port port;
    int index;
    bool bi2;
  };
  // Each row silences one request, chosen by port and its 1-based index. Rows with bi2 set upload
  // a .bi2 and reach the I2C steps over the common port; the others upload the web file over the
  // file port.
  const Case cases[] = {
      {"version answer", Port::Common, 1, false},
      {"upload start", Port::File, 1, false},
      {"upload chunk", Port::File, 3, false},
      {"i2c version", Port::Common, 2, true},
      {"i2c block", Port::Common, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 300 ms timeout gives the 0.3 s in the expected message.
    LoopbackRig rig([](EngineSettings& s) { s.answerTimeoutMs = 300; });
    // A copy of the row for the script to capture by value.
    const Case k = c;
    rig.device.script = [k](Port port, int index, const QByteArray&) {
      return port == k.port && index == k.index ? Reply{Reply::Silent, {}, {}} : Reply{};
    };
    // A 300-byte image and a 1000-byte web file, sized so that the silenced request indices are
    // reached.
    const QByteArray bi2 = firmwareFile(300, 0x00050001, 0x00010003);
    const QByteArray web(1000, 'w');
    ASSERT_TRUE(rig.start(nullptr, c.bi2 ? &bi2 : nullptr, c.bi2 ? nullptr : &web));
    ASSERT_TRUE(rig.runToEnd(5000));
    const quint16 port = c.port == Port::Common ? rig.settings.commonPort : rig.settings.filePort;
    const QStringList t = rig.probe.transcript();
    EXPECT_EQ(t.mid(t.size() - 2),
              QStringList({QStringLiteral("M:No answer from device on TCP port %1 within 0.3 s.").arg(port), "F"}));
    // After the timeout the engine must also close its connection to the silent port; this is
    // polled for up to 2 s.
    EXPECT_TRUE(waitUntil([&] { return rig.device.openConnections(c.port) == 0; }, 2000));
  }
}

TEST(EngineTimeouts, ConnectThatNeverCompletes) {
  // A listener whose accept queue is full drops further connection requests: the
  // connect neither succeeds nor fails.
  const Listener listener(0);
  ASSERT_TRUE(listener.listening);
  // Three non-blocking connects, whose results are not checked, fill the accept queue of the
  // backlog-0 listener before the engine connects.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<const sockaddr*>(&listener.address), sizeof listener.address);
    fillers.push_back(f);
  }
  const quint16 port = listener.port();
  // The answer timeout also bounds the connect, as the expected message shows 0.3 s.
  LoopbackRig rig([port](EngineSettings& s) {
    s.commonPort = port;
    s.answerTimeoutMs = 300;
  });
  ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
  ASSERT_TRUE(rig.runToEnd(5000));
  const QStringList t = rig.probe.transcript();
  EXPECT_TRUE(t == QStringList({QStringLiteral("M:Connection to TCP port %1 timed out after 0.3 s.").arg(port), "F"}))
      << t.join('\n').toStdString();
  // The fillers are closed only after the run, so the queue stays full throughout it.
  for (int f : fillers) ::close(f);
}

// The version checks before and after an upgrade, each with the questions it asked.
struct VersionCase {
  const char* name;
  const char* deviceWord;            // what the device reports first; nullptr: its default 1.0
  const char* versionAfterFlash;     // nullptr: the flashed file's version
  const char* i2cVersionAfterFlash;  // nullptr: the flashed image's version
  quint32 bi2Type;                   // 0: the 1.5 .bin alone; else a 1.3 .bi2 of this type alone
  bool batch;
  bool answerYes;
  QStringList asked;
  QStringList end;   // the end of the transcript
  bool whole;        // `end` is the whole transcript
};

// Parameterised over the VersionCase rows below, each test named by its row's name field.
class EngineVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(EngineVersions, DowngradeQuestionAndVersionAfterFlashing) {
  const VersionCase& c = GetParam();
  GlobalStateGuard globals;
  QStringList asked;
  // Records each question as caption|text and answers with the row's answerYes; asked and c both
  // outlive the run.
  orvane::ui::setQuestionHandler([&](const QString& caption, const QString& text) {
    asked << caption + "|" + text;
    return c.answerYes;
  });
  LoopbackRig rig;
  // Each override is a hex version word the fake device reports in place of its default.
  if (c.deviceWord) rig.device.versionWord = QByteArray::fromHex(c.deviceWord);
  if (c.versionAfterFlash) rig.device.versionAfterFlash = QByteArray::fromHex(c.versionAfterFlash);
  if (c.i2cVersionAfterFlash) rig.device.i2cVersionAfterFlash = QByteArray::fromHex(c.i2cVersionAfterFlash);
  // With bi2Type 0 this image is built but never passed; kBin is uploaded instead.
  const QByteArray bi2 = firmwareFile(100, c.bi2Type, 0x00010003);
  ASSERT_TRUE(rig.start(c.bi2Type ? nullptr : &kBin, c.bi2Type ? &bi2 : nullptr, nullptr, c.batch));
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(asked, c.asked);
  const QStringList t = rig.probe.transcript();
  if (c.whole) {
    EXPECT_EQ(t, c.end);
  } else {
    EXPECT_EQ(t.mid(t.size() - c.end.size()), c.end) << t.join('\n').toStdString();
  }
  // Exactly one success report when the expected end is S, and none otherwise.
  EXPECT_EQ(rig.probe.count(StatusSucceeded), c.end.constLast() == "S" ? 1 : 0);
}

const QString kDowngradeQuestion = "Warning|You are downgrading ! Continue?";
const QStringList kTypeOrVersionError = {"M:Check actual firmware version.", "M:Type or version error.", "F"};

// The downgrade rows have the device report a higher version word than kBin carries. In the
// after-flash rows the mismatch check reports its own failure, then the sequencer adds a second
// message and failure, so two F entries appear.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineVersions,
    ::testing::Values(
        VersionCase{"downgrade_declined", "00010007", nullptr, nullptr, 0, false, false, {kDowngradeQuestion},
                    kTypeOrVersionError, true},
        VersionCase{"downgrade_accepted", "00010007", nullptr, nullptr, 0, false, true, {kDowngradeQuestion}, {"S"},
                    false},
        // Batch mode: no question.
        VersionCase{"downgrade_in_batch", "00010007", nullptr, nullptr, 0, true, false, {}, {"S"}, false},
        VersionCase{"bin_version_after_flash", nullptr, "00010004", nullptr, 0, true, false, {},
                    {"M:Read new firmware version.", "M:Device version not equal to the file version.", "F",
                     "M:Version error after upgrade.", "F"},
                    false},
        VersionCase{"bi2_version_after_flash", nullptr, nullptr, "00010009", 0x00050001, true, false, {},
                    {"M:Read new firmware I2C version.", "M:Device version not equal to the file version.", "F",
                     "M:Version I2C error after upgrade.", "F"},
                    false},
        // Refused I2C file: the check's reason, then the sequencer's.
        VersionCase{"bi2_type_refused", nullptr, nullptr, nullptr, 0x00060001, true, false, {},
                    {"M:Type mismatch. This firmware file is not for this I2C device !",
                     "M:I2C device type or version error.", "F"},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// The fourth common-port request, during the I2C transfer, is answered with I2C error 2; the run
// fails with that error's text and the device records no flash.
TEST(EngineI2cAnswers, GatewayErrorDuringTheTransfer) {
  LoopbackRig rig;
  rig.device.script = [](Port port, int index, const QByteArray&) {
    return port == Port::Common && index == 4 ? Reply{Reply::Bytes, answerFrame("00 09 00 00 00 01 02"), {}} : Reply{};
  };
  const QByteArray bi2 = firmwareFile(300, 0x00050001, 0x00010003);
  ASSERT_TRUE(rig.start(nullptr, &bi2, nullptr));
  ASSERT_TRUE(rig.runToEnd());
  const QStringList t = rig.probe.transcript();
  EXPECT_EQ(t.mid(t.size() - 2), QStringList({"M:I2C bus timeout (error = 2).", "F"}));
  EXPECT_EQ(rig.device.i2cFlashCount(), 0);
}

TEST(EngineLifecycle, NewUpgradeAfterAFailureConnectsAgainAndSucceeds) {
  LoopbackRig rig;
  int run = 0;
  // run is captured by reference, so setting it to 1 changes the script for the second start on
  // the same rig.
  rig.device.script = [&run](Port port, int index, const QByteArray&) {
    if (run == 0 && port == Port::Common && index == 1)
      return Reply{Reply::Bytes, answerFrame("00 23 00 00 00 0A 00 00 00 00 05 03 00 00 00 00"), {}};
    return Reply{};
  };
  ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(rig.probe.count(StatusFailed), 1);
  const int accepted = rig.device.connectionsAccepted(Port::Common);
  run = 1;
  // Clears the reports so that only the second run is counted.
  rig.probe.clear();
  ASSERT_TRUE(rig.start(nullptr, nullptr, &kWeb));
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(rig.probe.count(StatusSucceeded), 1) << rig.probe.transcript().join('\n').toStdString();
  // More accepted connections than after the first run shows that the second start opened a new
  // one.
  EXPECT_GT(rig.device.connectionsAccepted(Port::Common), accepted);
}

TEST(EngineLifecycle, DestroyingARunningEngineReportsNothingMore) {
  auto rig = std::make_unique<LoopbackRig>();
  ASSERT_TRUE(rig->start(&kBin, nullptr, nullptr));
  // Waits until currentState reaches 6, so the engine is destroyed while its run is under way.
  ASSERT_TRUE(waitUntil([&] { return rig->engine->currentState() >= 6; }, 3000));
  const qsizetype before = rig->probe.reports.size();
  rig->engine.reset();
  // A condition that never holds makes this wait the full 100 ms, giving any pending event time to
  // add a report.
  waitUntil([] { return false; }, 100);
  EXPECT_EQ(rig->probe.reports.size(), before);
}

}  // namespace

}  // namespace engine_answers_test
