// The discoveries of the engine as state machines (discovery/DiscoveryMachine.h): the
// broadcast discovery on each interface, the discovery by address with its paced requests,
// and the I2C bus scan. The replies go through the engine's assembler and record rules.
#include "discovery/DatagramReceiver.h"
#include "discovery/DiscoveryMachine.h"
#include "discovery/DiscoverySockets.h"
#include "discovery/ScanOrvaneModule.h"

#include "common/Utilsfunctions.h"
#include "engine/IpPacket.h"

#include <algorithm>
#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orvane::discovery {

namespace {

// The most requests of a discovery by address sent in one step: a caller that comes back
// late sends what fell due meanwhile in batches of this size, each followed by a turn of
// its event loop.
constexpr size_t kRequestBatch = 256;
// Each receive of the I2C bus scan takes one datagram of at most this size: any frame, so
// that a list answer is never cut (a full bus lists 112 addresses, a gateway may repeat some).
constexpr int kI2cDatagramSize = 66000;

Clock::time_point after(int ms) { return Clock::now() + std::chrono::milliseconds(std::max(0, ms)); }

}  // namespace

// What the broadcast discovery and the discovery by address share: their replies are taken
// as they arrive until the reply wait ends, then what is still queued is taken for at most
// the reply wait again (a host that keeps sending cannot hold the scan longer).
class ReplyScan : public DiscoveryMachine {
 protected:
  ReplyScan(ORVCScanOrvaneDevice& engine, const char* label) : engine_(engine), label_(label) {}

  // Takes the queued replies for one slice; false when a receive failed (then logged, and
  // the partial frame dropped).
  bool takeSlice() {
    if (engine_.takeReplies(socket(), Clock::now() + kReceiveSlice, only_)) return true;
    receiveFailed();
    return false;
  }
  void beginDrain() {
    draining_ = true;
    drainEnd_ = after(engine_.replyWaitMs_);
  }
  // One step of the final drain; true once it is over.
  bool drainStep() {
    const Clock::time_point now = Clock::now();
    bool cutShort = false;
    if (!engine_.takeReplies(socket(), std::min(drainEnd_, now + kReceiveSlice), only_, &cutShort)) {
      receiveFailed();
      return true;
    }
    if (cutShort && Clock::now() < drainEnd_) {
      setDeadline(Clock::now());  // more is queued: again on the next turn
      return false;
    }
    // Still something queued when the time is up: a host kept sending, and what came
    // after its datagrams (maybe other devices' replies) is lost with the socket.
    if (cutShort) engine_.tally_.timeLimitHit = true;
    engine_.dropPartialFrame();
    return true;
  }
  void stopped() override { engine_.dropPartialFrame(); }

  ORVCScanOrvaneDevice& engine_;
  const std::vector<quint32>* only_ = nullptr;  // sorted; null: every sender counts
  bool draining_ = false;

 private:
  void receiveFailed() {
    logError(__LINE__, label_, QStringLiteral("WSARecv failed. Eror code = ") + QString::number(errno));
    engine_.dropPartialFrame();
  }

  const char* label_;
  Clock::time_point drainEnd_;
};

// The broadcast discovery: on each local address in turn, one socket, one broadcast, the
// replies during the reply wait. A step that fails ends the discovery with false.
class BroadcastScan : public ReplyScan {
 public:
  using Level = ORVCScanOrvaneDevice::BroadcastLevel;

  BroadcastScan(ORVCScanOrvaneDevice& engine, std::vector<QHostAddress> locals, QByteArray request, Level level)
      : ReplyScan(engine, "ORVCScanOrvaneDevice::sendBroadcast_Add"),
        locals_(std::move(locals)),
        request_(std::move(request)),
        level_(level) {}

  void start() {
    if (level_ != Level::OneInterface)
      for (const QHostAddress& local : locals_)
        logGeneral(__LINE__, "ORVCScanOrvaneDevice::sendBroadcast", QStringLiteral("ForwardDest = ") + local.toString());
    nextInterface();
  }

