// Reports to an MQTT broker against a real Mosquitto of the test's own on 127.0.0.1: the
// messages of a run arrive retained under their topics, a broker that is away costs the run
// nothing and loses nothing (the spool, sent by the next run), the spool's bound drops the
// oldest, the password comes from a file only its owner reads; and the settings' texts.
#include "support/MqttBroker.h"

#include "runs/Configuration.h"
#include "runs/MqttPublisher.h"
#include "runs/RunSettings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace mqtt_publisher_test {

namespace {

using orvane::test::MqttBroker;

// A payload that is not a JSON object yields an empty object, so a garbled message shows up as
// missing fields in the checks.
QJsonObject objectOf(const QByteArray& payload) { return QJsonDocument::fromJson(payload).object(); }

// Writes the bytes, then sets the mode with chmod after writing; returns the path, or an empty
// string when the file cannot be opened, so the cases can build paths inline.
QString writeSecret(const QString& path, const QByteArray& bytes, mode_t mode) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return {};
  file.write(bytes);
  file.close();
  ::chmod(QFile::encodeName(path).constData(), mode);
  return path;
}

// Each test gets its own temporary folder holding the broker's files and the spool folder.
class MqttPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    spoolFolder = dir.filePath(QStringLiteral("spool"));
  }
  // Only host and port are set; the other fields keep their defaults, so login and TLS apply only
  // where a test sets them.
  MqttSettings settingsFor(const MqttBroker& broker) const {
    MqttSettings s;
    s.host = QStringLiteral("127.0.0.1");
    s.port = broker.port();
    return s;
  }
  // One run: a device's end and the run's end, then the flush.
  MqttPublisher::Outcome runOnce(const MqttSettings& s, const QString& runId, const QString& mac) {
    // Each run builds its own MqttSpool over the same folder, so what one run leaves there the
    // next run finds; the calls go start, publish, then finish.
    MqttPublisher publisher(s, QStringLiteral("plant-1"), runId, MqttSpool(spoolFolder));
    publisher.start();
    publisher.publishDevice(QJsonObject{{"ip", "10.77.1.10"}, {"mac", mac}, {"result", "upgraded"}});
    publisher.publishRun(QJsonObject{{"event", "summary"}, {"devices", 1}});
    return publisher.finish(2000);
  }
  // One *.json file per spooled message, so the count is the number of messages waiting.
  QStringList spooled() const { return QDir(spoolFolder).entryList({QStringLiteral("*.json")}, QDir::Files); }

  QTemporaryDir dir;
  QString spoolFolder;
};

TEST_F(MqttPublisherTest, ARunsMessagesArriveRetainedUnderTheirTopics) {
  MqttBroker broker(dir.path());
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  // Two delivered: the device's message and the run's summary.
  const MqttPublisher::Outcome outcome = runOnce(settingsFor(broker), QStringLiteral("run-1"), "00:11:22:33:44:55");
  EXPECT_EQ(outcome.delivered, 2);
  EXPECT_EQ(outcome.spooled, 0);
  EXPECT_TRUE(outcome.lines.isEmpty()) << outcome.lines.join('\n').toStdString();
  EXPECT_TRUE(spooled().isEmpty());

  // Three retained topics are expected: the device by its MAC, the run by its id, and the
  // upgrader's status.
  const QMap<QString, QByteArray> got = broker.retained(QStringLiteral("orvane/#"), 3);
  ASSERT_EQ(got.size(), 3) << got.keys().join(' ').toStdString();
  // Topics take the form site/device/MAC; the payload gains runId and site besides the published
  // fields.
  const QJsonObject device = objectOf(got.value(QStringLiteral("orvane/plant-1/device/00:11:22:33:44:55")));
  EXPECT_EQ(device.value("result"), "upgraded");
  EXPECT_EQ(device.value("runId"), "run-1");
  EXPECT_EQ(device.value("site"), "plant-1");
  const QJsonObject run = objectOf(got.value(QStringLiteral("orvane/plant-1/run/run-1")));
  EXPECT_EQ(run.value("event"), "summary");
  EXPECT_EQ(run.value("runId"), "run-1");
  // The upgrader's status: offline after a run that ended well.
  EXPECT_EQ(objectOf(got.value(QStringLiteral("orvane/plant-1/upgrader"))).value("state"), "offline");
}

