/*
 * Runs a private Mosquitto broker as a child process for a test and reads its retained messages
 * back with mosquitto_sub. start() picks a port once, writes a configuration file (and, with a
 * user, a password file) into the folder, launches mosquitto and polls the port until it accepts a
 * connection. stop() ends the process, and the destructor calls it. retained() spawns a separate
 * mosquitto_sub on each call, with the same credentials and the listener's client arguments.
 */
#include "support/MqttBroker.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

namespace orvane::test {

MqttBroker::MqttBroker(QString folder, QString user, QString password)
    : folder_(std::move(folder)), user_(std::move(user)), password_(std::move(password)) {}

MqttBroker::~MqttBroker() { stop(); }

bool MqttBroker::start() {
  // The port is chosen only while port_ is still 0, so a restart after stop() keeps it; the probe
  // server closes when it goes out of scope, which frees the port for mosquitto.
  if (port_ == 0) {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) {
      why_ = QStringLiteral("no free port on 127.0.0.1");
      return false;
    }
    port_ = probe.serverPort();
  }
  QByteArray conf = "listener " + QByteArray::number(port_) + " 127.0.0.1\n" + listenerLines_ + "persistence false\n";
  // As root, Mosquitto would become the user "mosquitto", who cannot read the test's folder.
  if (::geteuid() == 0) conf += "user root\n";
  if (user_.isEmpty()) {
    conf += "allow_anonymous true\n";
  } else {
    const QString passwords = folder_ + QStringLiteral("/broker-passwords");
    if (QProcess::execute(QStringLiteral("mosquitto_passwd"), {"-c", "-b", passwords, user_, password_}) != 0) {
      why_ = QStringLiteral("mosquitto_passwd failed");
      return false;
    }
    conf += "allow_anonymous false\npassword_file " + passwords.toUtf8() + '\n';
  }
  const QString confPath = folder_ + QStringLiteral("/mosquitto.conf");
  QFile file(confPath);
  if (!file.open(QIODevice::WriteOnly) || file.write(conf) != conf.size()) return false;
  file.close();
  // Merged channels let readAll() below show mosquitto's error output when it does not listen.
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.start(QStringLiteral("mosquitto"), {"-c", confPath});
  if (!process_.waitForStarted(5000)) {
    why_ = QStringLiteral("mosquitto did not start: ") + process_.errorString();
    return false;
  }
  QElapsedTimer clock;
  clock.start();
  // Polls about every 250 ms (a 200 ms connect wait, then 50 ms) until a connection succeeds, 5 s
  // pass or mosquitto exits.
  while (clock.elapsed() < 5000 && process_.state() == QProcess::Running) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port_));
    if (socket.waitForConnected(200)) return true;
    QThread::msleep(50);
  }
  why_ = QStringLiteral("mosquitto does not listen: ") + QString::fromUtf8(process_.readAll());
  return false;
}

void MqttBroker::stop() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

QMap<QString, QByteArray> MqttBroker::retained(const QString& filter, int count, int waitS) const {
  QStringList args{"-h", "127.0.0.1", "-p", QString::number(port_), "-t", filter, "-v", "-C", QString::number(count),
                   "-W", QString::number(waitS), "--retained-only"};
  if (!user_.isEmpty()) args << "-u" << user_ << "-P" << password_;
  args += clientArguments_;
  QProcess sub;
  sub.start(QStringLiteral("mosquitto_sub"), args);
  sub.waitForFinished(10000);
  QMap<QString, QByteArray> out;
  // With -v each message prints as topic, space, payload; splitting at the first space keeps any
  // spaces of the payload.
  for (const QByteArray& line : sub.readAllStandardOutput().split('\n')) {
    const qsizetype blank = line.indexOf(' ');
    if (blank > 0) out.insert(QString::fromUtf8(line.left(blank)), line.mid(blank + 1));
  }
  return out;
}

}  // namespace orvane::test
