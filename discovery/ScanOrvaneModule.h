#pragma once

#include "discovery/ORVCOrvaneDevice.h"
#include "engine/IpPacket.h"

#include <QByteArray>
#include <QHostAddress>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace orvane::discovery {
class DiscoveryMachine;
class ReplyScan;
class BroadcastScan;
class AddressScan;
class I2cBusScan;
}  // namespace orvane::discovery

// How long a discovery listens for replies on each interface.
inline constexpr int kDiscoveryReplyWaitMs = 500;

// The most network device records one discovery keeps: a single host replying with
// endless unique MAC addresses must not grow the list (and the listing) without bound.
inline constexpr int kMaxNetworkDevicesPerScan = 10000;

// How a discovery keeps its records.
enum class DeviceKey {
  // One record per MAC text, the first reply of a device wins: the scan dialog's list.
  Mac,
  // One record per answering address, its first record: a fleet's probe, where a device
  // that answers with another device's MAC must not hide that device, and one host
  // answering with many records must not crowd out the others.
  Address,
};

// What a discovery left out or could not finish; nothing it drops goes unsaid.
struct DiscoveryTally {
  quint64 strayDatagrams = 0;  // datagrams from addresses that were not asked (dropped)
  quint64 extraRecords = 0;    // records after an address's first one, by address (dropped)
  bool recordLimitHit = false;  // the list was full (kMaxNetworkDevicesPerScan): later ones missing
  bool timeLimitHit = false;    // replies were still queued when the receive time was up
  bool limitHit() const { return recordLimitHit || timeLimitHit; }
};

// How far a discovery by address has got: called now and then while it asks.
struct DiscoveryProgress {
  size_t asked = 0;     // addresses asked so far (a broadcast asks all of its link at once)
  size_t total = 0;     // addresses to ask
  size_t answered = 0;  // records listed so far
};
using DiscoveryProgressHandler = std::function<void(const DiscoveryProgress&)>;

// Waits of the discovery engine; the defaults are the shipped ones, tests shorten them.
struct DiscoverySettings {
  quint16 discoveryPort = orvane::proto::kDiscoveryPort;   // UDP port of the devices
  int i2cReceiveWindowMs = 200;   // each receive of the I2C bus scan
  // The whole I2C bus scan: this, plus one receive window for each address listed. Each
  // request waits at most one window for its answer (less when the answer comes), so a
  // full bus of 112 fits; a gateway that keeps answering cannot keep the scan going
  // longer.
  int i2cScanDeadlineMs = 5000;
  int pingTimeoutMs = 1000;       // the ICMP echo of testPing
  // The pause between two requests of a discovery by address (scanAddresses): 200 us asks
  // a /16 (65,534 addresses) in about 13 s, some 5,000 small datagrams a second, which no
  // switch, router or device minds. 0: no pause.
  int unicastPaceUs = 200;
  // From this many addresses on one network this host is attached to, a discovery by
  // address asks them by one broadcast on that interface: asked one by one, each silent
  // address would wait on neighbour resolution (a /16 on the link took minutes). Fewer
  // are asked directly, so that reading one device's identity is not a broadcast that
  // every device on the link answers.
  int linkBroadcastFrom = 16;
};

// The shipped settings with the discovery waits of ORVANE_LAB_WAITS put in (engine/LabWaits.h:
// shorter waits for tests and labs; without the variable, the shipped ones).
DiscoverySettings withLabWaits(DiscoverySettings settings);

// The discovery engine: broadcast discovery of the network devices on every local
// IPv4 network, the I2C bus scan through one of them, and the ICMP reachability test.
// Each discovery is a state machine (discovery/DiscoveryMachine.h): the start* calls hand
// it to an event loop (runs/ScanJob drives it with socket notifiers and a timer); the
// scan* calls are its blocking form, which drive the same machine on the calling thread
// until it ends. One discovery at a time per engine: they share the reply assembler.
// It owns every record; callers hold plain pointers until the next scan of that kind.
class ORVCScanOrvaneDevice {
 public:
  // Without settings: the program's own, the shipped ones unless ORVANE_LAB_WAITS names some.
  explicit ORVCScanOrvaneDevice(int replyWaitMs, DiscoverySettings settings = withLabWaits(DiscoverySettings{}));
  ~ORVCScanOrvaneDevice();
  ORVCScanOrvaneDevice(const ORVCScanOrvaneDevice&) = delete;
  ORVCScanOrvaneDevice& operator=(const ORVCScanOrvaneDevice&) = delete;