TEST_F(MqttPublisherTest, ABrokerThatIsDownDelaysNothingAndTheNextRunDeliversTheSpool) {
  MqttBroker broker(dir.path());
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  const MqttSettings s = settingsFor(broker);
  // The settings are taken while the broker runs, to learn its port; after the stop nothing
  // answers there.
  broker.stop();

  QElapsedTimer clock;
  clock.start();
  const MqttPublisher::Outcome down = runOnce(s, QStringLiteral("run-down"), "00:11:22:33:44:66");
  // At most the short grace of a run younger than it: no flush wait without a connection.
  EXPECT_LT(clock.elapsed(), kMqttConnectGraceMs + 400);
  EXPECT_EQ(down.delivered, 0);
  // Both messages go to the spool, and one line reports them together with the broker's address.
  EXPECT_EQ(down.spooled, 2);
  ASSERT_EQ(down.lines.size(), 1);
  EXPECT_TRUE(down.lines[0].contains("2 message(s) not delivered to 127.0.0.1:")) << down.lines[0].toStdString();
  EXPECT_EQ(spooled().size(), 2);

  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  const MqttPublisher::Outcome up = runOnce(s, QStringLiteral("run-up"), "00:11:22:33:44:77");
  EXPECT_EQ(up.delivered, 4);  // the two spooled, then the run's own two
  EXPECT_EQ(up.spooled, 0);
  EXPECT_TRUE(spooled().isEmpty());
  // "+/+" matches the run and device topics but not the status topic one level up; four is two
  // runs, each with one device and one run topic.
  const QMap<QString, QByteArray> got = broker.retained(QStringLiteral("orvane/plant-1/+/+"), 4);
  EXPECT_EQ(objectOf(got.value(QStringLiteral("orvane/plant-1/run/run-down"))).value("runId"), "run-down");
  EXPECT_EQ(objectOf(got.value(QStringLiteral("orvane/plant-1/device/00:11:22:33:44:66"))).value("runId"), "run-down");
  EXPECT_EQ(objectOf(got.value(QStringLiteral("orvane/plant-1/run/run-up"))).value("runId"), "run-up");
}

TEST_F(MqttPublisherTest, ABrokerThatDropsMidRunOrARunThatIsKilledLosesNothing) {
  MqttBroker broker(dir.path());
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  const MqttSettings s = settingsFor(broker);
  {
    MqttPublisher publisher(s, QStringLiteral("plant-1"), QStringLiteral("run-drop"), MqttSpool(spoolFolder));
    publisher.start();
    publisher.publishDevice(QJsonObject{{"mac", "00:11:22:33:44:01"}});
    // Waits until the device message is retained, so it is known to be delivered before the broker
    // goes away.
    ASSERT_EQ(broker.retained(QStringLiteral("orvane/plant-1/device/+"), 1).size(), 1);
    broker.stop();
    publisher.publishRun(QJsonObject{{"event", "summary"}});
    const MqttPublisher::Outcome out = publisher.finish(2000);
    // One delivered before the stop; the summary published after it is spooled.
    EXPECT_EQ(out.delivered, 1);
    EXPECT_EQ(out.spooled, 1);
  }
  {
    // Killed before its end: what it published is in the spool all the same.
    MqttPublisher publisher(s, QStringLiteral("plant-1"), QStringLiteral("run-killed"), MqttSpool(spoolFolder));
    // The broker is still stopped here, so this publisher never reaches it before being destroyed
    // without finish.
    publisher.start();
    publisher.publishDevice(QJsonObject{{"mac", "00:11:22:33:44:02"}});
  }
  // Two waiting: run-drop's summary and run-killed's device message.
  EXPECT_EQ(spooled().size(), 2);
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  // Four: the two spooled messages plus run-after's own two.
  EXPECT_EQ(runOnce(s, QStringLiteral("run-after"), "00:11:22:33:44:03").delivered, 4);
  EXPECT_TRUE(spooled().isEmpty());
  const QMap<QString, QByteArray> got = broker.retained(QStringLiteral("orvane/plant-1/+/+"), 4);
  EXPECT_TRUE(got.contains(QStringLiteral("orvane/plant-1/run/run-drop"))) << got.keys().join(' ').toStdString();
  EXPECT_TRUE(got.contains(QStringLiteral("orvane/plant-1/device/00:11:22:33:44:02")));
}