 protected:
  void advance(bool readable) override {
    if (!draining_) {
      if (readable && !takeSlice()) return nextInterface();
      if (Clock::now() < waitEnd_) return;
      beginDrain();
    }
    if (drainStep()) nextInterface();
  }

 private:
  void nextInterface() {
    static const char* const kLabel = "ORVCScanOrvaneDevice::sendBroadcast_Add";
    setSocket(-1);
    if (next_ >= locals_.size()) return finish(true);
    const QHostAddress& local = locals_[next_++];
    if (local.protocol() != QAbstractSocket::IPv4Protocol) {
      logError(__LINE__, kLabel, QStringLiteral("bind returns invalid socket failed"));
      return failed();
    }
    const int fd = openDiscoverySocket(local.toIPv4Address(), true, kLabel);
    if (fd < 0) return failed();
    setSocket(fd);
    logGeneral(__LINE__, kLabel, QStringLiteral("Sending a datagram..."));
    const int code = sendRequest(fd, request_, INADDR_BROADCAST, engine_.settings().discoveryPort);
    if (code != 0) {
      logError(__LINE__, kLabel, QStringLiteral("WSASendTo failed, Error Code = ") + QString::number(code));
      return failed();
    }
    // The devices answer during this wait; their replies are taken as they arrive.
    draining_ = false;
    waitEnd_ = after(engine_.replyWaitMs_);
    setDeadline(waitEnd_);
  }

  void failed() {
    if (level_ != Level::OneInterface)
      logError(__LINE__, "ORVCScanOrvaneDevice::sendBroadcast", QStringLiteral("sendBroadcast_Add failed."));
    if (level_ == Level::Discovery)
      logError(__LINE__, "ORVCScanOrvaneDevice::scanOrvaneDevice", QStringLiteral("sendSocket failed."));
    finish(false);
  }

  std::vector<QHostAddress> locals_;
  QByteArray request_;
  Level level_;
  size_t next_ = 0;
  Clock::time_point waitEnd_;
};

// The discovery by address: link broadcasts first, then one request per address at the
// pace of the settings, a batch of those due on each step; the replies meanwhile and
// during the reply wait after the last request (less once every address answered).
class AddressScan : public ReplyScan {
 public:
  AddressScan(ORVCScanOrvaneDevice& engine, std::vector<quint32> addresses)
      : ReplyScan(engine, "ORVCScanOrvaneDevice::scanAddresses"), addresses_(std::move(addresses)) {
    only_ = &asked_;
  }

  void start() {
    static const char* const kLabel = "ORVCScanOrvaneDevice::scanAddresses";
    asked_ = addresses_;
    std::sort(asked_.begin(), asked_.end());
    asked_.erase(std::unique(asked_.begin(), asked_.end()), asked_.end());
    // Each record needs an address of its own: the list can hold no more than were asked.
    engine_.beginListing(DeviceKey::Address, asked_.size());
    const ORVCScanOrvaneDevice::AddressPlan plan = engine_.planAddresses(addresses_, asked_);
    direct_ = plan.direct;
    logGeneral(__LINE__, kLabel,
               QStringLiteral("Discovery by address: %1 addresses, %2 of them asked by a broadcast on their link, "
                              "the others one every %3 us")
                   .arg(addresses_.size())
                   .arg(addresses_.size() - direct_.size())
                   .arg(std::max(0, engine_.settings().unicastPaceUs)));
    // Allowed to broadcast only for the links it broadcasts on: a broadcast address among
    // the others is refused by the system, as any request that cannot be sent.
    const int fd = openDiscoverySocket(INADDR_ANY, !plan.links.empty(), kLabel);
    if (fd < 0) return finish(false);
    setSocket(fd);
    request_ = orvane::proto::discoveryRequest();
    progress_ = DiscoveryProgress{0, addresses_.size(), 0};
    engine_.lastProgress_ = Clock::now();
    for (const ORVCScanOrvaneDevice::LinkNetwork& link : plan.links)
      if (engine_.sendOnLink(fd, request_, link)) ++sent_;
    progress_.asked = addresses_.size() - direct_.size();
    due_ = Clock::now();
    advance(false);
  }

