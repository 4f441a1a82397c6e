#include "discovery/ScanOrvaneModule.h"

#include "common/Globalfunctions.h"
#include "discovery/DatagramReceiver.h"
#include "discovery/DiscoveryMachine.h"
#include "discovery/DiscoverySockets.h"
#include "engine/IpPacket.h"
#include "engine/LabWaits.h"

#include <QNetworkInterface>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using orvane::discovery::logError;
using orvane::discovery::logGeneral;

namespace {

const QString kSource = QStringLiteral("ScanOrvaneModule");

// Each discovery receive takes one datagram of at most this size: enough for any frame.
constexpr int kDiscoveryDatagramSize = 66000;

// Value length of each variable id of a VariablesAnswer; -1 for an id we do not know.
int variableValueLength(quint8 id) {
  switch (id) {
    case orvane::proto::VarFirmwareType: return 4;
    case orvane::proto::VarVersionWord: return 4;
    case orvane::proto::VarMacAddress: return 6;
    case orvane::proto::VarDeviceName: return 16;
    default: return -1;
  }
}

// Drives a machine just started to its end: the blocking form of its discovery.
bool driveToEnd(const std::unique_ptr<orvane::discovery::DiscoveryMachine>& machine) {
  orvane::discovery::runToEnd(*machine);
  return machine->succeeded();
}

}  // namespace

DiscoverySettings withLabWaits(DiscoverySettings settings) {
  const orvane::engine::LabWaits& w = orvane::engine::labWaits();
  settings.pingTimeoutMs = w.pingTimeoutMs.value_or(settings.pingTimeoutMs);
  settings.i2cReceiveWindowMs = w.i2cReceiveWindowMs.value_or(settings.i2cReceiveWindowMs);
  settings.i2cScanDeadlineMs = w.i2cScanDeadlineMs.value_or(settings.i2cScanDeadlineMs);
  return settings;
}

ORVCScanOrvaneDevice::ORVCScanOrvaneDevice(int replyWaitMs, DiscoverySettings settings)
    : replyWaitMs_(replyWaitMs), settings_(settings), datagram_(kDiscoveryDatagramSize) {
  // POSIX sockets need no library start-up; the lists start empty and the assembler
  // waits for the six header bytes of a frame.
}

ORVCScanOrvaneDevice::~ORVCScanOrvaneDevice() {
  networkDevices_.clear();
  i2cDevices_.clear();
}

void ORVCScanOrvaneDevice::beginListing(DeviceKey key, size_t recordLimit) {
  networkDevices_.clear();
  listed_.clear();
  key_ = key;
  recordLimit_ = recordLimit;
  capLogged_ = false;
  tally_ = DiscoveryTally{};
}

// Appends a completed record unless its key (MAC or address text) is listed already (the
// first record wins) or the list is full. False when the rest of the reply is to be
// skipped: the list is full, or (keyed by MAC) the device was listed already. Keyed by
// address the walk goes on, so that every further record of the address is counted.
bool ORVCScanOrvaneDevice::listNetworkDevice(std::unique_ptr<ORVCOrvaneDevice> device) {
  const QString& key = key_ == DeviceKey::Mac ? device->macAddressText : device->ipAddressText;
  if (listed_.contains(key)) {
    if (key_ == DeviceKey::Mac) return false;
    ++tally_.extraRecords;
    return true;
  }
  if (networkDevices_.size() >= recordLimit_) {
    if (!capLogged_)
      logError(__LINE__, "ORVCScanOrvaneDevice::receiveUDP_IPData",
               QStringLiteral("More than %1 devices answered the discovery; the further replies are ignored.")
                   .arg(recordLimit_));
    capLogged_ = true;
    tally_.recordLimitHit = true;
    return false;
  }
  listed_.insert(key);
  networkDevices_.push_back(std::move(device));
  if (recordHandler_) recordHandler_(*networkDevices_.back());
  return true;
}

bool ORVCScanOrvaneDevice::scanOrvaneDevice(DeviceKey key) { return driveToEnd(startNetworkScan(key)); }

