// The event-driven discovery (ScanJob) on loopback only (127.0.0.x; nothing leaves the
// machine): a running scan of each kind ends within 100 ms of its cancel, and a discovery
// by address driven by the event loop lists exactly what its blocking form lists for the
// same replies.
#include "common/Globalfunctions.h"
#include "discovery/ScanOrvaneModule.h"
#include "engine/IpPacket.h"
#include "runs/ScanJob.h"
#include "support/GlobalStateGuard.h"
#include "support/LoopbackSocket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace discovery_event_test {

namespace {

// Builds 127.0.0.<last> in host byte order, so loopback(2) is 0x7F000002; callers pass it through
// htonl, and a `last` above 255 would spill into the next byte.
constexpr quint32 loopback(int last) { return 0x7F000000u | quint32(last); }

// One QCoreApplication for the whole test binary, made on the first call and never deleted; argc
// and argv are static because QCoreApplication keeps referring to them while it lives.
// QSignalSpy::wait and QTimer need this event loop.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "discovery_event_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// The VariablesAnswer of a device: type 1.<n>, version word 0201030A, MAC ..-<n>, a name.
QByteArray answerOf(int n) {
  // Each field is a tag byte followed by its value. The name is padded with NULs or cut to exactly
  // 16 bytes; for n = 3 that is "Device 3" plus 8 NULs.
  QByteArray p;
  p += char(orvane::proto::VarFirmwareType);
  p += QByteArray::fromHex("000100") + char(n);
  p += char(orvane::proto::VarVersionWord);
  p += QByteArray::fromHex("0201030A");
  p += char(orvane::proto::VarMacAddress);
  p += QByteArray::fromHex("001A2B3C4D") + char(n);
  p += char(orvane::proto::VarDeviceName);
  p += QByteArray("Device ").append(QByteArray::number(n)).leftJustified(16, '\0', true);
  return orvane::proto::buildPacket(orvane::proto::VariablesAnswer, 0, p);
}

// Devices on 127.0.0.<last>, one port for all; each answers every request it gets (the
// answer cut in two datagrams for odd addresses, to pass through the assembler's joining);
// `silent` ones only listen.
class LoopbackDevices {
 public:
  // Every socket is opened before the thread starts, because run() reads devices_ without a lock
  // and relies on it no longer changing.
  LoopbackDevices(const std::vector<int>& answering, const std::vector<int>& silent) {
    // The first open binds port 0, so the kernel picks a free port. Each later open binds that
    // same port on its own 127.0.0.x address, so all devices share one port.
    for (int last : answering) open(last, true);
    for (int last : silent) open(last, false);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set before the join; the 20 ms poll timeout in run() bounds how long the join waits.
  // Sockets close only once the thread has ended.
  ~LoopbackDevices() {
    stop_ = true;
    thread_.join();
    for (const Device& d : devices_) ::close(d.fd);
  }
  // Ready needs at least one bound device (a nonzero port) and no failed open.
  bool ready() const { return port_ != 0 && !failed_; }
  quint16 port() const { return port_; }

 private:
  struct Device {
    int fd, last;
    bool answers;
  };
  void open(int last, bool answers) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(loopback(last));
    socklen_t len = sizeof a;
    // getsockname reads back the port the kernel chose when port_ was still 0.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      failed_ = true;
      if (fd >= 0) ::close(fd);
      return;
    }
    port_ = ntohs(a.sin_port);
    devices_.push_back({fd, last, answers});
  }
  // polls[i] matches devices_[i] because both are built in the same order.
  void run() {
    std::vector<pollfd> polls;
    for (const Device& d : devices_) polls.push_back({d.fd, POLLIN, 0});
    char buf[2000];
    while (!stop_) {
      // A timeout or error just loops again, so stop_ is checked at least every 20 ms.
      if (::poll(polls.data(), nfds_t(polls.size()), 20) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if (!(polls[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // The request's contents are not looked at: any datagram is answered. Silent devices still
        // read, which keeps their queues empty.
        if (::recvfrom(devices_[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) continue;
        if (!devices_[i].answers) continue;
        const QByteArray answer = answerOf(devices_[i].last);
        // For an odd address the answer is cut at half its size; for an even one the cut is the
        // whole size, so the second part is empty and is not sent.
        const qsizetype cut = devices_[i].last % 2 ? answer.size() / 2 : answer.size();
        for (const QByteArray& part : {answer.left(cut), answer.mid(cut)})
          if (!part.isEmpty())
            ::sendto(devices_[i].fd, part.constData(), size_t(part.size()), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  std::vector<Device> devices_;
  quint16 port_ = 0;
  bool failed_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One line per device with its shown fields joined by spaces, sorted so that the order in which
// replies arrived does not affect comparisons.
QStringList listed(const ORVCScanOrvaneDevice& engine) {
  QStringList out;
  for (const auto& d : engine.networkDevices())
    out << QStringList{d->ipAddressText, d->macAddressText, d->typeText, d->fwVersionText, d->hwVersionText,
                       d->deviceName}
               .join(QLatin1Char(' '));
  out.sort();
  return out;
}

class DiscoveryEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    application();
    ASSERT_TRUE(logs_.isValid());
    configureErrorLog(LogToFile, logs_.path(), QStringLiteral("Orvane - Firmware upgrader"));
  }
  // Switching the error log off again keeps later tests from writing into the temporary directory,
  // which logs_ removes.
  void TearDown() override { configureErrorLog(0, QString(), QStringLiteral("Orvane - Firmware upgrader")); }

  orvane::test::GlobalStateGuard globals_;
  QTemporaryDir logs_;
};

TEST_F(DiscoveryEvents, EachKindOfScanEndsWithin100MsOfItsCancel) {
  // Silent devices and long waits: uncancelled, each scan would run for many seconds.
  LoopbackDevices devices({}, {2, 3});
  ASSERT_TRUE(devices.ready());
  // With silent devices and these waits, no scan ends by itself within the test: a 10 s I2C
  // window, and 2000 requests paced 5 ms apart, which is about 10 s of sending.
  DiscoverySettings settings;
  settings.discoveryPort = devices.port();
  settings.i2cReceiveWindowMs = 10000;
  settings.i2cScanDeadlineMs = 20000;
  settings.unicastPaceUs = 5000;
  std::vector<quint32> many;
  for (int i = 0; i < 2000; ++i) many.push_back(loopback(2 + i % 2));
  struct Case {
    const char* name;
    std::function<void(ScanJob&, ORVCScanOrvaneDevice&)> start;
  };
  // The first case has sent its single request and is waiting; the second is still pacing out its
  // requests when cancelled; the third waits on a silent I2C gateway.
  const Case cases[] = {
      {"by address, waiting for replies", [](ScanJob& j, ORVCScanOrvaneDevice& e) { j.startAddressScan(e, {loopback(2)}); }},
      {"by address, still sending", [&many](ScanJob& j, ORVCScanOrvaneDevice& e) { j.startAddressScan(e, many); }},
      {"I2C bus", [](ScanJob& j, ORVCScanOrvaneDevice& e) { j.startI2cBusScan(e, QStringLiteral("127.0.0.2")); }},
  };
  for (const Case& c : cases) {
    // A fresh engine and job for each case, so nothing from one cancel carries over to the next.
    ORVCScanOrvaneDevice engine(10000, settings);
    ScanJob job;
    QSignalSpy finished(&job, &ScanJob::finished);
    c.start(job, engine);
    // The event loop runs the scan for a while (the job tells nothing meanwhile) ...
    EXPECT_FALSE(finished.wait(300)) << c.name;
    ASSERT_TRUE(job.running()) << c.name;
    // ... then a cancel from the event loop, as a button's click comes.
    QElapsedTimer sinceCancel;
    // A zero-delay timer runs the cancel from the event loop. The clock starts inside it, so only
    // the time from the cancel to finished is measured.
    QTimer::singleShot(0, &job, [&] {
      sinceCancel.start();
      job.cancel();
    });
    ASSERT_TRUE(finished.wait(1000)) << c.name;
    EXPECT_LT(sinceCancel.elapsed(), 100) << c.name;
    ASSERT_EQ(finished.count(), 1) << c.name;
    // finished carries (succeeded, cancelled) as its first two arguments.
    EXPECT_EQ(finished.at(0).at(0).toBool(), false) << c.name;  // not succeeded
    EXPECT_EQ(finished.at(0).at(1).toBool(), true) << c.name;   // cancelled
    EXPECT_FALSE(job.running()) << c.name;
    // Nothing more comes from a cancelled scan.
    EXPECT_FALSE(finished.wait(200)) << c.name;
  }
}

TEST_F(DiscoveryEvents, EventDrivenScanListsWhatTheBlockingFormListsForTheSameReplies) {
  // Five devices answer; 3, 5 and 7 answer in two datagrams each. Device 6 listens without
  // answering, and nothing is bound on 127.0.0.8.
  LoopbackDevices devices({2, 3, 4, 5, 7}, {6});
  ASSERT_TRUE(devices.ready());
  DiscoverySettings settings;
  settings.discoveryPort = devices.port();
  const std::vector<quint32> asked{loopback(2), loopback(3), loopback(4), loopback(5), loopback(6), loopback(7),
                                   loopback(8)};

  // The blocking scan runs first against the same devices and settings, giving the reference list.
  ORVCScanOrvaneDevice blocking(300, settings);
  ASSERT_TRUE(blocking.scanAddresses(asked));

  ORVCScanOrvaneDevice driven(300, settings);
  ScanJob job;
  QSignalSpy finished(&job, &ScanJob::finished);
  QStringList found;
  QObject::connect(&job, &ScanJob::deviceFound,
                   [&found](const ORVCOrvaneDevice& d) { found << d.ipAddressText + QLatin1Char(' ') + d.deviceName; });
  std::vector<DiscoveryProgress> progress;
  QObject::connect(&job, &ScanJob::progress, [&progress](const DiscoveryProgress& p) { progress.push_back(p); });
  job.startAddressScan(driven, asked);
  ASSERT_TRUE(finished.wait(5000));
  EXPECT_TRUE(finished.at(0).at(0).toBool());

  EXPECT_EQ(listed(driven), listed(blocking));
  // Five entries: the answering devices, without the silent 6 or the unbound 8.
  EXPECT_EQ(listed(driven).size(), 5);
  found.sort();
  EXPECT_EQ(found, (QStringList{"127.0.0.2 Device 2", "127.0.0.3 Device 3", "127.0.0.4 Device 4",
                                "127.0.0.5 Device 5", "127.0.0.7 Device 7"}));
  EXPECT_EQ(driven.tally().strayDatagrams, blocking.tally().strayDatagrams);
  EXPECT_EQ(driven.tally().extraRecords, blocking.tally().extraRecords);
  EXPECT_EQ(driven.tally().limitHit(), blocking.tally().limitHit());
  ASSERT_FALSE(progress.empty());
  // The last progress report counts all 7 addresses asked and the 5 that answered.
  EXPECT_EQ(progress.back().asked, asked.size());
  EXPECT_EQ(progress.back().answered, 5u);
}

// The blocking form of a job (no event loop: a script's listing) gives the same too.
TEST_F(DiscoveryEvents, RunToEndListsWithoutTheEventLoop) {
  LoopbackDevices devices({2, 3}, {});
  ASSERT_TRUE(devices.ready());
  DiscoverySettings settings;
  settings.discoveryPort = devices.port();
  ORVCScanOrvaneDevice engine(300, settings);
  ScanJob job;
  QSignalSpy finished(&job, &ScanJob::finished);
  // runToEnd drives the started job without the event loop; the spy checks that finished is still
  // emitted exactly once.
  job.startAddressScan(engine, {loopback(2), loopback(3)});
  EXPECT_TRUE(job.runToEnd());
  EXPECT_EQ(finished.count(), 1);
  EXPECT_EQ(listed(engine).size(), 2);
  EXPECT_FALSE(job.running());
}

}  // namespace

}  // namespace discovery_event_test