 protected:
  void advance(bool readable) override {
    if (phase_ != Phase::Draining && readable && !takeSlice() && phase_ == Phase::Waiting) phase_ = Phase::Draining;
    if (phase_ == Phase::Sending) {
      sendDue();
      if (next_ < direct_.size()) return setDeadline(due_);
      logRefused();
      phase_ = Phase::Waiting;
      waitEnd_ = after(engine_.replyWaitMs_);
    }
    if (phase_ == Phase::Waiting) {
      progress_.answered = engine_.networkDevices_.size();
      engine_.reportProgress(progress_, false);
      // Once every address asked has answered, nothing is left to wait for.
      if (engine_.networkDevices_.size() < asked_.size() && Clock::now() < waitEnd_) return setDeadline(waitEnd_);
      phase_ = Phase::Draining;
    }
    if (!draining_) beginDrain();
    if (!drainStep()) return;
    progress_.answered = engine_.networkDevices_.size();
    engine_.reportProgress(progress_, true);
    finish(sent_ > 0 || addresses_.empty());
  }

 private:
  enum class Phase { Sending, Waiting, Draining };

  // Sends the requests that are due by now, at most one batch.
  void sendDue() {
    const auto pace = std::chrono::microseconds(std::max(0, engine_.settings().unicastPaceUs));
    const Clock::time_point now = Clock::now();
    for (size_t batch = 0; next_ < direct_.size() && due_ <= now && batch < kRequestBatch; ++batch) {
      const quint32 address = direct_[next_++];
      const int code = sendRequest(socket(), request_, address, engine_.settings().discoveryPort);
      if (code == 0) {
        ++sent_;
      } else if (refused_++ == 0) {
        firstCode_ = code;
        firstRefused_ = address;
      }
      due_ += pace;
      ++progress_.asked;
      progress_.answered = engine_.networkDevices_.size();
      engine_.reportProgress(progress_, false);
    }
  }

  void logRefused() const {
    if (refused_ == 0) return;
    char text[INET_ADDRSTRLEN] = {};
    const in_addr first{htonl(firstRefused_)};
    inet_ntop(AF_INET, &first, text, sizeof text);
    logError(__LINE__, "ORVCScanOrvaneDevice::scanAddresses",
             QStringLiteral("Discovery by address: %1 of %2 requests could not be sent (the first to %3, Error Code = %4)")
                 .arg(refused_)
                 .arg(direct_.size())
                 .arg(QString::fromLatin1(text))
                 .arg(firstCode_));
  }

  std::vector<quint32> addresses_, asked_, direct_;
  QByteArray request_;
  DiscoveryProgress progress_;
  Phase phase_ = Phase::Sending;
  size_t next_ = 0, sent_ = 0, refused_ = 0;
  int firstCode_ = 0;
  quint32 firstRefused_ = 0;
  Clock::time_point due_, waitEnd_;
};

// The I2C bus scan through one gateway: a UDP socket connected to it (the system hands
// over only its datagrams), the list request, then each listed device's identification
// request in turn, the next one as soon as an answer came or its receive window passed,
// all within the scan's deadline (one window more for each listed device). Problems are
// written as error entries; the scan then ends with what it has.
class I2cBusScan : public DiscoveryMachine {
 public:
  I2cBusScan(ORVCScanOrvaneDevice& engine, QString ipAddress)
      : engine_(engine),
        ipAddress_(std::move(ipAddress)),
        window_(std::max(0, engine.settings().i2cReceiveWindowMs)),
        scanEnd_(after(engine.settings().i2cScanDeadlineMs)),
        datagram_(kI2cDatagramSize) {}

