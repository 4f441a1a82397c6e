#include "engine/EngineStages.h"

#include "engine/IpPacket.h"

#include <algorithm>
#include <string_view>

using namespace orvane::proto;

namespace orvane::engine {

namespace {

// The chunk of `image` at `offset` (shorter at the end), without a copy: the request is
// built from it at once, while the image stays untouched.
QByteArray chunkOf(const QByteArray& image, qint64 offset) {
  const qint64 length = std::min<qint64>(kChunkSize, std::max<qint64>(0, image.size() - offset));
  return QByteArray::fromRawData(image.constData() + offset, length);
}

// An UploadAnswer whose status text holds "BytesWritten": what decodeUploadAnswer makes a
// successful chunk acknowledgement of.
bool chunkAcknowledged(const QByteArray& answer) {
  if (answer.size() <= kFrameOverhead || answer.at(0) != 0 || quint8(answer.at(1)) != UploadAnswer) return false;
  const std::string_view text(answer.constData() + kHeaderSize, size_t(answer.size() - kFrameOverhead));
  return text.find("BytesWritten") != std::string_view::npos;
}

// `detail` after where the transfer stood, when it stood anywhere.
QString after(const QString& where, const QString& detail) {
  return where.isEmpty() ? detail : where + QStringLiteral(", ") + detail;
}

}  // namespace

QString answerDetail(const QByteArray& answer) { return QStringLiteral("answer ") + frameExcerpt(answer); }

std::optional<int> StageProgress::rise(int percent) {
  if (percent <= last_) return std::nullopt;
  last_ = percent;
  return percent;
}

// ====================================================================================
// Upload through the file port
// ====================================================================================

StageStatus ImageUpload::start(Kind kind, const QByteArray& file) {
  const bool bin = kind == Kind::Bin;
  image_ = bin ? binUploadImage(file) : file;
  if (image_.size() >= kMaxImageSize) {
    // The 24-bit offsets would wrap and overwrite the start of the device's memory.
    const QString detail = QStringLiteral("image %1 bytes").arg(image_.size());
    end();
    return StageStatus::refused(QStringLiteral("%1 file too large: an upload holds at most %2 bytes.")
                                    .arg(bin ? QStringLiteral("Bin") : QStringLiteral("Web"))
                                    .arg(kMaxImageSize - 1),
                                detail);
  }
  if (!host_.connected()) {
    end();
    return StageStatus::refused(bin ? QStringLiteral("Load bin files error. Socket not active !")
                                    : QStringLiteral("Load web files error. Socket not active !"));
  }
  active_ = true;
  chunksSent_ = 0;
  progress_.restart();
  host_.markWritten();
  host_.send(uploadStartRequest(), Awaited::UploadStarted);
  return StageStatus::going();
}

StageStatus ImageUpload::takeAnswer(const QByteArray& answer) {
  if (!host_.connected()) return fail(QStringLiteral("File upload error. Socket error !"), false, answerDetail(answer));
  // The answer of nearly every exchange: the chunk in flight acknowledged. Taken from the
  // bytes as they are, without decoding the text; everything else goes the long way.
  if (active_ && host_.awaited() == Awaited::ChunkWritten && chunkAcknowledged(answer)) {
    host_.takeAnswer(Awaited::ChunkWritten);
    return sendNextChunk();
  }
  const DecodedUpload decoded = decodeUploadAnswer(answer);
  const QString invalid = QStringLiteral("File upload error. Invalid answer from device !");
  // Lock-step: each answer belongs to the one request in flight; an answer that nothing
  // waits for would otherwise be counted for a request that has not been answered yet.
  if (!decoded.isUploadAnswer || !active_ || host_.awaited() == Awaited::None)
    return fail(invalid, true, answerDetail(answer));
  if (!decoded.success) return fail(QStringLiteral("File upload error : ") + decoded.text, true, answerDetail(answer));
  // A chunk is acknowledged with "BytesWritten" only: a second acknowledgement of the start
  // ("MemoryErased") is no answer to the chunk in flight.
  if (!host_.takeAnswer(Awaited::UploadStarted) && !(decoded.bytesWritten && host_.takeAnswer(Awaited::ChunkWritten)))
    return fail(invalid, true, answerDetail(answer));
  return sendNextChunk();
}

// One chunk per acknowledgement; the acknowledgement of the last one ends the upload.
StageStatus ImageUpload::sendNextChunk() {
  const qint64 total = image_.size();
  const qint64 offset = qint64(kChunkSize) * chunksSent_;
  const qint64 remaining = total - offset;
  if (remaining <= 0) {
    end();
    return StageStatus::finished();
  }
  host_.send(uploadDataRequest(quint32(offset), chunkOf(image_, offset)), Awaited::ChunkWritten);
  ++chunksSent_;
  return StageStatus::going(progress_.rise(remaining > kChunkSize ? int(offset * 100 / total) : 100));
}

QString ImageUpload::detail() const {
  if (!active_) return {};
  // 0 chunks sent: only the start request has gone out.
  if (chunksSent_ == 0) return QStringLiteral("upload start");
  return QStringLiteral("upload chunk %1 (offset %2)").arg(chunksSent_ - 1).arg(qint64(kChunkSize) * (chunksSent_ - 1));
}

StageStatus ImageUpload::fail(const QString& message, bool close, const QString& detail) {
  const QString where = this->detail();
  end();
  return StageStatus::failed(message, close, after(where, detail));
}

void ImageUpload::end() {
  image_.clear();
  active_ = false;
}

// ====================================================================================
// Readback
// ====================================================================================

ReadbackCheck::Result ReadbackCheck::run(const QString& ip, quint16 httpPort, int timeoutMs,
                                         const QByteArray& binFile) {
  const ReadbackResponse response = client_.fetch(ip, httpPort, timeoutMs);
  if (!response.succeeded) {
    // A redirection gets the length report only.
    if (response.status == 302) return {Result::Short, 0, {}};
    return {Result::RequestFailed, 0,
            QStringLiteral(" [device %1, HTTP port %2, %3]").arg(ip).arg(httpPort).arg(response.failure)};
  }
  const int position = compareReadback(response.body, binReadbackExpected(binFile));
  if (position == -1) return {Result::Same, 0, {}};
  if (position == 0) return {Result::Short, 0, {}};
  return {Result::DiffersAt, position, {}};
}

// ====================================================================================
// Activation and reset
// ====================================================================================

void Activation::activate(qint64 binSize) {
  host_.markActivation(ActivationTarget::Network);
  host_.send(activationRequest(binSize), Awaited::None);
}

void Activation::reset() {
  host_.markWritten();
  host_.send(resetRequest(), Awaited::None);
}

// ====================================================================================
// Flashing wait and restart
// ====================================================================================

void FlashWait::begin() {
  leftMs_ = flashWaitMs_;
  restartDeadline_.setRemainingTime(restartTimeoutMs_, Qt::PreciseTimer);
  attempts_ = 0;
  restartNoteDue_ = QDeadlineTimer();
  readAnnounced_ = false;
  progress_.restart();
}

void FlashWait::forget() {
  restartDeadline_ = QDeadlineTimer();   // expired: no flashing wait has begun
  attempts_ = 0;
}

StageStatus FlashWait::step() {
  if (leftMs_ <= 0) return StageStatus::finished();
  leftMs_ -= stepMs_;
  const qint64 waitedMs = flashWaitMs_ - std::max(0, leftMs_);
  return StageStatus::going(progress_.rise(int(waitedMs * 100 / flashWaitMs_)));
}

bool FlashWait::firstRead() { return !std::exchange(readAnnounced_, true); }

bool FlashWait::mayRetry() const { return restartTimeoutMs_ > flashWaitMs_ && !restartDeadline_.hasExpired(); }

std::optional<qint64> FlashWait::retry() {
  const qint64 secondsLeft = (restartDeadline_.remainingTime() + 999) / 1000;
  leftMs_ = 0;
  ++attempts_;
  if (!restartNoteDue_.hasExpired()) return std::nullopt;
  restartNoteDue_.setRemainingTime(kRestartNoteIntervalMs);
  return secondsLeft;
}

// ====================================================================================
// I2C transfer through the gateway
// ====================================================================================

StageStatus I2cTransfer::start(quint8 address, const QByteArray& bi2File) {
  address_ = address;
  image_ = i2cImage(bi2File, 0xFF);
  block_ = 0;
  progress_.restart();
  if (!host_.connected()) {
    end();
    return StageStatus::refused(QStringLiteral("Load bi2 files error. Socket not active !"));
  }
  active_ = true;
  writeBlock();
  return StageStatus::going();
}

void I2cTransfer::writeBlock() {
  host_.markWritten();
  const qint64 offset = qint64(kChunkSize) * block_;
  host_.send(i2cBlockWriteRequest(address_, quint32(offset), chunkOf(image_, offset)), Awaited::BlockWritten);
}

StageStatus I2cTransfer::blockWritten() {
  host_.send(i2cBlockReadBackRequest(address_, quint32(qint64(kChunkSize) * block_)), Awaited::BlockReadBack);
  return StageStatus::going();
}

StageStatus I2cTransfer::blockReadBack(const QByteArray& block) {
  const qint64 start = qint64(kChunkSize) * block_;
  for (int i = 0; i < kChunkSize; ++i) {
    if (image_.at(start + i) == block.at(i)) continue;
    const QString detail = QStringLiteral("written %1, read back %2")
                               .arg(quint8(image_.at(start + i)), 2, 16, QLatin1Char('0'))
                               .arg(quint8(block.at(i)), 2, 16, QLatin1Char('0'));
    const QString where = this->detail();
    end();
    return StageStatus::failed(QStringLiteral("Writing ERROR @ pos %1").arg(start + i), false, after(where, detail));
  }
  ++block_;
  const qint64 length = image_.size();
  const qint64 done = qint64(kChunkSize) * block_;
  if (length - done <= 0) {
    end();
    return StageStatus::finished(progress_.rise(100));
  }
  const std::optional<int> percent = progress_.rise(int(done * 100 / length));
  writeBlock();
  return StageStatus::going(percent);
}

StageStatus I2cTransfer::startFlashing(qint64 bi2Size) {
  if (!host_.connected()) {
    end();
    return StageStatus::refused(QStringLiteral("Start I2C device flashing error. Socket not active !"));
  }
  host_.markActivation(ActivationTarget::I2c);
  host_.send(i2cStartFlashingRequest(address_, quint32(i2cImageLength(bi2Size))), Awaited::None);
  return StageStatus::going();
}

QString I2cTransfer::detail() const {
  if (!active_) return {};
  return QStringLiteral("I2C block %1 (offset %2)").arg(block_).arg(qint64(kChunkSize) * block_);
}

void I2cTransfer::end() {
  image_.clear();
  active_ = false;
}

}  // namespace orvane::engine
