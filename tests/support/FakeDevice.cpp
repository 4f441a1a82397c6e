/*
 * Runs a fake device on loopback. Two QTcpServers on ephemeral ports take the common and file
 * connections on the event loop, a blocking HttpResponder thread serves the readback, and every
 * request is answered by an in-process sim::SimDevice. Before each TCP request push() copies
 * FakeDevice's public fields into the model, and pull() copies the new versions back afterwards,
 * so a test's edits and a flashing's results meet in the same fields. The model's record lines
 * reach observe(), which counts flashings, notes the activated length and collects violations. A
 * recursive mutex guards the model, because the HTTP thread asks it too and observe() runs inside
 * calls that already hold the lock.
 */
#include "FakeDevice.h"

#include "EngineProbe.h"
#include "LoopbackSocket.h"
#include "engine/FirmwareFile.h"
#include "sim/SimDevice.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

namespace orvane::test {

namespace {

// Gap between the pieces of a cut answer: piece i is sent i * 8 ms after the answer is ready.
constexpr int kPieceGapMs = 8;
// The one device address, used both in the simulator configuration and in recorded violations.
const QString kAddress = QStringLiteral("127.0.0.1");

QString hexText(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

// Maps the two TCP ports onto the simulator's port numbers, which the model and the recorder use.
int simPort(FakeDevice::Port port) { return port == FakeDevice::Port::Common ? sim::kCommonPort : sim::kFilePort; }

// Ok and Reset both give the model "ok": a reset never reaches the model, because setHttp makes
// the responder reset the connection before any answer is asked for.
QString simHttpMode(FakeDevice::Http mode) {
  switch (mode) {
    case FakeDevice::Http::NotFound: return QStringLiteral("404");
    case FakeDevice::Http::Redirect: return QStringLiteral("302");
    case FakeDevice::Http::Empty: return QStringLiteral("empty");
    case FakeDevice::Http::Silent: return QStringLiteral("silent");
    case FakeDevice::Http::Ok:
    case FakeDevice::Http::Reset: break;
  }
  return QStringLiteral("ok");
}

// The device in the simulator's configuration terms (sim/README.md), so that what the
// loopback device leaves open (MAC, name) takes the simulator's defaults. Its restart
// lasts restartMs (push() hands it to the model): by default the loopback tests do not
// wait for a reboot.
sim::DeviceConfig simConfig(const FakeDevice& d) {
  const QJsonObject i2c{{"address", d.i2cAddress}, {"type", hexText(d.i2cType)}, {"versionWord", hexText(d.i2cVersionWord)}};
  const QJsonObject device{{"address", kAddress},     {"type", hexText(d.type)}, {"versionWord", hexText(d.versionWord)},
                           {"flashTimeMs", 0},        {"i2c", QJsonArray{i2c}}};
  QList<sim::DeviceConfig> devices;
  QString error;
  // flashTimeMs starts at 0 here and push() overwrites it with restartMs; a parse error goes to
  // stderr, and value(0) then yields a default-constructed configuration.
  if (!sim::parseConfig(QJsonObject{{"devices", QJsonArray{device}}}, devices, error))
    std::fprintf(stderr, "FakeDevice: %s\n", qPrintable(error));
  return devices.value(0);
}

}  // namespace

// --- HTTP responder: a plain blocking server on its own thread -------------------------
class HttpResponder {
 public:
  // Gives the device's outcome for one request; called on the responder's thread.
  using Answer = std::function<sim::HttpOutcome(const QByteArray& request)>;