// Every IPv4 address of an interface that is up, can broadcast and is not loopback, with
// its network, in a stable order: by interface, then by address.
std::vector<ORVCScanOrvaneDevice::LinkNetwork> ORVCScanOrvaneDevice::linkNetworks() {
  std::vector<LinkNetwork> networks;
  const auto interfaces = QNetworkInterface::allInterfaces();
  for (const QNetworkInterface& iface : interfaces) {
    const auto flags = iface.flags();
    if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
        !flags.testFlag(QNetworkInterface::CanBroadcast) || flags.testFlag(QNetworkInterface::IsLoopBack))
      continue;
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.protocol() != QAbstractSocket::IPv4Protocol || ip.isLoopback()) continue;
      networks.push_back({iface.index(), ip.toIPv4Address(), entry.netmask().toIPv4Address()});
    }
  }
  std::sort(networks.begin(), networks.end(), [](const LinkNetwork& a, const LinkNetwork& b) {
    return a.interfaceIndex != b.interfaceIndex ? a.interfaceIndex < b.interfaceIndex : a.address < b.address;
  });
  return networks;
}

std::vector<QHostAddress> ORVCScanOrvaneDevice::broadcastInterfaces() {
  std::vector<QHostAddress> result;
  for (const LinkNetwork& n : linkNetworks()) result.emplace_back(n.address);
  return result;
}

bool ORVCScanOrvaneDevice::sendBroadcast(const QByteArray& request) {
  return driveToEnd(startBroadcast(broadcastInterfaces(), request, BroadcastLevel::EveryInterface));
}

bool ORVCScanOrvaneDevice::sendBroadcast_Add(const QHostAddress& localAddress, const QByteArray& request) {
  return driveToEnd(startBroadcast({localAddress}, request, BroadcastLevel::OneInterface));
}

bool ORVCScanOrvaneDevice::scanAddresses(const std::vector<quint32>& addresses) {
  return driveToEnd(startAddressScan(addresses));
}

// Where settings_.linkBroadcastFrom or more of the addresses asked are on a network this
// host is attached to, they are asked by one broadcast there; the others one by one.
ORVCScanOrvaneDevice::AddressPlan ORVCScanOrvaneDevice::planAddresses(const std::vector<quint32>& addresses,
                                                                      const std::vector<quint32>& asked) const {
  const std::vector<LinkNetwork> networks = linkNetworks();
  const auto networkOf = [&networks](quint32 address) {
    return size_t(std::find_if(networks.begin(), networks.end(),
                               [address](const LinkNetwork& n) { return n.contains(address); }) -
                  networks.begin());
  };
  std::vector<size_t> onNetwork(networks.size() + 1, 0);  // the last: on none of them
  for (quint32 address : asked) ++onNetwork[networkOf(address)];
  std::vector<bool> broadcastOn(networks.size(), false);
  AddressPlan plan;
  for (size_t i = 0; i < networks.size(); ++i) {
    broadcastOn[i] = networks[i].hasOtherHosts() && onNetwork[i] >= size_t(std::max(1, settings_.linkBroadcastFrom));
    if (broadcastOn[i]) plan.links.push_back(networks[i]);
  }
  for (quint32 address : addresses) {
    const size_t on = networkOf(address);
    if (on == networks.size() || !broadcastOn[on]) plan.direct.push_back(address);
  }
  return plan;
}

void ORVCScanOrvaneDevice::reportProgress(DiscoveryProgress& progress, bool force) {
  if (!progress_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastProgress_ < std::chrono::milliseconds(200)) return;
  lastProgress_ = now;
  progress_(progress);
}

