#pragma once

// The stages of an upgrade that exchange with the device on their own: the upload of an
// image through the file port, the readback, the activation and reset, the flashing wait
// and the I2C transfer through the gateway. Each owns what it needs between two events and
// tells the sequencer how each call went (StageStatus); the sequencer
// (ORVCRoVivazavaPrivate) owns the connection, the run and the reports. A stage reaches
// the connection only through StageHost, so that a test can drive it with a fake one.

#include "engine/Readback.h"
#include "engine/UpgradeReport.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>
#include <optional>

namespace orvane::engine {

// The answer the one request in flight waits for. A frame of another shape, or a frame
// while no request is in flight, is an invalid answer: it never ends a wait by itself.
enum class Awaited {
  None,           // no request in flight
  AnyAnswer,      // the first version read without a .bin: its values are not examined
  DeviceVersion,  // a VariablesAnswer holding the firmware type and the version word
  I2cVersion,     // the I2C device's type and version
  BlockWritten,   // the acknowledgement of an I2C block write
  BlockReadBack,  // the 64 bytes of the I2C block written last
  UploadStarted,  // the device's success text for UploadStart
  ChunkWritten,   // "BytesWritten" for the upload chunk last sent
};

// "answer 00 33 ...": an answer of the device as the error log quotes it.
QString answerDetail(const QByteArray& answer);

// What a stage needs of the engine: its one connection, and the marks of what the run
// wrote to the device.
class StageHost {
 public:
  virtual bool connected() const = 0;
  // Sends one request; `answer` names the answer it waits for (None: nothing).
  virtual void send(const QByteArray& packet, Awaited answer) = 0;
  // The answer the request in flight waits for.
  virtual Awaited awaited() const = 0;
  // True, and the wait ended, when an answer of this shape is what the request in flight
  // waits for; false leaves everything as it is.
  virtual bool takeAnswer(Awaited shape) = 0;
  // Something that changes the device goes out.
  virtual void markWritten() = 0;
  // An activation goes out: the engine's observer is told first.
  virtual void markActivation(ActivationTarget target) = 0;

 protected:
  ~StageHost() = default;
};

// How one call of a stage went.
struct StageStatus {
  enum Kind {
    Going,     // the stage goes on: a request is in flight, or nothing was to be done
    Finished,  // the stage did all it had to
    Refused,   // it could not start; `message` was given to the operator as a complaint
    Failed,    // it ends the upgrade with `message`
  };
  Kind kind = Going;
  std::optional<int> percent;  // the stage's progress, when it rose with this call
  QString message;             // Refused, Failed: the operator's text
  QString detail;              // Refused, Failed: what the error log adds
  bool close = true;           // Failed: the connection is closed before the failure report

  static StageStatus going(std::optional<int> percent = std::nullopt) { return {Going, percent, {}, {}, true}; }
  static StageStatus finished(std::optional<int> percent = std::nullopt) { return {Finished, percent, {}, {}, true}; }
  static StageStatus refused(QString message, QString detail = {}) {
    return {Refused, std::nullopt, std::move(message), std::move(detail), false};
  }
  static StageStatus failed(QString message, bool close, QString detail) {
    return {Failed, std::nullopt, std::move(message), std::move(detail), close};
  }
};

// A stage's progress: 0..100, reported only when it rises. A transfer moves in steps of a
// chunk, thousands of exchanges sharing a hundred values; each report reaches the window.
class StageProgress {
 public:
  void restart() { last_ = -1; }
  std::optional<int> rise(int percent);

 private:
  int last_ = -1;
};

// An upload through the file port, of the .bin's upload image or of the .web: the start
// request, then one chunk per acknowledgement until the whole image is acknowledged.
class ImageUpload {
 public:
  enum class Kind { Bin, Web };
  explicit ImageUpload(StageHost& host) : host_(host) {}

