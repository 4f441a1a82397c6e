/*
 * Publishes a run's results to an MQTT broker through libmosquitto, and keeps what the broker has
 * not acknowledged in a folder of JSON files for a later run. start() builds the handle, begins
 * connecting on libmosquitto's own thread, and queues the "online" status and then the spool's old
 * messages. The publish methods spool each new message before handing it to the library. The
 * library thread's callbacks update the connection state and the table of messages in flight under
 * mutex_, then wake finish(). finish() is the last call: it queues "offline", waits a bounded
 * time, stops the thread and counts what was delivered, respooled or dropped.
 */
#include "runs/MqttPublisher.h"

#include "common/AtomicFile.h"
#include "common/FileNames.h"
#include "common/Globalfunctions.h"
#include "common/Version.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A password file holds one short line; a bigger one is a mistake.
constexpr qint64 kMqttPasswordMaxBytes = 1024;
// A spooled message is a device's result or a run's summary.
constexpr qint64 kMqttSpoolFileMaxBytes = qint64(1) << 20;
// Keepalive interval in seconds, given to mosquitto_connect_async.
constexpr int kMqttKeepaliveS = 30;

// One level of a topic from a text that a device or an operator chose: the characters
// MQTT gives a meaning ('/', '+', '#') and NUL become '_'.
QString mqttLevel(QString text) {
  // Works on a copy, so the caller's text is untouched; for example, "a/b+c" becomes "a_b_c".
  for (QChar& c : text) {
    if (c == u'/' || c == u'+' || c == u'#' || c == QChar(0)) c = u'_';
  }
  // An empty level would put two '/' side by side in the topic, so it becomes "_" instead.
  return text.isEmpty() ? QStringLiteral("_") : text;
}