bool ORVCScanOrvaneDevice::sendOnLink(int fd, const QByteArray& request, const LinkNetwork& network) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(settings_.discoveryPort);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  iovec data{const_cast<char*>(request.constData()), size_t(request.size())};
  // The interface and source address go with the datagram: a broadcast leaves by the
  // interface named, not by whichever the routing table would pick.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = network.interfaceIndex;
  info.ipi_spec_dst.s_addr = htonl(network.address);
  std::memcpy(CMSG_DATA(header), &info, sizeof info);
  ssize_t result;
  do {
    result = ::sendmsg(fd, &message, 0);
  } while (result < 0 && errno == EINTR);
  if (result == ssize_t(request.size())) return true;
  const in_addr local{htonl(network.address)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &local, text, sizeof text);
  logError(__LINE__, "ORVCScanOrvaneDevice::scanAddresses",
           QStringLiteral("Discovery by address: the broadcast from %1 could not be sent, Error Code = %2")
               .arg(QString::fromLatin1(text))
               .arg(result < 0 ? errno : EMSGSIZE));
  return false;
}

bool ORVCScanOrvaneDevice::takeReplies(int fd, std::chrono::steady_clock::time_point deadline,
                                       const std::vector<quint32>* only, bool* cutShort) {
  return orvane::discovery::drainDatagrams(
      fd, datagram_, deadline, [this, only](const quint8* bytes, int length, const sockaddr_in& from) {
        if (only && !std::binary_search(only->begin(), only->end(), quint32(ntohl(from.sin_addr.s_addr)))) {
          ++tally_.strayDatagrams;
          return;
        }
        receiveUDP(bytes, length, orvane::discovery::sourceText(from), ntohs(from.sin_port), -1);
      },
      cutShort);
}

void ORVCScanOrvaneDevice::dropPartialFrame() {
  rxCount_ = 0;
  rxRemaining_ = 6;
  rxInBody_ = false;
}

void ORVCScanOrvaneDevice::receiveUDP(const quint8* bytes, int count, const QString& sourceText,
                                      quint16 sourcePort, int deviceIndex) {
  if (bytes == nullptr || count <= 0) return;
  // Only the sender of a partial frame may complete it: anybody else's datagram would
  // otherwise hide the next real reply, or finish a forged frame with a real one's bytes.
  if (rxCount_ > 0 && (sourcePort != rxSourcePort_ || sourceText != rxSourceText_)) dropPartialFrame();
  rxSourceText_ = sourceText;
  rxSourcePort_ = sourcePort;
  for (int i = 0; i < count; ++i) {
    // A frame is at most 6 + 65535 + 2 bytes, so rxBuffer_ (66000) always has room.
    rxBuffer_[size_t(rxCount_)] = bytes[i];
    ++rxCount_;
    --rxRemaining_;
    if (!rxInBody_ && rxRemaining_ == 0) {
      rxRemaining_ = rxBuffer_[4] * 256 + rxBuffer_[5] + 2;
      rxInBody_ = true;
      continue;
    }
    if (!rxInBody_ || rxRemaining_ != 0) continue;

    // A whole frame: header, N payload bytes, checksum.
    const int n = rxBuffer_[4] * 256 + rxBuffer_[5];
    const quint16 stored = quint16(rxBuffer_[size_t(n) + 6] * 256 + rxBuffer_[size_t(n) + 7]);
    const bool intact = orvane::proto::packetChecksum(rxBuffer_.data(), n + 6) == stored;
    const int code = rxBuffer_[0] * 256 + rxBuffer_[1];
    dropPartialFrame();  // the frame is complete: the next byte starts a new one
    if (!intact) return;  // the rest of this datagram cannot be trusted either
    // A list answer without addresses lists nothing, but it is an answer: the bus is empty.
    if (code == orvane::proto::I2cScanAnswer) i2cScanAnswered_ = true;
    if (n == 0) continue;

    // Copy the payload: a handler may feed the assembler again one day, and the
    // next frame of this datagram reuses rxBuffer_.
    const std::vector<quint8> payload(rxBuffer_.begin() + 6, rxBuffer_.begin() + 6 + n);
    switch (code) {
      case orvane::proto::VariablesAnswer:
        receiveUDP_IPData(payload.data(), n, sourceText);
        break;
      case orvane::proto::I2cScanAnswer:
        receiveUDP_I2CList(payload.data(), n, sourceText);
        break;
      case orvane::proto::I2cTransferAnswer:
        receiveUDP_I2CData(payload.data(), n, sourceText, deviceIndex);
        break;
      default:
        break;
    }
  }
}