  // The listening socket and the thread start together; port() reports 0 while fd_ is negative,
  // and FakeDevice::listening() is then false.
  explicit HttpResponder(Answer answer) : answer_(std::move(answer)) {
    fd_ = bindLoopback(SOCK_STREAM, port_);
    thread_ = std::thread([this] { run(); });
  }
  // run() sees stop_ within one 20 ms poll, so join returns promptly; the connections held for
  // Silent answers are closed only after the thread can no longer touch held_.
  ~HttpResponder() {
    stop_ = true;
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  quint16 port() const { return fd_ >= 0 ? port_ : 0; }
  // Reset: every request is answered by a reset of the connection.
  void setReset(bool reset) { reset_ = reset; }
  QStringList requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Serves one connection at a time, in order of arrival; the 20 ms poll timeout only bounds how
  // long a stop takes to be noticed.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c, readRequest(c));
    }
  }
  // Reads until the blank line that ends the headers, until the peer closes, or until 200 polls of
  // 10 ms (about 2 s) pass; body bytes that came in the same reads are kept, but no more are
  // waited for.
  static QByteArray readRequest(int c) {
    QByteArray request;
    char buf[4096];
    for (int guard = 0; guard < 200 && !request.contains("\r\n\r\n"); ++guard) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, n);
    }
    return request;
  }
  void serve(int c, const QByteArray& request) {
    {
      std::lock_guard lock(mutex_);
      // Every request is recorded before it is answered, including those answered by a reset and
      // those never answered.
      requests_ << QString::fromLatin1(request);
    }
    if (reset_) {
      // Linger on with a zero timeout makes close() send a reset instead of an orderly shutdown.
      linger l{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
      return;
    }
    const sim::HttpOutcome out = answer_(request);
    if (out.silent) {
      held_.push_back(c);  // never answered; closed when the device goes
      return;
    }
    // send() may take only part of the response, so the loop resumes from the byte reached;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, which ends the
    // loop.
    for (qsizetype sent = 0; sent < out.response.size();) {
      const ssize_t n = ::send(c, out.response.constData() + sent, size_t(out.response.size() - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    ::close(c);
  }

  Answer answer_;
  int fd_ = -1;
  quint16 port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reset_{false};
  std::thread thread_;
  std::vector<int> held_;
  mutable std::mutex mutex_;
  QStringList requests_;
};

// --- The device ----------------------------------------------------------------------
struct FakeDevice::Impl {
  // The recorder is wired before push() creates the model, so every event reaches observe(); the
  // responder comes last because its thread calls httpAnswer(), which needs the model.
  explicit Impl(FakeDevice& owner) : self(owner) {
    recorder.onLine = [this](const QJsonObject& line) { observe(line); };
    push();
    http.emplace([this](const QByteArray& request) { return httpAnswer(request); });
  }
  ~Impl() {
    // The responder's thread asks the model: stop it before the model goes.
    http.reset();
    // The servers are destroyed after the counters below them; a connection still open
    // (a test that ended early) must not reach them from its disconnect.
    for (QTcpSocket* s : std::as_const(sockets)) QObject::disconnect(s, nullptr, nullptr, nullptr);
  }

  FakeDevice& self;
  // The model is also asked by the HTTP thread; the lock is taken again by observe().
  mutable std::recursive_mutex mutex;
  sim::Recorder recorder;
  std::unique_ptr<sim::SimDevice> model;
  QString httpMode = QStringLiteral("ok");
  int corruptReadback = -1;
  QTcpServer common, file;
  // frames keeps every request per port, and its size is the 1-based index handed to the script;
  // open counts live connections, accepted counts all connections ever taken.
  QMap<Port, QList<QByteArray>> frames;
  QMap<Port, int> open, accepted;
  QSet<QTcpSocket*> sockets;
  qint64 activated = -1;
  int flashes = 0;
  int i2cFlashes = 0;
  QStringList violations;
  std::optional<HttpResponder> http;

  void push();
  void pull();
  void observe(const QJsonObject& line);
  sim::HttpOutcome httpAnswer(const QByteArray& request);
  sim::TcpOutcome modelAnswer(Port port, const QByteArray& frame);
  void accept(QTcpServer& server, Port port);
  void read(QTcpSocket* s, Port port, QByteArray& buffer);
  bool handle(QTcpSocket* s, Port port, const QByteArray& frame);
  void dropConnections();
  static void send(QTcpSocket* s, const QByteArray& bytes, const QList<int>& cuts, bool close);
};

// Hands the fields of the device to the model: a test may have changed them since the
// last request. A new I2C address needs a new model.
void FakeDevice::Impl::push() {
  std::lock_guard lock(mutex);
  // A new model is built only when none exists or the current one has no I2C device at
  // self.i2cAddress; otherwise the model keeps its state and only its settings are overwritten.
  if (!model || !model->i2cState(self.i2cAddress)) {
    model = std::make_unique<sim::SimDevice>(simConfig(self), recorder);
    model->onReboot = [this](sim::SimDevice*) { dropConnections(); };
  }
  sim::DeviceConfig& c = model->settings();
  c.type = self.type;
  c.versionWord = self.versionWord;
  c.flashTimeMs = self.restartMs;
  c.faults.versionAfterFlash = self.versionAfterFlash;
  c.faults.i2cVersionAfterFlash = self.i2cVersionAfterFlash;
  c.faults.corruptI2cReadback = self.corruptI2cReadback;
  c.faults.http = httpMode;
  c.faults.corruptReadback = corruptReadback;
  sim::I2cDeviceConfig* i2c = model->i2cState(self.i2cAddress);
  i2c->type = self.i2cType;
  i2c->versionWord = self.i2cVersionWord;
}

// Takes back what the model changed: a flashing gives new versions.
void FakeDevice::Impl::pull() {
  std::lock_guard lock(mutex);
  // Only the device's version word and the I2C device's type and version word flow back; the
  // device type and the fault fields stay as the test set them.
  self.versionWord = model->settings().versionWord;
  if (const sim::I2cDeviceConfig* i2c = model->i2cState(self.i2cAddress)) {
    self.i2cType = i2c->type;
    self.i2cVersionWord = i2c->versionWord;
  }
}

// Every event the model records, as the simulator would write it to its record.
void FakeDevice::Impl::observe(const QJsonObject& line) {
  // Relocking is fine: the model records lines while handleTcp runs under modelAnswer's lock of
  // this recursive mutex, and pull() locks once more.
  std::lock_guard lock(mutex);
  const QString event = line.value(QLatin1String("event")).toString();
  if (event == QLatin1String("violation")) {
    violations << QStringLiteral("port %1: %2")
                      .arg(line.value(QLatin1String("port")).toInt())
                      .arg(line.value(QLatin1String("detail")).toString());
  } else if (event == QLatin1String("activated")) {
    activated = line.value(QLatin1String("length")).toInteger();
  } else if (event == QLatin1String("flashed")) {
    // A "flashed" line carrying an "i2c" key counts as an I2C flashing, any other as a flashing of
    // the device itself; either way pull() copies the new versions into the public fields at once.
    ++(line.contains(QLatin1String("i2c")) ? i2cFlashes : flashes);
    pull();
  }
}

// Runs on the responder thread; the lock keeps it from meeting a TCP request inside the model.
sim::HttpOutcome FakeDevice::Impl::httpAnswer(const QByteArray& request) {
  std::lock_guard lock(mutex);
  return model->handleHttp(request);
}

// Syncing around each request means a field a test changed since the last request takes effect
// now, and the versions a flashing changed are visible to the test right after.
sim::TcpOutcome FakeDevice::Impl::modelAnswer(Port port, const QByteArray& frame) {
  std::lock_guard lock(mutex);
  push();
  const sim::TcpOutcome out = model->handleTcp(simPort(port), frame);
  pull();
  return out;
}

void FakeDevice::Impl::accept(QTcpServer& server, Port port) {
  while (QTcpSocket* s = server.nextPendingConnection()) {
    // While the model reboots, each pending connection is aborted and counts as neither open nor
    // accepted.
    if (model->rebooting()) {  // a restarting device refuses its ports
      s->abort();
      s->deleteLater();
      continue;
    }
    ++open[port];
    ++accepted[port];
    sockets.insert(s);
    // Each connection gets its own reassembly buffer, shared with its readyRead handler so that it
    // lives as long as the connection.
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(s, &QTcpSocket::disconnected, s, [this, s, port] {
      --open[port];
      sockets.remove(s);
      s->deleteLater();
    });
    QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, port, buffer] { read(s, port, *buffer); });
  }
}

// Cuts the stream into frames by their payload-length field, as the simulator's server does.
void FakeDevice::Impl::read(QTcpSocket* s, Port port, QByteArray& buffer) {
  buffer.append(s->readAll());
  while (buffer.size() >= sim::kFrameHeader) {
    // Every frame starts with a zero byte; any other first byte means the stream lost its framing,
    // so the whole buffer is dropped and logged as a violation.
    if (buffer[0] != 0) {
      recorder.violation(kAddress, simPort(port),
                         QStringLiteral("stream out of step: %1 bytes dropped").arg(buffer.size()));
      buffer.clear();
      return;
    }
    const int length = sim::wireFrameLength(buffer);
    // A frame that is not yet whole waits for the next readyRead: if the length is 40 and 30 bytes
    // are buffered, nothing is consumed.
    if (buffer.size() < length) return;
    const QByteArray frame = buffer.left(length);
    buffer.remove(0, length);
    // After a closing answer, parsing stops and any later frames in the buffer are never handled.
    if (!handle(s, port, frame)) return;
  }
}

// One request: the script's reply or the model's answer. False when the connection closes.
bool FakeDevice::Impl::handle(QTcpSocket* s, Port port, const QByteArray& frame) {
  // The frame is stored before the script runs, so index 1 is the first request on that port
  // across all its connections.
  frames[port].append(frame);
  const int index = int(frames[port].size());
  // Without a script the reply is Normal with no cuts, which sends the model's answer unchanged.
  const Reply reply = self.script ? self.script(port, index, frame) : Reply{};
  // Close returns before modelAnswer, so the model never sees this request.
  if (reply.kind == Reply::Close) {
    s->close();
    return false;
  }
  if (reply.kind == Reply::Reset) {
    // An abortive close: no linger, so the kernel answers with a reset.
    const linger abortive{1, 0};
    ::setsockopt(int(s->socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    s->abort();
    return false;
  }
  // Silent and Bytes still pass through the model, so its state advances as if it had answered.
  sim::TcpOutcome out = modelAnswer(port, frame);
  if (reply.kind == Reply::Silent) {
    out.answer.clear();
    out.split.clear();
  } else if (reply.kind == Reply::Bytes) {
    out.answer = reply.bytes;
    out.split = reply.cuts;
  } else if (!reply.cuts.isEmpty()) {
    out.split = reply.cuts;
  }
  send(s, out.answer, out.split, out.close);
  return !out.close;
}

// A reset closes every connection of the device.
void FakeDevice::Impl::dropConnections() {
  // Iterates a copy, because the disconnected handler removes sockets from `sockets`, possibly
  // during this loop.
  const QSet<QTcpSocket*> all = sockets;
  for (QTcpSocket* s : all) s->disconnectFromHost();
}

void FakeDevice::Impl::send(QTcpSocket* s, const QByteArray& bytes, const QList<int>& cuts, bool close) {
  // An uncut answer goes out at once, and only on a connected socket; an empty answer with close
  // just disconnects.
  if (cuts.isEmpty()) {
    if (!bytes.isEmpty() && s->state() == QAbstractSocket::ConnectedState) {
      s->write(bytes);
      s->flush();
    }
    if (close) s->disconnectFromHost();
    return;
  }
  // Cuts are offsets into bytes, in ascending order: with 10 bytes and cuts {3, 7} the ends are
  // {3, 7, 10}, giving pieces of 3, 4 and 3 bytes sent at 0, 8 and 16 ms, with the disconnect
  // after the last.
  QList<int> ends = cuts;
  ends.append(int(bytes.size()));
  // The pieces go out from later timers; QPointer lets each one see that the socket was deleted
  // meanwhile, and pieces for a gone or unconnected socket are dropped.
  QPointer<QTcpSocket> guard(s);
  int from = 0;
  for (int i = 0; i < ends.size(); ++i) {
    const QByteArray piece = bytes.mid(from, ends[i] - from);
    const bool last = i == ends.size() - 1;
    from = ends[i];
    QTimer::singleShot(i * kPieceGapMs, s, [guard, piece, last, close] {
      if (!guard || guard->state() != QAbstractSocket::ConnectedState) return;
      guard->write(piece);
      guard->flush();
      if (last && close) guard->disconnectFromHost();
    });
  }
}

FakeDevice::FakeDevice() {
  // A QCoreApplication must exist before the servers and sockets are created.
  ensureApplication();
  d = std::make_unique<Impl>(*this);
  // Port 0 lets the system choose a free port; commonPort() and filePort() read it back.
  d->common.listen(QHostAddress::LocalHost, 0);
  d->file.listen(QHostAddress::LocalHost, 0);
  QObject::connect(&d->common, &QTcpServer::newConnection, &d->common, [this] { d->accept(d->common, Port::Common); });
  QObject::connect(&d->file, &QTcpServer::newConnection, &d->file, [this] { d->accept(d->file, Port::File); });
}

FakeDevice::~FakeDevice() = default;

bool FakeDevice::listening() const { return d->common.isListening() && d->file.isListening() && d->http->port(); }
quint16 FakeDevice::commonPort() const { return d->common.serverPort(); }
quint16 FakeDevice::filePort() const { return d->file.serverPort(); }
quint16 FakeDevice::httpPort() const { return d->http->port(); }

void FakeDevice::refuse(Port port) {
  // Keep the port number: a fresh listener would take another one.
  (port == Port::Common ? d->common : d->file).pauseAccepting();
  (port == Port::Common ? d->common : d->file).close();
}

void FakeDevice::setHttp(Http mode, int corruptIndex) {
  std::lock_guard lock(d->mutex);
  d->http->setReset(mode == Http::Reset);
  d->httpMode = simHttpMode(mode);
  d->corruptReadback = corruptIndex;
  // push() here makes the new mode reach the model at once, since readback requests go through
  // httpAnswer(), which does not push.
  d->push();
}

QList<QByteArray> FakeDevice::received(Port port) const { return d->frames.value(port); }
QByteArray FakeDevice::uploadedImage() const {
  std::lock_guard lock(d->mutex);
  return d->model->uploadImage();
}
qint64 FakeDevice::activatedLength() const {
  std::lock_guard lock(d->mutex);
  return d->activated;
}
int FakeDevice::flashCount() const {
  std::lock_guard lock(d->mutex);
  return d->flashes;
}
int FakeDevice::i2cFlashCount() const {
  std::lock_guard lock(d->mutex);
  return d->i2cFlashes;
}
QByteArray FakeDevice::i2cImage() const {
  std::lock_guard lock(d->mutex);
  return d->model->i2cMemory(i2cAddress);
}
int FakeDevice::openConnections(Port port) const { return d->open.value(port); }
int FakeDevice::connectionsAccepted(Port port) const { return d->accepted.value(port); }
QStringList FakeDevice::httpRequests() const { return d->http->requests(); }
QStringList FakeDevice::violations() const {
  std::lock_guard lock(d->mutex);
  return d->violations;
}

LoopbackRig::LoopbackRig(const std::function<void(EngineSettings&)>& adjust) {
  // device is declared before settings, so its ports exist when the settings are built; adjust can
  // then override any of them.
  settings = quickSettings(device.commonPort(), device.filePort(), device.httpPort());
  if (adjust) adjust(settings);
  engine = std::make_unique<ORVCRoVivazava>(
      constructed, &EngineProbe::callback, &probe,
      [this](const QString& ip) {
        pinged << ip;
        return reachable;
      },
      settings);
  askThroughUiHook(*engine);
}

LoopbackRig::~LoopbackRig() { engine.reset(); }

bool LoopbackRig::start(const QByteArray* bin, const QByteArray* bi2, const QByteArray* web, bool batch,
                        int i2cAddress) {
  // A file whose identification block does not parse is still passed to startUpgrade, just without
  // its identification stored.
  if (bin)
    if (auto id = parseIdentificationBlock(*bin)) ORVCRoVivazava::storeFileIdentification(engine->network, *id);
  if (bi2)
    if (auto id = parseIdentificationBlock(*bi2)) ORVCRoVivazava::storeFileIdentification(engine->i2c, *id);
  return engine->startUpgrade(QStringLiteral("127.0.0.1"), i2cAddress, bin, bi2, web, batch);
}

}  // namespace orvane::test
