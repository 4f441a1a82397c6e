// The engine's stages on their own, each driven through its public interface with a fake
// host in place of the engine: what each sends, the progress it reports (never down within
// the stage), and how it ends, refuses or fails.
#include "support/EngineProbe.h"

#include "engine/EngineStages.h"
#include "engine/IpPacket.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

namespace engine_stages_test {

namespace {

using namespace orvane::engine;
using orvane::test::answerFrame;

// The engine's side of the stages: one connection that records what goes out and the
// wait of the one request in flight.
class FakeHost final : public StageHost {
 public:
  // Tests set online to false to reach the refusal paths, and every refusal they check leaves sent
  // and marks empty.
  bool connected() const override { return online; }
  // Every packet is recorded, but only a non-None wait replaces the recorded one, so a request
  // that awaits nothing (the reset below) leaves host.awaited() at whatever it was.
  void send(const QByteArray& packet, Awaited answer) override {
    sent << packet;
    if (answer != Awaited::None) waiting = answer;
  }
  Awaited awaited() const override { return waiting; }
  // The wait clears only when the shape matches the one recorded; a mismatch or no wait returns
  // false and leaves waiting untouched. The I2C tests call this themselves, in the engine's place,
  // before handing a block to the stage.
  bool takeAnswer(Awaited shape) override {
    if (waiting == Awaited::None || waiting != shape) return false;
    waiting = Awaited::None;
    return true;
  }
  void markWritten() override { marks << QStringLiteral("written"); }
  // The packet count is taken here so a test can tell that the mark came before the activation
  // request: 0 for a lone activation, 4 after two written and read-back I2C blocks.
  void markActivation(ActivationTarget target) override {
    marks << (target == ActivationTarget::Network ? QStringLiteral("activation") : QStringLiteral("i2c activation"));
    // The observer is told before the request goes out.
    sentAtActivation = sent.size();
  }

  bool online = true;
  QList<QByteArray> sent;
  Awaited waiting = Awaited::None;
  QStringList marks;
  // -1 until an activation is marked.
  qsizetype sentAtActivation = -1;
};

// The frame is the fixed header bytes, then one byte holding the body's length (12 for
// "MemoryErased"), then the text, handed to answerFrame as spaced hex. A single length byte limits
// the body to 255 characters.
QByteArray uploadAnswer(const char* text) {
  const QByteArray body(text);
  const QByteArray header = QByteArray::fromHex("0033000000") + char(body.size());
  return answerFrame((header + body).toHex(' ').constData());
}

// Every percent of a stage's statuses, in order.
struct Percents {
  QList<int> values;
  // Statuses without a percent, such as the one start returns, are skipped, so values holds only
  // the reported percents in order.
  void take(const StageStatus& status) {
    if (status.percent) values << *status.percent;
  }
};

// 130 bytes make a start request plus three chunks at offsets 0, 64 and 128, the last holding only
// 2 bytes.
TEST(ImageUploadStage, UploadsChunkByChunkWithRisingProgress) {
  FakeHost host;
  ImageUpload upload(host);
  const QByteArray web(130, 'w');
  Percents percents;
  StageStatus status = upload.start(ImageUpload::Kind::Web, web);
  ASSERT_EQ(status.kind, StageStatus::Going);
  EXPECT_EQ(host.sent, QList<QByteArray>{orvane::proto::uploadStartRequest()});
  EXPECT_EQ(host.marks, QStringList{"written"});
  EXPECT_EQ(upload.detail(), "upload start");
  status = upload.takeAnswer(uploadAnswer("MemoryErased"));
  percents.take(status);
  int answers = 0;
  // Capped at ten answers so a stage that never finishes fails the test instead of looping
  // forever.
  while (status.kind == StageStatus::Going && answers++ < 10) {
    // Each chunk goes out awaiting ChunkWritten, so a BytesWritten answer is only ever taken for a
    // chunk in flight.
    ASSERT_EQ(host.awaited(), Awaited::ChunkWritten);
    status = upload.takeAnswer(uploadAnswer("BytesWritten"));
    percents.take(status);
  }
  EXPECT_EQ(status.kind, StageStatus::Finished);
  // Four answers yield three percents: 0 after the erase, then 49 and 100. The exact values fix
  // the stage's rounding.
  EXPECT_EQ(percents.values, (QList<int>{0, 49, 100}));
  ASSERT_EQ(host.sent.size(), 4);
  // The final chunk is sent short, at offset 128 with the remaining 2 bytes, not padded to 64.
  EXPECT_EQ(host.sent[3], orvane::proto::uploadDataRequest(128, web.mid(128)));
  // Once finished, the stage is inactive and its detail is empty again.
  EXPECT_FALSE(upload.active());
  EXPECT_EQ(upload.detail(), QString());
}

// A web file of exactly kMaxImageSize bytes is already refused, and so is any file while the host
// is offline, whatever its kind.
TEST(ImageUploadStage, RefusesToStartAndFailsOnTheDevicesRefusal) {
  struct Case {
    const char* name;
    ImageUpload::Kind kind;
    QByteArray file;
    bool online;
    QString message;
  };
  const Case cases[] = {
      {"web too large", ImageUpload::Kind::Web, QByteArray(int(orvane::proto::kMaxImageSize), 'w'), true,
       "Web file too large: an upload holds at most 16777215 bytes."},
      {"bin without socket", ImageUpload::Kind::Bin, orvane::test::pathBin(), false,
       "Load bin files error. Socket not active !"},
      {"web without socket", ImageUpload::Kind::Web, QByteArray(10, 'w'), false,
       "Load web files error. Socket not active !"},
  };
  // Each case uses a fresh host; a refusal must send nothing and leave the stage inactive.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.online = c.online;
    ImageUpload upload(host);
    const StageStatus status = upload.start(c.kind, c.file);
    EXPECT_EQ(status.kind, StageStatus::Refused);
    EXPECT_EQ(status.message, c.message);
    EXPECT_TRUE(host.sent.isEmpty());
    EXPECT_FALSE(upload.active());
  }