void ORVCScanOrvaneDevice::receiveUDP_IPData(const quint8* payload, int length, const QString& sourceText) {
  if (payload == nullptr) return;
  // A full list takes nothing more; the entry about it has been written.
  if (capLogged_) return;
  // The record being filled; it joins networkDevices once its name has been read.
  // After that (or after it was dropped as a duplicate) there is no current record
  // until the next id 0, and values that arrive meanwhile are skipped.
  std::unique_ptr<ORVCOrvaneDevice> current;
  int pos = 0;
  while (pos < length) {
    const quint8 id = payload[pos++];
    const int valueLength = variableValueLength(id);
    if (valueLength < 0) {
      writeLogEntry(kSource, __LINE__, QStringLiteral("ORVCScanOrvaneDevice::receiveUDP_IPData"), LogToMessageBox,
                    LogLevelError, QStringLiteral("Unknown variable in IP Packet."));
      return;
    }
    // A truncated last entry ends the reply: its value is not there to read.
    if (length - pos < valueLength) return;
    const quint8* value = payload + pos;
    pos += valueLength;

    if (id == orvane::proto::VarFirmwareType) {
      current = std::make_unique<ORVCOrvaneDevice>();
      current->applyType(value);
      continue;
    }
    if (!current) continue;  // no id 0 yet: nobody to give the value to
    switch (id) {
      case orvane::proto::VarVersionWord:
        current->applyVersions(value);
        break;
      case orvane::proto::VarMacAddress:
        current->applyMacAddress(value);
        break;
      case orvane::proto::VarDeviceName: {
        current->applyName(value);
        current->ipAddressText = sourceText;
        if (!listNetworkDevice(std::move(current))) return;
        break;
      }
      default:
        break;
    }
  }
}

bool ORVCScanOrvaneDevice::scanI2CBus(const QString& ipAddress) { return driveToEnd(startI2cBusScan(ipAddress)); }

void ORVCScanOrvaneDevice::receiveUDP_I2CList(const quint8* payload, int length, const QString& sourceText) {
  if (i2cListTaken_) return;
  i2cDevices_.clear();
  if (payload == nullptr) return;
  // Only the addresses an I2C device can have, each once; anything else in the list is
  // not a device the upgrader could address.
  std::bitset<256> seen;
  for (int i = 0; i < length; ++i) {
    const quint8 address = payload[i];
    if (address < orvane::proto::kI2cAddressMin || address > orvane::proto::kI2cAddressMax || seen[address]) continue;
    seen.set(address);
    auto device = std::make_unique<ORVCOrvaneDevice>();
    device->ipAddressText = sourceText;
    device->applyI2cAddress(address);
    i2cDevices_.push_back(std::move(device));
  }
}

void ORVCScanOrvaneDevice::receiveUDP_I2CData(const quint8* payload, int length, const QString& sourceText,
                                              int deviceIndex) {
  Q_UNUSED(sourceText);  // nothing in the answer names the I2C device: it is the one asked last
  constexpr quint8 ok = orvane::proto::kI2cStatusOk;
  if (payload == nullptr || length != 27 || payload[4] != ok || payload[9] != ok || payload[26] != ok) return;
  // An answer while no identification is awaited (the list phase, or a stray answer
  // after the list was rebuilt) has no record to fill.
  if (deviceIndex < 0 || size_t(deviceIndex) >= i2cDevices_.size()) return;
  ORVCOrvaneDevice& device = *i2cDevices_[size_t(deviceIndex)];
  device.applyType(payload);
  device.applyVersions(payload + 5);
  device.applyName(payload + 10);
  ++i2cIdentified_;
  if (recordHandler_) recordHandler_(device);
}
