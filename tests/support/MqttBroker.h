#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace orvane::test {

// A Mosquitto broker of a test's own: on 127.0.0.1 only, on a free port, without
// persistence, its configuration in `folder`. With a user, it takes only that user with
// that password (a password file made with mosquitto_passwd); else anyone.
class MqttBroker {
 public:
  explicit MqttBroker(QString folder, QString user = QString(), QString password = QString());
  ~MqttBroker();
  MqttBroker(const MqttBroker&) = delete;
  MqttBroker& operator=(const MqttBroker&) = delete;

  // Lines of the listener's own (TLS: cafile, certfile, keyfile), set before start(), and
  // the arguments mosquitto_sub then needs (--cafile ...).
  void setListenerLines(const QByteArray& lines, const QStringList& clientArguments) {
    listenerLines_ = lines;
    clientArguments_ = clientArguments;
  }
  // Starts it; false (with why()) when mosquitto is missing or does not listen within 5 s.
  // Called again after stop(), it listens on the same port.
  bool start();
  void stop();
  int port() const { return port_; }
  QString address() const { return QStringLiteral("127.0.0.1:") + QString::number(port_); }
  QString why() const { return why_; }

  // The retained messages under `filter`, topic -> payload, read with mosquitto_sub: exactly
  // `count` of them, waiting at most `waitS` for them (fewer come back when fewer are there).
  QMap<QString, QByteArray> retained(const QString& filter, int count, int waitS = 5) const;

 private:
  QString folder_, user_, password_;
  QByteArray listenerLines_;
  QStringList clientArguments_;
  int port_ = 0;
  QProcess process_;
  QString why_;
};

}  // namespace orvane::test