  // After the erase answer, a refusal of chunk 0 fails the stage, asks for the connection to
  // close, and gives a detail that names the chunk, its offset and the answer's bytes.
  FakeHost host;
  ImageUpload upload(host);
  upload.start(ImageUpload::Kind::Web, QByteArray(130, 'w'));
  upload.takeAnswer(uploadAnswer("MemoryErased"));
  const StageStatus refused = upload.takeAnswer(uploadAnswer("MemoryFull"));
  EXPECT_EQ(refused.kind, StageStatus::Failed);
  EXPECT_EQ(refused.message, "File upload error : MemoryFull");
  EXPECT_TRUE(refused.close);
  EXPECT_TRUE(refused.detail.startsWith("upload chunk 0 (offset 0), answer ")) << refused.detail.toStdString();
  EXPECT_FALSE(upload.active());
  // An answer that no upload waits for is an invalid answer.
  const StageStatus stray = upload.takeAnswer(uploadAnswer("BytesWritten"));
  EXPECT_EQ(stray.kind, StageStatus::Failed);
  EXPECT_EQ(stray.message, "File upload error. Invalid answer from device !");
}

// The loop is bounded at 100 steps so a wait that never finishes cannot hang the test. is_sorted
// only requires the percents never to fall; repeats are allowed here.
TEST(FlashWaitStage, CountsTheTimeWaitedUpTo100ThenEnds) {
  FlashWait wait(600, 20, 600);
  wait.begin();
  QList<int> percents;
  StageStatus status = wait.step();
  for (int steps = 0; status.kind == StageStatus::Going && steps < 100; ++steps) {
    if (status.percent) percents << *status.percent;
    status = wait.step();
  }
  EXPECT_EQ(status.kind, StageStatus::Finished);
  ASSERT_EQ(percents.size(), 30);
  EXPECT_EQ(percents.first(), 3);
  EXPECT_EQ(percents.last(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  // Steps finer than a percent report each percent once.
  FlashWait fine(10000, 20, 10000);
  fine.begin();
  percents.clear();
  for (status = fine.step(); status.kind == StageStatus::Going; status = fine.step())
    if (status.percent) percents << *status.percent;
  EXPECT_EQ(percents.size(), 101);
  EXPECT_EQ(percents.last(), 100);
  // adjacent_find with greater_equal finds the first pair where a value is not below the next one;
  // finding none proves strictly rising percents.
  EXPECT_TRUE(std::adjacent_find(percents.begin(), percents.end(), std::greater_equal<int>()) == percents.end());
}

// With equal first and third arguments there is nothing to retry. With 100 and 3000, retries are
// allowed once begin() has run.
TEST(FlashWaitStage, RetriesUntilTheRestartDeadlineAndSaysSoNowAndThen) {
  FlashWait single(600, 20, 600);
  single.begin();
  EXPECT_FALSE(single.mayRetry()) << "a restart deadline within the wait: one attempt only";

  FlashWait wait(100, 20, 3000);
  EXPECT_FALSE(wait.mayRetry()) << "no flashing wait has begun";
  wait.begin();
  // Only the first read after begin() counts as the first.
  EXPECT_TRUE(wait.firstRead());
  EXPECT_FALSE(wait.firstRead());
  ASSERT_TRUE(wait.mayRetry());
  // The first retry returns a note at once. A second retry within kRestartNoteIntervalMs returns
  // none, yet it still counts as an attempt.
  const std::optional<qint64> first = wait.retry();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 3);
  EXPECT_FALSE(wait.retry().has_value()) << "said again only after " << FlashWait::kRestartNoteIntervalMs << " ms";
  EXPECT_EQ(wait.attempts(), 2);
  // A step after an attempt ends the wait as Finished.
  EXPECT_EQ(wait.step().kind, StageStatus::Finished) << "an attempt connects at the next step";
  // forget() clears the attempts and makes mayRetry false again, as before begin().
  wait.forget();
  EXPECT_FALSE(wait.mayRetry());
  EXPECT_EQ(wait.attempts(), 0);
}

// Each block is written awaiting BlockWritten, then read back awaiting BlockReadBack. Handing back
// the image's own 64 bytes makes the comparison succeed, and a percent is reported per block: 50,
// then 100.
TEST(I2cTransferStage, WritesAndReadsBackEachBlockThenStartsTheFlashing) {
  FakeHost host;
  I2cTransfer transfer(host);
  const QByteArray bi2 = orvane::test::pathBi2();   // 100 bytes: an image of two blocks
  const QByteArray image = orvane::proto::i2cImage(bi2, 0xFF);
  ASSERT_EQ(transfer.start(80, bi2).kind, StageStatus::Going);
  EXPECT_EQ(transfer.detail(), "I2C block 0 (offset 0)");
  Percents percents;
  StageStatus status;
  for (int block = 0; block < 2; ++block) {
    ASSERT_TRUE(host.takeAnswer(Awaited::BlockWritten));
    EXPECT_EQ(transfer.blockWritten().kind, StageStatus::Going);
    ASSERT_TRUE(host.takeAnswer(Awaited::BlockReadBack));
    status = transfer.blockReadBack(image.mid(64 * block, 64));
    percents.take(status);
  }
  EXPECT_EQ(status.kind, StageStatus::Finished);
  EXPECT_EQ(percents.values, (QList<int>{50, 100}));
  EXPECT_FALSE(transfer.active());
  ASSERT_EQ(host.sent.size(), 4);
  // The second block's write and read-back both use offset 64.
  EXPECT_EQ(host.sent[2], orvane::proto::i2cBlockWriteRequest(80, 64, image.mid(64, 64)));
  EXPECT_EQ(host.sent[3], orvane::proto::i2cBlockReadBackRequest(80, 64));

  // The start request carries the padded image's length (image.size()), not the 100-byte file's
  // length.
  EXPECT_EQ(transfer.startFlashing(bi2.size()).kind, StageStatus::Going);
  EXPECT_EQ(host.marks, (QStringList{"written", "written", "i2c activation"}));
  EXPECT_EQ(host.sentAtActivation, 4) << "the activation is marked before its request goes out";
  EXPECT_EQ(host.sent.last(), orvane::proto::i2cStartFlashingRequest(80, quint32(image.size())));
}

// Flipping the low bit of byte 7 of block 0 fails at position 7. Unlike an upload refusal, close
// stays false, and no second block is written.
TEST(I2cTransferStage, ABlockReadBackThatDiffersEndsTheTransfer) {
  FakeHost host;
  I2cTransfer transfer(host);
  const QByteArray bi2 = orvane::test::pathBi2();
  const QByteArray image = orvane::proto::i2cImage(bi2, 0xFF);
  transfer.start(80, bi2);
  host.takeAnswer(Awaited::BlockWritten);
  transfer.blockWritten();
  host.takeAnswer(Awaited::BlockReadBack);
  QByteArray block = image.left(64);
  block[7] = char(block[7] ^ 0x01);
  const StageStatus status = transfer.blockReadBack(block);
  EXPECT_EQ(status.kind, StageStatus::Failed);
  EXPECT_EQ(status.message, "Writing ERROR @ pos 7");
  EXPECT_FALSE(status.close);
  EXPECT_TRUE(status.detail.startsWith("I2C block 0 (offset 0), written ")) << status.detail.toStdString();
  EXPECT_FALSE(transfer.active());
  EXPECT_EQ(host.sent.size(), 2) << "nothing more is written";

  // An offline host refuses both the transfer and the start of flashing, with no packet sent and
  // no mark made.
  FakeHost offline;
  offline.online = false;
  I2cTransfer refused(offline);
  EXPECT_EQ(refused.start(80, bi2).message, "Load bi2 files error. Socket not active !");
  EXPECT_EQ(refused.startFlashing(bi2.size()).message, "Start I2C device flashing error. Socket not active !");
  EXPECT_TRUE(offline.sent.isEmpty());
  EXPECT_TRUE(offline.marks.isEmpty());
}

// The activation is marked with nothing yet sent (0). The reset that follows is marked as written
// and leaves no wait behind.
TEST(ActivationStage, MarksTheActivationBeforeItsRequestAndTheResetAsWritten) {
  FakeHost host;
  Activation activation(host);
  activation.activate(1000);
  EXPECT_EQ(host.sentAtActivation, 0);
  activation.reset();
  EXPECT_EQ(host.sent, (QList<QByteArray>{orvane::proto::activationRequest(1000), orvane::proto::resetRequest()}));
  EXPECT_EQ(host.marks, (QStringList{"activation", "written"}));
  EXPECT_EQ(host.awaited(), Awaited::None);
}

}  // namespace

}  // namespace engine_stages_test