TEST_F(MqttPublisherTest, TheSpoolsBoundDropsTheOldestAndSaysSo) {
  MqttBroker broker(dir.path());
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  MqttSettings s = settingsFor(broker);
  broker.stop();
  // By count, then by bytes: each run leaves a summary of about 1100 bytes and a device's
  // result of about 120.
  struct Case {
    int maxMessages;
    qint64 maxBytes;
    int dropped;
  };
  // With a bound of 2 messages, four spooled means the 2 oldest go. With 1500 bytes, run-a leaves
  // about 1100 + 120 = 1220, run-b doubles it to about 2440, and dropping run-a's 1100-byte
  // summary leaves about 1340, so 1 is dropped.
  for (const Case& c : {Case{2, 1 << 20, 2}, Case{100, 1500, 1}}) {
    // Cleared before each case so the two bounds do not share leftovers.
    QDir(spoolFolder).removeRecursively();
    for (const char* run : {"run-a", "run-b"}) {
      // The broker is stopped, so every message goes to the spool under this case's bounds.
      MqttPublisher publisher(s, QStringLiteral("plant-1"), QLatin1String(run), MqttSpool(spoolFolder, c.maxMessages, c.maxBytes));
      publisher.start();
      publisher.publishRun(QJsonObject{{"event", "summary"}, {"padding", QString(1000, u'x')}});
      publisher.publishDevice(QJsonObject{{"mac", "00:11:22:33:44:88"}});
      const MqttPublisher::Outcome out = publisher.finish(2000);
      // Only run-b's finish can exceed a bound, so only it is checked for the drop count and its
      // line.
      if (QLatin1String(run) == QLatin1String("run-b")) {
        EXPECT_EQ(out.dropped, c.dropped) << c.maxMessages;
        ASSERT_FALSE(out.lines.isEmpty());
        EXPECT_TRUE(out.lines.last().contains(QStringLiteral("dropped the %1 oldest").arg(c.dropped)))
            << out.lines.join('\n').toStdString();
      }
    }
    // The entries come oldest first, which is why run-b's two are expected at the end.
    const QList<MqttSpool::Entry> left = MqttSpool(spoolFolder).entries();
    ASSERT_EQ(left.size(), 4 - c.dropped);
    // The newest stay: run-b's two are the last ones.
    EXPECT_EQ(objectOf(left.last().message.payload).value("runId"), "run-b");
    EXPECT_EQ(objectOf(left[left.size() - 2].message.payload).value("runId"), "run-b");
  }
}

TEST_F(MqttPublisherTest, APasswordFromItsFileReachesAnAuthenticatingBroker) {
  // The broker accepts only this user and password.
  MqttBroker broker(dir.path(), QStringLiteral("site-user"), QStringLiteral("s3cret-pass"));
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  MqttSettings s = settingsFor(broker);
  s.username = QStringLiteral("site-user");
  // The trailing newline is not part of the password; the good case in the password-file test
  // shows only the first line is used.
  s.passwordFile = writeSecret(dir.filePath("password"), "s3cret-pass\n", 0600);
  EXPECT_EQ(runOnce(s, QStringLiteral("run-auth"), "00:11:22:33:44:99").delivered, 2);

  // A wrong password: refused by the broker, kept for the next run, said without the password.
  s.passwordFile = writeSecret(dir.filePath("wrong"), "not-it\n", 0600);
  const MqttPublisher::Outcome refused = runOnce(s, QStringLiteral("run-refused"), "00:11:22:33:44:99");
  EXPECT_EQ(refused.spooled, 2);
  ASSERT_EQ(refused.lines.size(), 1);
  EXPECT_TRUE(refused.lines[0].contains("refused")) << refused.lines[0].toStdString();
  // The refusal must not reveal the password that was tried.
  EXPECT_FALSE(refused.lines[0].contains("not-it"));
}