  void start() {
    engine_.i2cDevices_.clear();
    engine_.i2cScanAnswered_ = false;
    engine_.i2cListTaken_ = false;
    engine_.i2cIdentified_ = 0;
    engine_.i2cScanCutShort_ = false;
    if (!open()) return stopWith(false);
    if (!send(orvane::proto::i2cScanRequest())) return end();
    awaitAnswer();
  }

 protected:
  void advance(bool readable) override {
    if (phase_ == Phase::Discard) {
      if (!discardQueued()) return setDeadline(Clock::now());
      const size_t j = index_;
      if (!send(orvane::proto::i2cIdentificationRequest(engine_.i2cDevices_[j]->i2cAddress))) return end();
      before_ = engine_.i2cIdentified_;
      phase_ = Phase::Identify;
      return awaitAnswer();
    }
    bool over = answered();
    // A socket error (such as the port-unreachable report of a host without the discovery
    // port) ends the phase the same way: nothing more will come for this request.
    if (!over && readable) over = takeAnswers();
    if (over || Clock::now() >= phaseEnd_) nextPhase();
  }
  void stopped() override { stopWith(false); }

 private:
  enum class Phase { List, Discard, Identify };

  bool open();
  bool send(const QByteArray& request);
  bool fail(const QString& text) {
    logError(__LINE__, "ORVCScanOrvaneDevice::scanI2CBus", text);
    return false;
  }
  bool sendFailed(int code) {
    return fail(QStringLiteral("I2C scan: sending to ") + ipAddress_ + QStringLiteral(" failed, Error Code = ") +
                QString::number(code));
  }
  bool expired() const { return Clock::now() >= scanEnd_; }
  bool answered() const {
    return phase_ == Phase::List ? engine_.i2cScanAnswered_ : engine_.i2cIdentified_ != before_;
  }
  // Waits one receive window for the answer to the request just sent (not past the deadline).
  void awaitAnswer() {
    phaseEnd_ = std::min(Clock::now() + window_, scanEnd_);
    setDeadline(phaseEnd_);
    if (answered() || Clock::now() >= phaseEnd_) nextPhase();
  }
  bool takeAnswers();
  bool discardQueued();
  void nextPhase();
  void end();
  // Back to idle; `cutShort` tells whether the deadline ended the scan.
  void stopWith(bool cutShort) {
    engine_.i2cScanCutShort_ = cutShort;
    engine_.i2cListTaken_ = false;
    engine_.dropPartialFrame();
    if (!cancelled()) finish(true);
  }

  ORVCScanOrvaneDevice& engine_;
  QString ipAddress_;
  std::chrono::milliseconds window_;
  Clock::time_point scanEnd_, phaseEnd_;
  std::vector<quint8> datagram_;
  Phase phase_ = Phase::List;
  size_t index_ = 0;
  int before_ = 0;
};