  // One discovery; true when the request went out on every selected interface. Keyed by
  // MAC it is the scan dialog's; keyed by address, a fleet's discovery of its devices.
  bool scanOrvaneDevice(DeviceKey key = DeviceKey::Mac);
  // A discovery by address (keyed by address): the same request for each address (host
  // byte order) on settings().discoveryPort. Where settings().linkBroadcastFrom or more of
  // them are on one network this host is attached to, they are asked together by one
  // broadcast on that interface; the others are sent directly, one every settings().unicastPaceUs, so that devices behind a router
  // answer too. Replies are taken while sending and for the reply wait after the last
  // request (less once every address asked has answered); only replies from the addresses
  // asked are listed, at most one record for each. A request the system refuses (no
  // route, for example) does not stop the others: one error entry counts them. False
  // when the socket could not be set up or no request went out at all.
  bool scanAddresses(const std::vector<quint32>& addresses);
  // The same discoveries, started and handed over as machines still to be driven (see
  // DiscoveryMachine): the engine must outlive them. startNetworkScan is scanOrvaneDevice's,
  // startAddressScan scanAddresses', startI2cBusScan scanI2CBus'; their succeeded() is
  // what those return. A machine may have finished already when it is handed over.
  std::unique_ptr<orvane::discovery::DiscoveryMachine> startNetworkScan(DeviceKey key = DeviceKey::Mac);
  std::unique_ptr<orvane::discovery::DiscoveryMachine> startAddressScan(const std::vector<quint32>& addresses);
  std::unique_ptr<orvane::discovery::DiscoveryMachine> startI2cBusScan(const QString& ipAddress);
  // Called with each network record as it is listed and each I2C record as it is
  // identified; none by default.
  using RecordHandler = std::function<void(const ORVCOrvaneDevice&)>;
  void setRecordHandler(RecordHandler handler) { recordHandler_ = std::move(handler); }
  // Empties networkDevices and the tally and starts a listing keyed so, of at most
  // `recordLimit` records: what every discovery does first; replies fed to receiveUDP
  // by hand afterwards are listed the same way.
  void beginListing(DeviceKey key, size_t recordLimit = size_t(kMaxNetworkDevicesPerScan));
  // Called now and then during scanAddresses (and once at its end); none by default.
  void setProgressHandler(DiscoveryProgressHandler handler) { progress_ = std::move(handler); }
  // What the last discovery dropped or cut short.
  const DiscoveryTally& tally() const { return tally_; }
  bool sendBroadcast(const QByteArray& request);
  bool sendBroadcast_Add(const QHostAddress& localAddress, const QByteArray& request);

  // Reply assembler: feeds one datagram, dispatches every complete, verified frame.
  // A frame split over datagrams is completed only by the same sender (address and
  // port); a datagram from another sender drops the partial frame and starts afresh.
  void receiveUDP(const quint8* bytes, int count, const QString& sourceText, quint16 sourcePort,
                  int deviceIndex);
  // Forgets a partial frame; every scan calls it when it stops receiving.
  void dropPartialFrame();
  void receiveUDP_IPData(const quint8* payload, int length, const QString& sourceText);

  // I2C bus scan through the network device at ipAddress; always true. Only answers from
  // that address and port count. The list is taken from the first list answer; each
  // listed device is then asked in turn, and the next one as soon as an identification
  // answer came (or its receive window passed). The scan ends by
  // settings().i2cScanDeadlineMs plus one window per listed device.
  bool scanI2CBus(const QString& ipAddress);
  // True when a list answer, an empty one included, reached the assembler since the last
  // I2C bus scan began (like the list itself, which any list answer rebuilds): after that
  // scan, an empty i2cDevices() then means an empty bus rather than no answer at all (not
  // a gateway, service not running, switched off).
  bool i2cScanAnswered() const { return i2cScanAnswered_; }
  // The identification answers that filled a record since the last I2C bus scan began.
  int i2cIdentified() const { return i2cIdentified_; }
  // True when the last I2C bus scan ended at its deadline, before every listed device was asked.
  bool i2cScanCutShort() const { return i2cScanCutShort_; }
  void receiveUDP_I2CList(const quint8* payload, int length, const QString& sourceText);
  void receiveUDP_I2CData(const quint8* payload, int length, const QString& sourceText, int deviceIndex);