// A CA and a certificate for 127.0.0.1 signed by it, made with openssl in `folder`:
// NAME-ca.pem, NAME-server.pem, NAME-server.key. False when openssl failed.
bool makeCertificates(const QString& folder, const QString& name) {
  const QString base = folder + u'/' + name;
  const QString ext = writeSecret(base + "-ext.cnf", "subjectAltName=IP:127.0.0.1\n", 0600);
  // P-256 elliptic-curve keys, written without a passphrase (-nodes).
  const QStringList ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  // Three openssl steps: a self-signed CA valid for one day, a server key with its request, then
  // the CA signing that request with the IP extension.
  const QList<QStringList> steps{
      QStringList{"req", "-x509"} + ec + QStringList{"-keyout", base + "-ca.key", "-out", base + "-ca.pem", "-days", "1",
                                                     "-subj", "/CN=" + name + " test CA"},
      QStringList{"req"} + ec + QStringList{"-keyout", base + "-server.key", "-out", base + "-server.csr", "-subj",
                                            "/CN=127.0.0.1"},
      {"x509", "-req", "-in", base + "-server.csr", "-CA", base + "-ca.pem", "-CAkey", base + "-ca.key",
       "-CAcreateserial", "-out", base + "-server.pem", "-days", "1", "-extfile", ext},
  };
  for (const QStringList& step : steps) {
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), step);
    // Each step is given 20 seconds; a timeout or a nonzero exit ends the whole job with false.
    if (!openssl.waitForFinished(20000) || openssl.exitCode() != 0) return false;
  }
  return true;
}

TEST_F(MqttPublisherTest, TlsReachesABrokerOnlyWithItsCa) {
  ASSERT_TRUE(makeCertificates(dir.path(), "broker"));
  // A second, unrelated CA, used below as the wrong one to trust.
  ASSERT_TRUE(makeCertificates(dir.path(), "other"));
  const QString ca = dir.filePath("broker-ca.pem");
  MqttBroker broker(dir.path());
  broker.setListenerLines("cafile " + ca.toUtf8() + "\ncertfile " + dir.filePath("broker-server.pem").toUtf8() +
                              "\nkeyfile " + dir.filePath("broker-server.key").toUtf8() + '\n',
                          {"--cafile", ca});
  ASSERT_TRUE(broker.start()) << broker.why().toStdString();
  MqttSettings s = settingsFor(broker);
  s.caFile = ca;
  EXPECT_EQ(runOnce(s, QStringLiteral("run-tls"), "00:11:22:33:44:aa").delivered, 2);
  EXPECT_EQ(broker.retained(QStringLiteral("orvane/plant-1/run/+"), 1).size(), 1);

  // A broker whose certificate another CA signed is not trusted: nothing goes to it.
  s.caFile = dir.filePath("other-ca.pem");
  const MqttPublisher::Outcome untrusted = runOnce(s, QStringLiteral("run-untrusted"), "00:11:22:33:44:aa");
  EXPECT_EQ(untrusted.delivered, 0);
  // The untrusted run delivers nothing and keeps both messages for a later run.
  EXPECT_EQ(untrusted.spooled, 2);
}

TEST_F(MqttPublisherTest, ThePasswordFileIsRefusedUnlessOnlyItsOwnerReadsIt) {
  // A CR LF line end and a second line: only "pw" is read, so reading stops at the first line end
  // and drops the CR.
  const QString good = writeSecret(dir.filePath("good"), "pw\r\nsecond line\n", 0600);
  QByteArray password;
  EXPECT_EQ(readMqttPassword(good, password), QString());
  EXPECT_EQ(password, "pw");
  ASSERT_EQ(::symlink(QFile::encodeName(good).constData(), QFile::encodeName(dir.filePath("link")).constData()), 0);
  struct Case {
    QString path;
    const char* why;
  };
  // A file others may read (0640), a link even to a good file, a file holding only a line end,
  // 2000 bytes against a 1024-byte limit, a missing path reported with the system's message, and a
  // folder.
  const Case cases[] = {
      {writeSecret(dir.filePath("shared"), "pw\n", 0640), "others may read or write it"},
      {dir.filePath("link"), "symbolic link"},
      {writeSecret(dir.filePath("empty"), "\n", 0600), "no password"},
      {writeSecret(dir.filePath("big"), QByteArray(2000, 'p'), 0600), "more than 1024 bytes"},
      {dir.filePath("missing"), "No such file"},
      {dir.path(), "not a regular file"},
  };
  for (const Case& c : cases) {
    QByteArray none;
    const QString why = readMqttPassword(c.path, none);
    EXPECT_TRUE(why.contains(QLatin1String(c.why))) << c.path.toStdString() << ": " << why.toStdString();
    EXPECT_TRUE(none.isEmpty());
    // On any refusal the output stays empty and the text never echoes the file's content.
    EXPECT_FALSE(why.contains("pw\n"));
  }
}