void mqttLibraryInit() {
  // Initialises libmosquitto once per process, however many publishers are made; call_once also
  // covers two threads arriving at the same moment.
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

QString MqttSettings::broker() const {
  if (host.isEmpty()) return QString();
  // Puts an IPv6 address back in brackets so its colons are not read as the port's: host "::1"
  // with port 8883 gives "[::1]:8883", and host "broker" gives "broker:8883".
  return (host.contains(u':') ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

// host is written only when the whole text is accepted; on any refusal the caller's host stays as
// it was.
QString parseMqttBroker(const QString& text, QString& host, int& port) {
  QString name = text, portText;
  // A bracketed host holds an IPv6 address and the port, if any, follows the ']': "[::1]:8883"
  // gives name "::1" and port text "8883", while "[::1]x" is refused.
  if (text.startsWith(u'[')) {
    const qsizetype close = text.indexOf(u']');
    if (close < 0) return QStringLiteral("%1: expected HOST[:PORT]").arg(text);
    name = text.mid(1, close - 1);
    const QString rest = text.mid(close + 1);
    if (!rest.isEmpty() && !rest.startsWith(u':')) return QStringLiteral("%1: expected HOST[:PORT]").arg(text);
    portText = rest.mid(1);
    if (rest.startsWith(u':') && portText.isEmpty()) return QStringLiteral("%1: the port is missing").arg(text);
  } else if (const qsizetype colon = text.lastIndexOf(u':'); colon >= 0) {
    name = text.left(colon);
    portText = text.mid(colon + 1);
    if (portText.isEmpty()) return QStringLiteral("%1: the port is missing").arg(text);
  }
  // 253 characters is the longest DNS name.
  if (name.isEmpty() || name.size() > 253) return QStringLiteral("%1: expected HOST[:PORT]").arg(text);
  for (QChar c : name) {
    // Only ASCII letters and digits pass, since isLetterOrNumber alone would accept other scripts.
    // ':' is allowed only inside brackets.
    if (!(c.isLetterOrNumber() && c.unicode() < 0x80) && c != u'.' && c != u'-' && c != u'_' &&
        !(c == u':' && text.startsWith(u'[')))
      return QStringLiteral("%1: the host may hold letters, digits, '.', '-' and '_'").arg(text);
  }
  port = kMqttDefaultPort;
  if (!portText.isEmpty()) {
    // Up to five characters, all digits, so a sign or a space never reaches toInt. "00080" reads
    // as 80, and "70000" is then refused by the range.
    bool ok = portText.size() <= 5;
    for (QChar c : portText) ok = ok && c >= u'0' && c <= u'9';
    const int value = ok ? portText.toInt() : 0;
    if (value < 1 || value > 65535) return QStringLiteral("%1: expected a port from 1 to 65535").arg(text);
    port = value;
  }
  host = name;
  return {};
}

// Checks in a fixed order and reports only the first problem met: "a/+" with oneLevel reports the
// wildcard, not the '/'.
QString mqttTopicProblem(const QString& text, bool oneLevel) {
  if (text.isEmpty()) return QStringLiteral("it is empty");
  if (text.contains(u'+') || text.contains(u'#')) return QStringLiteral("'+' and '#' are wildcards, not names");
  if (text.contains(QChar(0))) return QStringLiteral("it holds a NUL");
  if (oneLevel && text.contains(u'/')) return QStringLiteral("it is one level of a topic: no '/'");
  // A leading or trailing '/' would make an empty level once the prefix and the site are joined
  // with '/'.
  if (text.startsWith(u'/') || text.endsWith(u'/')) return QStringLiteral("it starts or ends with '/'");
  return {};
}

QString readMqttPassword(const QString& path, QByteArray& password) {
  const QString what = QStringLiteral("mqtt-password-file ") + path + QStringLiteral(": ");
  // O_NOFOLLOW makes the open fail with ELOOP on a symbolic link. O_NONBLOCK keeps the open from
  // waiting when the path names a FIFO, which the regular-file check below then refuses.
  const int fd = ::open(orvane::encodeFileName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return what + (errno == ELOOP ? QStringLiteral("it is a symbolic link: name the file itself")
                                  : orvane::systemText(errno));
  struct stat st {};
  QString problem;
  // The checks run on the open descriptor, so they apply to the same file that is read.
  if (::fstat(fd, &st) != 0)
    problem = orvane::systemText(errno);
  else if (!S_ISREG(st.st_mode))
    problem = QStringLiteral("not a regular file");
  else if ((st.st_mode & 077) != 0)
    problem = QStringLiteral("others may read or write it: chmod 600 it");
  else if (st.st_size > kMqttPasswordMaxBytes)
    problem = QStringLiteral("more than %1 bytes").arg(kMqttPasswordMaxBytes);
  QByteArray bytes(kMqttPasswordMaxBytes + 1, '\0');
  // A single read, done only when no check failed; got is how many bytes it returned.
  const ssize_t got = problem.isEmpty() ? ::read(fd, bytes.data(), size_t(bytes.size())) : 0;
  if (got < 0) problem = orvane::systemText(errno);
  ::close(fd);
  if (!problem.isEmpty()) return what + problem;
  bytes.truncate(got);
  // Only the first line counts: with the '\r' removal below, "abc\r\nxyz" leaves "abc".
  if (const qsizetype end = bytes.indexOf('\n'); end >= 0) bytes.truncate(end);
  if (bytes.endsWith('\r')) bytes.chop(1);
  // An empty file, or one whose first line is empty, is refused rather than sending an empty
  // password.
  if (bytes.isEmpty()) return what + QStringLiteral("it holds no password");
  password = bytes;
  return {};
}

MqttSpool::MqttSpool(QString folder, int maxMessages, qint64 maxBytes)
    : folder_(std::move(folder)), maxMessages_(maxMessages), maxBytes_(maxBytes) {}

// The spool lives beside the log, under logDirectoryPath().
QString mqttSpoolFolder() { return logDirectoryPath() + QStringLiteral("/mqtt-spool"); }

QList<MqttSpool::Entry> MqttSpool::entries(int* unreadable) const {
  QList<Entry> out;
  const QDir dir(folder_);
  // Name order is oldest first, because write() builds names from the time.
  for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
    const QString path = dir.filePath(name);
    QByteArray bytes;
    const QString problem =
        orvane::readBoundedRegularFile(path, kMqttSpoolFileMaxBytes, QStringLiteral("a spooled message"), bytes);
    // A read failure leaves bytes empty, and invalid JSON gives an empty object, so both cases end
    // in the removal below.
    const QJsonObject o = QJsonDocument::fromJson(bytes).object();
    const QString topic = o.value(QStringLiteral("topic")).toString();
    // A file that cannot be read, has no topic, or whose payload is not a JSON string is deleted,
    // so it does not recur in every later run.
    if (!problem.isEmpty() || topic.isEmpty() || !o.value(QStringLiteral("payload")).isString()) {
      remove(path);
      if (unreadable != nullptr) ++*unreadable;
      continue;
    }
    // The payload goes back to bytes from the UTF-8 text that write() stored.
    out.append({path, {topic, o.value(QStringLiteral("payload")).toString().toUtf8()}});
  }
  return out;
}

QString MqttSpool::write(const MqttMessage& message, QString& problem) const {
  if (!QDir().mkpath(folder_)) {
    problem = QStringLiteral("the folder %1 cannot be made").arg(folder_);
    return {};
  }
  ::chmod(orvane::encodeFileName(folder_).constData(), 0700);
  // Shared by every spool in the process, so two messages written by one process in the same
  // millisecond still get different names.
  static std::atomic<int> sequence{0};
  // Zero padding makes name order match time order: time 5000, pid 4242 and sequence 7 give
  // "00000000005000-4242-000007.json".
  const QString path = folder_ + QStringLiteral("/%1-%2-%3.json")
                                     .arg(QDateTime::currentMSecsSinceEpoch(), 14, 10, QChar(u'0'))
                                     .arg(::getpid())
                                     .arg(sequence++, 6, 10, QChar(u'0'));
  const QJsonObject o{{QStringLiteral("topic"), message.topic},
                      {QStringLiteral("payload"), QString::fromUtf8(message.payload)}};
  const QString why = orvane::writeFileAtomically(path, QJsonDocument(o).toJson(QJsonDocument::Compact));
  // The path is returned so the file can be deleted once the broker acknowledges the message.
  if (why.isEmpty()) return path;
  problem = path + QStringLiteral(": ") + why;
  return {};
}

// Removes the oldest files, in name order, until both bounds hold. With 1003 files under the byte
// bound and a bound of 1000 messages, the three oldest go.
int MqttSpool::trim() const {
  const QDir dir(folder_);
  const QFileInfoList files = dir.entryInfoList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
  qint64 bytes = 0;
  for (const QFileInfo& f : files) bytes += f.size();
  int dropped = 0;
  // Each step lowers the remaining count (through i) and the byte total, so the loop stops as soon
  // as both fit.
  for (qsizetype i = 0; i < files.size() && (files.size() - i > maxMessages_ || bytes > maxBytes_); ++i) {
    bytes -= files[i].size();
    remove(files[i].filePath());
    ++dropped;
  }
  return dropped;
}

// The result of unlink is ignored.
void MqttSpool::remove(const QString& file) const { ::unlink(orvane::encodeFileName(file).constData()); }

MqttPublisher::MqttPublisher(MqttSettings settings, QString site, QString runId, MqttSpool spool)
    : settings_(std::move(settings)), site_(std::move(site)), runId_(std::move(runId)), spool_(std::move(spool)) {}

MqttPublisher::~MqttPublisher() {
  // The loop thread uses the handle, so it is stopped before the handle is destroyed. After
  // finish(), stopLoop returns at once because looping_ is false.
  stopLoop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

QString MqttPublisher::deviceTopic(const QString& mac) const {
  // Only the site and device levels pass through mqttLevel; the prefix is used as it stands.
  // Prefix "orvane", site "lab" and MAC "aa:bb" give "orvane/lab/device/aa:bb".
  return settings_.topic + u'/' + mqttLevel(site_) + QStringLiteral("/device/") + mqttLevel(mac);
}
QString MqttPublisher::runTopic() const {
  return settings_.topic + u'/' + mqttLevel(site_) + QStringLiteral("/run/") + mqttLevel(runId_);
}
QString MqttPublisher::inventoryTopic() const {
  return settings_.topic + u'/' + mqttLevel(site_) + QStringLiteral("/inventory");
}
QString MqttPublisher::statusTopic() const { return settings_.topic + u'/' + mqttLevel(site_) + QStringLiteral("/upgrader"); }

QByteArray MqttPublisher::statusPayload(const char* state) const {
  // One compact JSON shape serves "online", "offline" and the will's "lost".
  const QJsonObject o{{QStringLiteral("state"), QLatin1String(state)},
                      {QStringLiteral("runId"), runId_},
                      {QStringLiteral("site"), site_},
                      {QStringLiteral("program"), QLatin1String(orvane::kProgramVersion)}};
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The handle with its will, credentials and TLS; why it cannot be used, or an empty text.
QString MqttPublisher::setUp() {
  mqttLibraryInit();
  // The client id carries the run id, so two runs at once connect as different clients.
  const QByteArray clientId = QStringLiteral("orvane-upgrader-%1").arg(runId_).toUtf8();
  // Clean session on. `this` is the userdata that the callbacks below cast back to the publisher.
  mosq_ = mosquitto_new(clientId.constData(), true, this);
  if (mosq_ == nullptr) return QStringLiteral("libmosquitto could not make a client: ") + orvane::systemText(errno);
  // While the broker is away, reconnects after 1 s, doubling up to 4 s.
  mosquitto_reconnect_delay_set(mosq_, 1, 4, true);
  const QByteArray will = statusPayload("lost"), willTopic = statusTopic().toUtf8();
  // Set before connecting: if the connection drops without a clean disconnect, the broker
  // publishes "lost", retained at QoS 1, on the status topic.
  mosquitto_will_set(mosq_, willTopic.constData(), int(will.size()), will.constData(), 1, true);
  // Credentials are set when either a user name or a password file is configured; either one may
  // be passed as null when empty.
  if (!settings_.username.isEmpty() || !settings_.passwordFile.isEmpty()) {
    QByteArray password;
    if (!settings_.passwordFile.isEmpty()) {
      if (const QString why = readMqttPassword(settings_.passwordFile, password); !why.isEmpty()) return why;
    }
    const QByteArray user = settings_.username.toUtf8();
    const int rc = mosquitto_username_pw_set(mosq_, user.isEmpty() ? nullptr : user.constData(),
                                             password.isEmpty() ? nullptr : password.constData());
    // Overwrites the local copy of the password once libmosquitto has been given it.
    password.fill('\0');
    if (rc != MOSQ_ERR_SUCCESS) return QStringLiteral("mqtt-username: ") + QString::fromUtf8(mosquitto_strerror(rc));
  }
  // TLS is on only with a CA file; the client certificate and key are optional and go as null when
  // not set.
  if (!settings_.caFile.isEmpty()) {
    const QByteArray ca = orvane::encodeFileName(settings_.caFile), cert = orvane::encodeFileName(settings_.certFile),
                     key = orvane::encodeFileName(settings_.keyFile);
    const int rc = mosquitto_tls_set(mosq_, ca.constData(), nullptr, cert.isEmpty() ? nullptr : cert.constData(),
                                     key.isEmpty() ? nullptr : key.constData(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      return QStringLiteral("mqtt-ca-file, mqtt-cert-file, mqtt-key-file: ") + QString::fromUtf8(mosquitto_strerror(rc));
  }
  // Captureless lambdas convert to the C function pointers that libmosquitto expects and reach the
  // publisher through the userdata. They run on libmosquitto's thread, so shared state is touched
  // only under mutex_.
  mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) { static_cast<MqttPublisher*>(self)->onConnect(rc); });
  mosquitto_disconnect_callback_set(mosq_, [](mosquitto*, void* self, int) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    const std::lock_guard guard(publisher->mutex_);
    publisher->connected_ = false;
  });
  mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) { static_cast<MqttPublisher*>(self)->onPublish(mid); });
  return {};
}

void MqttPublisher::start() {
  // Never waits for the network: a setup failure is kept in setUpProblem_, and every later message
  // then goes to unsent_ for finish() to spool.
  if (!settings_.enabled()) return;
  // finish() measures the run's age from this moment to size its wait for a connection.
  startedAt_ = std::chrono::steady_clock::now();
  setUpProblem_ = setUp();
  if (setUpProblem_.isEmpty()) {
    // The address is looked up and the connection begun here without waiting for it; the
    // library's thread completes it, and tries again while the broker is away.
    const QByteArray host = settings_.host.toUtf8();
    mosquitto_connect_async(mosq_, host.constData(), settings_.port, kMqttKeepaliveS);
    // Without the thread nothing is sent or acknowledged, so a failure here counts as a setup
    // failure.
    looping_ = mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
    if (!looping_) setUpProblem_ = QStringLiteral("libmosquitto could not start its thread");
  }
  // The queue keeps its order: the status first, the "offline" of finish() last.
  publish({statusTopic(), statusPayload("online")}, QString(), false);
  // Old messages pass their existing file, so they are not spooled twice; that file goes when the
  // broker acknowledges. Files that cannot be read are removed and counted in spoolUnreadable_.
  for (const MqttSpool::Entry& e : spool_.entries(&spoolUnreadable_)) publish(e.message, e.file);
}

void MqttPublisher::onConnect(int rc) {
  {
    const std::lock_guard guard(mutex_);
    // rc 0 is an accepted connection. Any other value keeps the broker's reason, which also ends
    // finish()'s wait for a connection.
    connected_ = rc == 0;
    if (rc != 0) refusal_ = QString::fromUtf8(mosquitto_connack_string(rc));
  }
  // Notifies after the lock is released, so the woken finish() can take mutex_ at once.
  changed_.notify_all();
}

void MqttPublisher::onPublish(int mid) {
  {
    const std::lock_guard guard(mutex_);
    const auto it = inFlight_.find(mid);
    // The acknowledgement can arrive before publish() has recorded the id; it is parked in
    // ackedEarly_ so publish() completes the message itself.
    if (it == inFlight_.end()) {
      ackedEarly_.insert(mid);
    } else {
      // The status messages, not kept, are not counted.
      if (it->second.keep) ++delivered_;
      // The spool file goes only now, once the broker has the message.
      if (!it->second.spoolFile.isEmpty()) spool_.remove(it->second.spoolFile);
      inFlight_.erase(it);
    }
  }
  changed_.notify_all();
}

void MqttPublisher::publish(const MqttMessage& message, const QString& spoolFile, bool keep) {
  if (!settings_.enabled()) return;
  // Spooled before it is sent: a run that is killed, or aborted by a second Ctrl-C, loses
  // nothing; the file goes once the broker has acknowledged the message.
  Pending pending{message, spoolFile.isEmpty() && keep ? spool_.write(message, spoolProblem_) : spoolFile, keep};
  // With no usable handle the message waits in unsent_, which only the caller's thread touches.
  if (mosq_ == nullptr || !setUpProblem_.isEmpty()) {
    unsent_ << pending;
    return;
  }
  int mid = 0;
  const QByteArray topic = message.topic.toUtf8();
  // QoS 1 and retained, so a later subscriber sees the last message on each topic. mid receives
  // the id that the acknowledgement will carry.
  const int rc = mosquitto_publish(mosq_, &mid, topic.constData(), int(message.payload.size()),
                                   message.payload.constData(), 1, true);
  if (rc != MOSQ_ERR_SUCCESS) {
    unsent_ << pending;
    return;
  }
  // The lock is taken only after the publish call returns, which is why onPublish may already have
  // seen this mid.
  const std::lock_guard guard(mutex_);
  // Example: the broker acknowledges mid 7 before this lock is taken, and onPublish parks 7. Here
  // 7 is erased and the message completes. Otherwise it would sit in inFlight_ until finish()
  // spooled it again.
  if (ackedEarly_.erase(mid) > 0) {
    if (keep) ++delivered_;
    if (!pending.spoolFile.isEmpty()) spool_.remove(pending.spoolFile);
  } else {
    inFlight_.emplace(mid, std::move(pending));
  }
}

void MqttPublisher::publishDevice(QJsonObject device) {
  if (!settings_.enabled()) return;
  // insert replaces any runId or site field the caller already put in the object.
  device.insert(QStringLiteral("runId"), runId_);
  device.insert(QStringLiteral("site"), site_);
  const QString mac = device.value(QStringLiteral("mac")).toString();
  // A device without a MAC is named by its IP address instead.
  QString topic = deviceTopic(mac.isEmpty() ? device.value(QStringLiteral("ip")).toString() : mac);
  // The I2C devices behind one network device each keep their own retained message.
  if (const QJsonValue i2c = device.value(QStringLiteral("i2cAddress")); i2c.isDouble())
    topic += QStringLiteral("/i2c/") + QString::number(i2c.toInt());
  publish({topic, QJsonDocument(device).toJson(QJsonDocument::Compact)});
}

void MqttPublisher::publishRun(QJsonObject summary) {
  if (!settings_.enabled()) return;
  summary.insert(QStringLiteral("runId"), runId_);
  summary.insert(QStringLiteral("site"), site_);
  publish({runTopic(), QJsonDocument(summary).toJson(QJsonDocument::Compact)});
}

void MqttPublisher::publishInventory(const QJsonArray& devices) {
  if (!settings_.enabled()) return;
  const QJsonObject inventory{{QStringLiteral("runId"), runId_},
                              {QStringLiteral("site"), site_},
                              {QStringLiteral("time"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
                              {QStringLiteral("devices"), devices}};
  publish({inventoryTopic(), QJsonDocument(inventory).toJson(QJsonDocument::Compact)});
}

// Waits until nothing is in flight, or the connection is made (`forConnection`), at most
// `ms`. True when that happened.
bool MqttPublisher::waitUntil(std::unique_lock<std::mutex>& lock, int ms, bool forConnection) {
  // wait_for with a predicate returns the predicate's final value, so a zero wait still returns
  // true when the condition already holds.
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    return forConnection ? connected_ || !refusal_.isEmpty() : inFlight_.empty();
  });
}

void MqttPublisher::stopLoop() {
  if (!looping_) return;
  bool connected = false;
  {
    const std::lock_guard guard(mutex_);
    connected = connected_;
  }
  // The state is read under the lock but acted on after releasing it, because loop_stop waits for
  // the thread, whose callbacks take mutex_.
  if (connected) {
    mosquitto_disconnect(mosq_);
    // Not forced: the thread gets to send the disconnect and then exits.
    mosquitto_loop_stop(mosq_, false);
  } else {
    // The thread may be in the middle of a connection attempt that takes its time.
    mosquitto_disconnect(mosq_);
    // Forced: the thread is cancelled rather than waited for.
    mosquitto_loop_stop(mosq_, true);
  }
  looping_ = false;
}

MqttPublisher::Outcome MqttPublisher::finish(int flushMs) {
  Outcome out;
  if (!settings_.enabled()) return out;
  // Only a running thread can still deliver anything; otherwise everything goes straight to the
  // spool.
  if (looping_) {
    // Queued after every result message.
    publish({statusTopic(), statusPayload("offline")}, QString(), false);
    using std::chrono::milliseconds;
    const auto start = std::chrono::steady_clock::now();
    const int age = int(std::chrono::duration_cast<milliseconds>(start - startedAt_).count());
    std::unique_lock lock(mutex_);
    // The connection wait is the rest of the grace period, clamped to 0..flushMs. A run 200 ms old
    // waits up to 300 ms; one 2 s old waits 0 ms and goes on only if it is already connected.
    if (waitUntil(lock, std::clamp(kMqttConnectGraceMs - age, 0, flushMs), true) && connected_) {
      const auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      // The acknowledgements get the rest of flushMs: if connecting took 150 ms of 2000, they get
      // up to 1850 ms.
      waitUntil(lock, std::max(0, flushMs - int(spent.count())), false);
    }
  }
  // The thread is stopped before the table is read below, so no callback changes inFlight_
  // meanwhile.
  stopLoop();
  QString why;
  {
    const std::lock_guard guard(mutex_);
    // Whatever is still in flight joins unsent_, with its spool file if it has one.
    for (const auto& [mid, p] : inFlight_) unsent_ << p;
    out.delivered = delivered_;
    // The first known reason wins: setup failure, then refusal, then connected but not all
    // acknowledged (flushMs 2000 reads "2 s"), else no connection.
    why = !setUpProblem_.isEmpty() ? setUpProblem_
          : !refusal_.isEmpty()    ? QStringLiteral("the broker refused the connection: ") + refusal_
          : connected_             ? QStringLiteral("no acknowledgement within %1 s").arg(flushMs / 1000.0)
                                   : QStringLiteral("no connection");
  }
  QString problem = spoolProblem_;
  for (const Pending& p : std::as_const(unsent_)) {
    // A message whose file could not be written is tried once more.
    if (p.keep && p.spoolFile.isEmpty() && spool_.write(p.message, problem).isEmpty()) continue;
    // Counted whether the message already had a file or just got one; the status messages, not
    // kept, are never counted.
    if (p.keep) ++out.spooled;
  }
  // Trimmed after respooling, so the bound also covers this run's files.
  const int overBound = spool_.trim();
  out.dropped = overBound + spoolUnreadable_;
  if (out.spooled > 0)
    out.lines << QStringLiteral("mqtt: %1 message(s) not delivered to %2 (%3): kept in %4 for the next run")
                     .arg(out.spooled)
                     .arg(settings_.broker(), why, spool_.folder());
  if (!problem.isEmpty()) out.lines << QStringLiteral("mqtt: a message could not be spooled: ") + problem;
  if (overBound > 0)
    out.lines << QStringLiteral("mqtt: the spool's bound (%1 messages, %2 bytes) dropped the %3 oldest message(s)")
                     .arg(spool_.maxMessages())
                     .arg(spool_.maxBytes())
                     .arg(overBound);
  if (spoolUnreadable_ > 0)
    out.lines << QStringLiteral("mqtt: %1 unreadable file(s) of %2 removed").arg(spoolUnreadable_).arg(spool_.folder());
  return out;
}

QJsonObject MqttPublisher::summaryJson(const Outcome& outcome) const {
  // broker is empty when no host is set; the counts come from finish().
  return QJsonObject{{QStringLiteral("broker"), settings_.broker()},
                     {QStringLiteral("delivered"), outcome.delivered},
                     {QStringLiteral("spooled"), outcome.spooled},
                     {QStringLiteral("dropped"), outcome.dropped}};
}