  // Starts the upload of `file`; Refused when it is too large or the socket is gone.
  StageStatus start(Kind kind, const QByteArray& file);
  // One answer of the file port. Finished once the last chunk is acknowledged.
  StageStatus takeAnswer(const QByteArray& answer);
  bool active() const { return active_; }
  // Where it stood: the upload packet last sent; empty when none runs.
  QString detail() const;
  // Forgets the image; nothing more is sent.
  void end();

 private:
  StageStatus sendNextChunk();
  StageStatus fail(const QString& message, bool close, const QString& detail);

  StageHost& host_;
  QByteArray image_;
  bool active_ = false;
  int chunksSent_ = 0;
  StageProgress progress_;
};

// The readback of the uploaded .bin over HTTP, compared with what was uploaded.
class ReadbackCheck {
 public:
  struct Result {
    enum Kind {
      Same,           // the device holds the uploaded image
      RequestFailed,  // the request failed (`detail` says how); the length report follows
      Short,          // a redirection, or a body of the wrong length
      DiffersAt,      // the first byte that differs is at `position`
    };
    Kind kind = Short;
    int position = 0;
    QString detail;
  };
  Result run(const QString& ip, quint16 httpPort, int timeoutMs, const QByteArray& binFile);

 private:
  ReadbackClient client_;
};

// The activation of the uploaded .bin (file port) and the reset that makes the device
// flash it (common port).
class Activation {
 public:
  explicit Activation(StageHost& host) : host_(host) {}
  void activate(qint64 binSize);
  void reset();

 private:
  StageHost& host_;
};

// The wait while a device flashes, and its restart: counted in steps of the step timer,
// then reconnections until the restart deadline.
class FlashWait {
 public:
  FlashWait(int flashWaitMs, int stepMs, int restartTimeoutMs)
      : flashWaitMs_(flashWaitMs), stepMs_(stepMs), restartTimeoutMs_(restartTimeoutMs) {}

  // A flashing wait begins: the wait, the restart deadline and the attempts from the start.
  void begin();
  // No flashing wait has begun in this run.
  void forget();
  // One step of the timer: Going with the time waited (percent, rising to 100 at the last
  // step), Finished once the wait is over.
  StageStatus step();
  // The first version read after the wait announces itself, the later attempts do not.
  bool firstRead();
  // Whether a device that does not answer yet gets another attempt.
  bool mayRetry() const;
  // Another attempt after the step timer; the "still restarting" note is due with the
  // seconds left, at the first attempt and then at most every kRestartNoteIntervalMs.
  std::optional<qint64> retry();
  int attempts() const { return attempts_; }

  static constexpr int kRestartNoteIntervalMs = 10000;

 private:
  const int flashWaitMs_, stepMs_, restartTimeoutMs_;
  int leftMs_ = 0;
  QDeadlineTimer restartDeadline_;   // from the start of the flashing wait
  int attempts_ = 0;                 // attempts after the wait that found no device
  QDeadlineTimer restartNoteDue_;    // expired: the next attempt says it again
  bool readAnnounced_ = false;
  StageProgress progress_;
};

// The .bi2 written to the I2C device through the gateway, block by block, each read back
// and compared; then the start of its flashing.
class I2cTransfer {
 public:
  explicit I2cTransfer(StageHost& host) : host_(host) {}

  // Starts with the first block write; Refused when the socket is gone.
  StageStatus start(quint8 address, const QByteArray& bi2File);
  // The acknowledgement of the block write in flight: its read-back goes out.
  StageStatus blockWritten();
  // The block read back; Finished after the last one.
  StageStatus blockReadBack(const QByteArray& block);
  // The start of the flashing (an activation); Refused when the socket is gone.
  StageStatus startFlashing(qint64 bi2Size);
  bool active() const { return active_; }
  QString detail() const;
  void end();

 private:
  void writeBlock();

  StageHost& host_;
  quint8 address_ = 0;
  QByteArray image_;
  bool active_ = false;
  int block_ = 0;
  StageProgress progress_;
};

}  // namespace orvane::engine