  // One ICMP echo with 32 data bytes; true when a reply came back within the time-out.
  bool testPing(const QString& ipAddress);

  const std::vector<std::unique_ptr<ORVCOrvaneDevice>>& networkDevices() const { return networkDevices_; }
  const std::vector<std::unique_ptr<ORVCOrvaneDevice>>& i2cDevices() const { return i2cDevices_; }

  // The local IPv4 addresses a discovery broadcasts from: every interface that is up,
  // can broadcast and is not loopback, in a stable order.
  static std::vector<QHostAddress> broadcastInterfaces();
  // One such address with its interface and network.
  struct LinkNetwork {
    int interfaceIndex = 0;
    quint32 address = 0;  // host byte order
    quint32 netmask = 0;
    bool contains(quint32 a) const { return (a & netmask) == (address & netmask); }
    // A /31 or /32 has nobody else to broadcast to.
    bool hasOtherHosts() const { return netmask != 0 && netmask < 0xFFFFFFFEu; }
  };
  // The addresses of broadcastInterfaces() with their interfaces and networks, same order.
  static std::vector<LinkNetwork> linkNetworks();

  // The waits this engine was built with (testPing reads its echo time-out here).
  const DiscoverySettings& settings() const { return settings_; }

 private:
  friend class orvane::discovery::ReplyScan;
  friend class orvane::discovery::BroadcastScan;
  friend class orvane::discovery::AddressScan;
  friend class orvane::discovery::I2cBusScan;

  // How a discovery by address asks: the links it broadcasts on, the addresses it asks
  // one by one (in the order given).
  struct AddressPlan {
    std::vector<LinkNetwork> links;
    std::vector<quint32> direct;
  };
  AddressPlan planAddresses(const std::vector<quint32>& addresses, const std::vector<quint32>& asked) const;
  // How much of the call chain a broadcast discovery is, for its error entries: one
  // interface (sendBroadcast_Add), every interface (sendBroadcast), or the whole discovery
  // (scanOrvaneDevice).
  enum class BroadcastLevel { OneInterface, EveryInterface, Discovery };
  // The broadcast discovery on `locals`.
  std::unique_ptr<orvane::discovery::DiscoveryMachine> startBroadcast(std::vector<QHostAddress> locals,
                                                                      const QByteArray& request, BroadcastLevel level);
  // Takes the replies queued until none is left or `deadline` passes; with `only` (sorted),
  // datagrams from other senders are dropped (and counted). A partial frame stays for the
  // next call. False when a receive failed (errno tells why); `cutShort` as drainDatagrams.
  bool takeReplies(int fd, std::chrono::steady_clock::time_point deadline, const std::vector<quint32>* only,
                   bool* cutShort = nullptr);
  // Broadcasts the request on the link of `network` only; true when it went out.
  bool sendOnLink(int fd, const QByteArray& request, const LinkNetwork& network);
  void reportProgress(DiscoveryProgress& progress, bool force);
  bool listNetworkDevice(std::unique_ptr<ORVCOrvaneDevice> device);

  int replyWaitMs_;
  DiscoverySettings settings_;
  std::vector<quint8> rxBuffer_ = std::vector<quint8>(66000);
  std::vector<quint8> datagram_;  // one received discovery datagram
  int rxCount_ = 0;
  int rxRemaining_ = 6;
  bool rxInBody_ = false;
  QString rxSourceText_;    // sender of the partial frame in rxBuffer_
  quint16 rxSourcePort_ = 0;
  QSet<QString> listed_;      // the keys (MAC or address texts) of networkDevices_
  DeviceKey key_ = DeviceKey::Mac;
  size_t recordLimit_ = size_t(kMaxNetworkDevicesPerScan);
  bool capLogged_ = false;    // the cap entry of this discovery was written
  DiscoveryTally tally_;
  DiscoveryProgressHandler progress_;
  RecordHandler recordHandler_;
  std::chrono::steady_clock::time_point lastProgress_{};
  bool i2cScanAnswered_ = false;  // a list answer arrived during the last I2C bus scan
  bool i2cListTaken_ = false;     // the scan has its list: later list answers are ignored
  int i2cIdentified_ = 0;
  bool i2cScanCutShort_ = false;
  std::vector<std::unique_ptr<ORVCOrvaneDevice>> networkDevices_;
  std::vector<std::unique_ptr<ORVCOrvaneDevice>> i2cDevices_;
};
