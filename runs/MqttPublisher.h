#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

struct mosquitto;

// Reports of runs to an MQTT broker (libmosquitto): at each device's end a retained message
// on TOPIC/SITE/device/MAC with its result, at the run's end one on TOPIC/SITE/run/RUN-ID
// with the summary, QoS 1; each carries the run's id, so a message sent twice is harmless.
// The upgrader's status (TOPIC/SITE/upgrader) says "online" while a run is connected,
// "offline" after it, and the broker says "lost" (the last will) when a run vanishes.
// Nothing is ever subscribed to: no command reaches a site this way.
//
// The broker never slows or fails a run: libmosquitto's own thread connects and sends in
// the background, the run's end waits for the acknowledgements at most a bounded time, and
// whatever the broker did not take goes to a bounded spool in the data folder, which the
// next run sends before its own messages.

inline constexpr int kMqttDefaultPort = 1883;
// The spool's bound: the oldest messages are dropped beyond it (and the run says so).
inline constexpr int kMqttSpoolMaxMessages = 1000;
inline constexpr qint64 kMqttSpoolMaxBytes = qint64(4) << 20;
// How long a run's end waits for the broker's acknowledgements, and for a connection
// that is not made yet.
inline constexpr int kMqttFlushMs = 2000;
inline constexpr int kMqttConnectGraceMs = 500;

// Where and how runs publish: the configuration's mqtt-* keys, --mqtt-broker, --no-publish.
struct MqttSettings {
  QString host;  // empty: no broker, nothing is published
  int port = kMqttDefaultPort;
  QString topic = QStringLiteral("orvane");
  QString caFile, certFile, keyFile;  // TLS: the CA file turns it on
  QString username;
  QString passwordFile;  // the password is read from it at the run's start, never shown
  bool publish = true;   // false: --no-publish, for one run

  bool enabled() const { return publish && !host.isEmpty(); }
  // "HOST:PORT", or an empty text without a broker.
  QString broker() const;
};

// Reads "HOST[:PORT]" (a name or an IPv4 address; [IPv6] in brackets), the port 1 to 65535,
// 1883 when none is given. Returns an empty text, or why the text is no broker.
QString parseMqttBroker(const QString& text, QString& host, int& port);
// Why `text` cannot be a topic prefix or the site's level of a topic (empty, a wildcard
// '+' or '#', a NUL, or a '/' where `oneLevel`), or an empty text.
QString mqttTopicProblem(const QString& text, bool oneLevel);

// Reads the broker password from `path`: a regular file (not a symbolic link) of at most
// 1 KiB that only its owner may read or write, its first line. Returns an empty text, or
// why the file was refused (the password itself never appears in it).
QString readMqttPassword(const QString& path, QByteArray& password);

struct MqttMessage {
  QString topic;
  QByteArray payload;
};

// The messages the broker has not taken yet: one file per message in a folder of the user's
// data folder, each written whole (common/AtomicFile), named so that the oldest sorts first.
// A message is written before it is sent and removed once the broker acknowledged it.
class MqttSpool {
 public:
  explicit MqttSpool(QString folder, int maxMessages = kMqttSpoolMaxMessages, qint64 maxBytes = kMqttSpoolMaxBytes);

  struct Entry {
    QString file;  // the full path
    MqttMessage message;
  };
  // The spooled messages, oldest first; a file that does not read as one is removed, and
  // `unreadable` counts it.
  QList<Entry> entries(int* unreadable = nullptr) const;
  // Writes one message; its file, or an empty text with why in `problem`.
  QString write(const MqttMessage& message, QString& problem) const;
  // Drops the oldest beyond the bound; how many.
  int trim() const;
  void remove(const QString& file) const;
  const QString& folder() const { return folder_; }
  int maxMessages() const { return maxMessages_; }
  qint64 maxBytes() const { return maxBytes_; }

 private:
  QString folder_;
  int maxMessages_;
  qint64 maxBytes_;
};

// The spool of the user's data folder (the folder of the log and the history).
QString mqttSpoolFolder();

// One run's publisher: owns its libmosquitto handle and thread.
class MqttPublisher {
 public:
  MqttPublisher(MqttSettings settings, QString site, QString runId, MqttSpool spool = MqttSpool(mqttSpoolFolder()));
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Starts connecting in the background and queues the spooled messages first. Never
  // waits for the broker.
  void start();
  // A device's end: `device` (its fields of the summary) with the run's id and the site.
  void publishDevice(QJsonObject device);
  // The run's end: the summary with the run's id and the site.
  void publishRun(QJsonObject summary);
  // A listing's end: the site's inventory, retained on TOPIC/SITE/inventory (the devices
  // as --scan --json lists them, with the run's id, the site and the time).
  void publishInventory(const QJsonArray& devices);

  struct Outcome {
    int delivered = 0;  // acknowledged by the broker (spooled ones of earlier runs too)
    int spooled = 0;    // not acknowledged: kept for the next run
    int dropped = 0;    // dropped by the spool's bound, or unreadable in it
    QStringList lines;  // for standard error: what was not delivered, and why
  };
  // Waits at most `flushMs` for the acknowledgements, disconnects, and spools what is left.
  // Without a connection it waits only while the run is younger than kMqttConnectGraceMs
  // (a connection may be on its way): a broker that is away costs a run nothing. Called once.
  Outcome finish(int flushMs = kMqttFlushMs);
  // "published" of the summary: the broker and the counts.
  QJsonObject summaryJson(const Outcome& outcome) const;

  QString deviceTopic(const QString& mac) const;
  QString runTopic() const;
  QString statusTopic() const;
  QString inventoryTopic() const;

 private:
  struct Pending {
    MqttMessage message;
    QString spoolFile;  // the spool's file of a message from an earlier run
    bool keep = true;   // spooled when not acknowledged (the status is not)
  };
  void publish(const MqttMessage& message, const QString& spoolFile = QString(), bool keep = true);
  QByteArray statusPayload(const char* state) const;
  QString setUp();
  void onConnect(int rc);
  void onPublish(int mid);
  bool waitUntil(std::unique_lock<std::mutex>& lock, int ms, bool forConnection);
  void stopLoop();

  MqttSettings settings_;
  QString site_, runId_;
  MqttSpool spool_;
  mosquitto* mosq_ = nullptr;
  bool looping_ = false;
  std::chrono::steady_clock::time_point startedAt_;
  QString setUpProblem_;  // why nothing could be sent at all
  QString spoolProblem_;  // why a message could not be spooled
  int spoolUnreadable_ = 0;
  QList<Pending> unsent_;  // refused by libmosquitto at once

  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  QString refusal_;                 // the broker's answer to a refused connection
  std::map<int, Pending> inFlight_;  // by message id
  std::set<int> ackedEarly_;         // acknowledged before publish() recorded them
  int delivered_ = 0;
};