TEST(MqttSettingsText, BrokerTexts) {
  struct Case {
    const char* text;
    const char* host;
    int port;
    const char* why;  // part of the refusal, nullptr when read
  };
  // No port means 1883; a bracketed IPv6 host loses its brackets; the port must be digits from 1
  // to 65535; a space in the host is refused.
  const Case cases[] = {
      {"broker.plant", "broker.plant", 1883, nullptr},
      {"10.0.0.5:8883", "10.0.0.5", 8883, nullptr},
      {"[fd00::1]:1884", "fd00::1", 1884, nullptr},
      {"host:", nullptr, 0, "the port is missing"},
      {"host:0", nullptr, 0, "expected a port from 1 to 65535"},
      {"host:70000", nullptr, 0, "expected a port from 1 to 65535"},
      {"host:12a", nullptr, 0, "expected a port from 1 to 65535"},
      {"", nullptr, 0, "expected HOST[:PORT]"},
      {"bad host", nullptr, 0, "the host may hold"},
  };
  for (const Case& c : cases) {
    QString host;
    int port = 0;
    const QString why = parseMqttBroker(QLatin1String(c.text), host, port);
    if (c.why == nullptr) {
      EXPECT_EQ(why, QString()) << c.text;
      EXPECT_EQ(host, QLatin1String(c.host));
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_TRUE(why.contains(QLatin1String(c.why))) << c.text << ": " << why.toStdString();
    }
  }
}

// Each mqtt key flows from the text through a configuration layer into the run's settings, keeping
// its origin for describe.
TEST(MqttSettingsText, ConfigurationKeysReachTheRunsSettings) {
  RunDefaults d;
  ASSERT_EQ(readConfigurationText("site = plant-1\n"
                                  "mqtt-broker = broker.plant:8883\n"
                                  "mqtt-topic = acme/orvane\n"
                                  "mqtt-ca-file = /etc/ssl/ca.pem\n"
                                  "mqtt-username = site-user\n"
                                  "mqtt-password-file = /etc/orvane-upgrader/mqtt-password\n",
                                  "cfg", d),
            QString());
  RunDefaults into;
  applyConfigurationLayer(into, d, false, false);
  RunSettings s = RunSettings::builtIn();
  s.apply(into);
  EXPECT_EQ(s.siteName(), "plant-1");
  // broker() joins host and port back into the text that was configured.
  EXPECT_EQ(s.mqtt.broker(), "broker.plant:8883");
  EXPECT_EQ(s.mqtt.topic, "acme/orvane");
  EXPECT_EQ(s.mqtt.caFile, "/etc/ssl/ca.pem");
  EXPECT_EQ(s.mqtt.passwordFile, "/etc/orvane-upgrader/mqtt-password");
  EXPECT_TRUE(s.mqtt.enabled());
  const QStringList shown = s.describe();
  EXPECT_TRUE(shown.contains("mqtt-broker = broker.plant:8883 (cfg:2)")) << shown.join('\n').toStdString();
  EXPECT_TRUE(shown.contains("mqtt-password-file = /etc/orvane-upgrader/mqtt-password (cfg:6)"));

  // Refused: a port out of range, a wildcard in the topic, a slash in the site name, which is a
  // single topic level, and a relative password file path. Only the start is compared, as the
  // reasons go on.
  const std::pair<const char*, const char*> refused[] = {
      {"mqtt-broker = host:99999\n", "cfg:1: mqtt-broker = host:99999: expected a port"},
      {"mqtt-topic = orvane/+\n", "cfg:1: mqtt-topic = orvane/+: '+' and '#' are wildcards"},
      {"site = a/b\n", "cfg:1: site = a/b: it is one level of a topic"},
      {"mqtt-password-file = secret.txt\n", "cfg:1: mqtt-password-file = secret.txt: expected the absolute path"},
  };
  for (const auto& [text, why] : refused) {
    RunDefaults none;
    const QString refusal = readConfigurationText(text, "cfg", none);
    EXPECT_TRUE(refusal.startsWith(QLatin1String(why))) << refusal.toStdString();
  }
}

}  // namespace

}  // namespace mqtt_publisher_test