bool I2cBusScan::open() {
  setSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  if (socket() < 0) return fail(QStringLiteral("I2C scan: no UDP socket, Error Code = ") + QString::number(errno));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(socket(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return fail(QStringLiteral("I2C scan: bind failed, Error Code = ") + QString::number(errno));
  const std::optional<quint32> address = parseIpv4Text(ipAddress_);
  if (!address) return fail(QStringLiteral("I2C scan: invalid address ") + ipAddress_);
  sockaddr_in gateway{};
  gateway.sin_family = AF_INET;
  gateway.sin_port = htons(engine_.settings().discoveryPort);
  gateway.sin_addr.s_addr = htonl(*address);
  // Connecting finds the route: where there is none, sending would fail the same way.
  if (::connect(socket(), reinterpret_cast<const sockaddr*>(&gateway), sizeof gateway) != 0) return sendFailed(errno);
  return true;
}

bool I2cBusScan::send(const QByteArray& request) {
  ssize_t sent;
  do {
    sent = ::send(socket(), request.constData(), size_t(request.size()), 0);
  } while (sent < 0 && errno == EINTR);
  return sent == ssize_t(request.size()) || sendFailed(sent < 0 ? errno : EMSGSIZE);
}

// Takes datagrams for the awaited answer for one slice; true when the phase is over: the
// answer came or a receive failed.
bool I2cBusScan::takeAnswers() {
  const Clock::time_point sliceEnd = Clock::now() + kReceiveSlice;
  const int deviceIndex = phase_ == Phase::List ? -1 : int(index_);
  while (!answered()) {
    int length = 0;
    sockaddr_in from{};
    const ReceiveResult got = receiveDatagram(socket(), datagram_, length, from);
    if (got == ReceiveResult::Failed) return true;
    if (got == ReceiveResult::Nothing) return false;
    // An empty datagram (no frame bytes) or a cut one (its frame would wait for bytes
    // that the next answer would then supply) is passed over.
    if (got == ReceiveResult::Datagram && length > 0)
      engine_.receiveUDP(datagram_.data(), length, sourceText(from), ntohs(from.sin_port), deviceIndex);
    if (Clock::now() >= sliceEnd) return answered();
  }
  return true;
}

// Drops what came in after the last request's answer (a repeat, a late answer), so that
// the next request's answer is the next one to arrive; true once the queue is empty (or
// the deadline passed), false when the slice ended first.
bool I2cBusScan::discardQueued() {
  const Clock::time_point sliceEnd = Clock::now() + kReceiveSlice;
  int length = 0;
  sockaddr_in from{};
  while (receiveDatagram(socket(), datagram_, length, from) != ReceiveResult::Nothing && !expired())
    if (Clock::now() >= sliceEnd) return false;
  engine_.dropPartialFrame();
  return true;
}

void I2cBusScan::nextPhase() {
  if (phase_ == Phase::List) {
    // The first list answer is the list: a repeat must not empty the records being filled.
    engine_.i2cListTaken_ = true;
    scanEnd_ += window_ * qint64(engine_.i2cDevices_.size());
    index_ = 0;
  } else {
    ++index_;
  }
  if (index_ >= engine_.i2cDevices_.size() || expired()) return end();
  phase_ = Phase::Discard;
  advance(false);
}

void I2cBusScan::end() {
  const bool cutShort = expired();
  if (cutShort)
    logGeneral(__LINE__, "ORVCScanOrvaneDevice::scanI2CBus",
               QStringLiteral("I2C scan: stopped at its deadline, %1 of %2 I2C devices identified")
                   .arg(engine_.i2cIdentified_)
                   .arg(engine_.i2cDevices_.size()));
  stopWith(cutShort);
}

}  // namespace orvane::discovery

using orvane::discovery::DiscoveryMachine;

std::unique_ptr<DiscoveryMachine> ORVCScanOrvaneDevice::startBroadcast(std::vector<QHostAddress> locals,
                                                                       const QByteArray& request, BroadcastLevel level) {
  auto machine = std::make_unique<orvane::discovery::BroadcastScan>(*this, std::move(locals), request, level);
  machine->start();
  return machine;
}

std::unique_ptr<DiscoveryMachine> ORVCScanOrvaneDevice::startNetworkScan(DeviceKey key) {
  beginListing(key);
  return startBroadcast(broadcastInterfaces(), orvane::proto::discoveryRequest(), BroadcastLevel::Discovery);
}

std::unique_ptr<DiscoveryMachine> ORVCScanOrvaneDevice::startAddressScan(const std::vector<quint32>& addresses) {
  auto machine = std::make_unique<orvane::discovery::AddressScan>(*this, addresses);
  machine->start();
  return machine;
}

std::unique_ptr<DiscoveryMachine> ORVCScanOrvaneDevice::startI2cBusScan(const QString& ipAddress) {
  auto machine = std::make_unique<orvane::discovery::I2cBusScan>(*this, ipAddress);
  machine->start();
  return machine;
}
