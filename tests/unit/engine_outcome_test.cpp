// How a run ends, against the loopback device (127.0.0.1, ephemeral ports): the end
// report (result, written, activated, reason), the comparisons of each device with its
// file, the batch lines, the options (check, skip, refused downgrade), the patient wait
// for a flashed device, and the stages a run passes.
#include "support/FakeDevice.h"
#include "support/GlobalStateGuard.h"

#include "common/UiHooks.h"
#include "engine/FirmwareFile.h"
#include "engine/IpPacket.h"
#include "engine/UpgradeReport.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace engine_outcome_test {

namespace {

using namespace orvane::test;
using orvane::engine::SetComparison;
using orvane::engine::UpgradeOptions;
using orvane::engine::UpgradeResult;
using orvane::engine::UpgradeStage;
using Port = FakeDevice::Port;
using Relation = SetComparison::Relation;

// The files: a .bin of type 00010001 version 1.5, a .bi2 of type 00050001 version 1.3.
const QByteArray& kBin = pathBin();
const QByteArray& kBi2 = pathBi2();
// The web file; ASkippedBinStillLetsTheWebBeUploaded expects the first kWeb.size() bytes of the
// uploaded image to be these bytes.
const QByteArray& kWeb = pathWeb();

// Records, beside the probe's reports, the end result as it stood at the first final report.
struct EndWatch {
  // Set by watch() before the engine is built, because callback() reads the probe and the engine
  // through it.
  LoopbackRig* rig = nullptr;
  // Holds at most one value: the result lastEnd() showed when the first StatusSucceeded or
  // StatusFailed arrived; a later change to lastEnd() does not appear here.
  QList<UpgradeResult> atEnd;
  // Every stage the engine's observer reported, in order, repeats included.
  QList<UpgradeStage> stages;

  // A static function with a void* owner, matching the engine's callback and context pair; each
  // status goes first to the probe, so the rig's transcript stays complete.
  static void callback(void* owner, const UpgradeStatus& status) {
    auto* w = static_cast<EndWatch*>(owner);
    EngineProbe::callback(&w->rig->probe, status);
    // The isEmpty() test keeps only the first final report, whether it is a success or a failure.
    if ((status.kind == StatusSucceeded || status.kind == StatusFailed) && w->atEnd.isEmpty())
      w->atEnd << w->rig->engine->lastEnd().result;
  }
};

// Binds a new engine of the rig (same settings and reachability test) to the watch.
void watch(LoopbackRig& rig, EndWatch& w) {
  // Must come before the engine is built, since the engine may report through callback() at any
  // time after.
  w.rig = &rig;
  // Replaces the rig's engine with one that reports to the watch; the reachability lambda records
  // each address it is asked about and returns rig.reachable as it is at the time of the call, so
  // a test may change it after watch().
  rig.engine = std::make_unique<ORVCRoVivazava>(
      rig.constructed, &EndWatch::callback, &w,
      [&rig](const QString& ip) {
        rig.pinged << ip;
        return rig.reachable;
      },
      rig.settings);
  // The replacement engine needs the same question binding as the rig's own, or the handlers the
  // tests set would not be asked.
  askThroughUiHook(*rig.engine);
  // The observer captures `w` by reference, so the watch must outlive the engine's run.
  rig.engine->setStageObserver([&w](UpgradeStage s) { w.stages << s; });
}

// Stores the identification parsed from each given file in the engine's network or i2c part before
// starting; the parse result is dereferenced, so kBin and kBi2 must carry an identification block.
// `batch` defaults to true.
bool startWith(LoopbackRig& rig, bool bin, bool bi2, bool web, const UpgradeOptions& options, bool batch = true) {
  if (bin) ORVCRoVivazava::storeFileIdentification(rig.engine->network, *orvane::parseIdentificationBlock(kBin));
  if (bi2) ORVCRoVivazava::storeFileIdentification(rig.engine->i2c, *orvane::parseIdentificationBlock(kBi2));
  // The same 80 is the value nothingWritten() passes to i2cVersionRequest when it accepts a
  // version read.
  return rig.engine->startUpgrade(QStringLiteral("127.0.0.1"), 80, bin ? &kBin : nullptr, bi2 ? &kBi2 : nullptr,
                                  web ? &kWeb : nullptr, batch, options);
}

// The lines a run adds in batch mode about how the devices compare with their files.
QStringList comparisonLines(const EngineProbe& probe) {
  // Two alternatives: an anchored one for lines starting with an optional "I2C device " and then
  // "already at " or "downgrade ", and an unanchored "Downgrade from ", so "I2C device: Downgrade
  // from 1.4 to 1.3 refused." matches through the second.
  static const QRegularExpression line(QStringLiteral("^(I2C device )?(already at |downgrade )|Downgrade from "));
  // filter() keeps the messages in their order, which the rows' `lines` compare against exactly.
  return probe.messages().filter(line);
}

// Nothing that changes a device arrived: no upload or activation on the file port, and
// only version reads on the common port (no reset, no I2C block write or flash start).
::testing::AssertionResult nothingWritten(const FakeDevice& device) {
  // Any frame at all on the file port counts as a write.
  if (!device.received(Port::File).isEmpty())
    return ::testing::AssertionFailure() << device.received(Port::File).size() << " frames on the file port";
  // The common port may carry nothing but the two version requests.
  for (const QByteArray& frame : device.received(Port::Common))
    if (frame != orvane::proto::deviceVersionRequest() && frame != orvane::proto::i2cVersionRequest(80))
      return ::testing::AssertionFailure() << "common port frame " << frame.toHex(' ').toStdString();
  // An activatedLength() of -1 is the fake device's "no activation seen", as
  // ASkippedBinStillLetsTheWebBeUploaded also expects.
  if (device.flashCount() || device.i2cFlashCount() || device.activatedLength() != -1)
    return ::testing::AssertionFailure() << "a flashing or activation was seen";
  return ::testing::AssertionSuccess();
}

// Echo: the reachability test passes. NoEcho: it fails, so start returns false. CommonRefused: the
// test passes, but the device refuses the common port.
enum class Reach { Echo, NoEcho, CommonRefused };

// One run: the device's version words and type, the reachability, the files given, and the
// expected end report, comparisons and batch lines.
struct OutcomeRow {
  const char* name;
  UpgradeOptions options;
  bool batch;
  const char* versionWord;     // the network device's (1.N: 0001000N)
  const char* i2cVersionWord;  // the I2C device's
  const char* type;            // the network device's type
  Reach reach;
  bool bin, bi2, web;
  UpgradeResult result;
  bool written, activated;
  Relation network, i2c;
  QStringList lines;     // comparisonLines(), in order
  const char* reason;    // nullptr: empty; a text ending in '*': a prefix
};

// The named constants show the positional order of UpgradeOptions: check, skip current, refuse
// downgrade.
constexpr UpgradeOptions kPlain{};
constexpr UpgradeOptions kCheck{true, false, false};
constexpr UpgradeOptions kSkip{false, true, false};
constexpr UpgradeOptions kNoDowngrade{false, false, true};
constexpr UpgradeOptions kCheckNoDowngrade{true, false, true};

// The .bin's own type, so only rows with another type see a type mismatch.
const char* const kTypeOk = "00010001";
// The trailing '*' makes the reason a prefix, because the port number that follows is ephemeral.
const char* const kConnectionError = "Error of connection on TCP port *";

// Example: "downgrade_refused" has device word 00010007 (1.7) against the file's 1.5, so the
// network comparison is a Downgrade and kNoDowngrade ends the run as Incompatible before the I2C
// device is compared, leaving it NotChecked.
const OutcomeRow kRows[] = {
    {"upgrade_all", kPlain, true, "00010000", "00010002", kTypeOk, Reach::Echo, true, true, true,
     UpgradeResult::Upgraded, true, true, SetComparison::Upgrade, SetComparison::Upgrade, {}, nullptr},
    {"check_bin_bi2", kCheck, true, "00010000", "00010002", kTypeOk, Reach::Echo, true, true, false,
     UpgradeResult::Checked, false, false, SetComparison::Upgrade, SetComparison::Upgrade, {}, nullptr},
    {"check_downgrade_same_says_nothing", kCheckNoDowngrade, true, "00010007", "00010003", kTypeOk, Reach::Echo, true,
     true, true, UpgradeResult::Checked, false, false, SetComparison::Downgrade, SetComparison::Same, {}, nullptr},
    {"check_window_downgrade_asks_nothing", kCheck, false, "00010007", "00010002", kTypeOk, Reach::Echo, true, false,
     false, UpgradeResult::Checked, false, false, SetComparison::Downgrade, SetComparison::NotChecked, {}, nullptr},
    {"check_incompatible_type", kCheck, true, "00010000", "00010002", "00020001", Reach::Echo, true, true, false,
     UpgradeResult::Checked, false, false, SetComparison::Incompatible, SetComparison::Upgrade, {}, nullptr},
    {"skip_current_all", kSkip, true, "00010005", "00010003", kTypeOk, Reach::Echo, true, true, false,
     UpgradeResult::Current, false, false, SetComparison::Same, SetComparison::Same,
     {"already at 1.5: skipped", "I2C device already at 1.3: skipped"}, nullptr},
    {"skip_current_with_web", kSkip, true, "00010005", "00010002", kTypeOk, Reach::Echo, true, false, true,
     UpgradeResult::Upgraded, true, false, SetComparison::Same, SetComparison::NotChecked,
     {"already at 1.5: skipped"}, nullptr},
    {"skip_current_i2c_only", kSkip, true, "00010000", "00010003", kTypeOk, Reach::Echo, true, true, false,
     UpgradeResult::Upgraded, true, true, SetComparison::Upgrade, SetComparison::Same,
     {"I2C device already at 1.3: skipped"}, nullptr},
    {"same_flashed_again", kPlain, true, "00010005", "00010003", kTypeOk, Reach::Echo, true, true, false,
     UpgradeResult::Upgraded, true, true, SetComparison::Same, SetComparison::Same,
     {"already at 1.5: flashing it again", "I2C device already at 1.3: flashing it again"}, nullptr},
    {"window_same_no_lines", kPlain, false, "00010005", "00010002", kTypeOk, Reach::Echo, true, false, false,
     UpgradeResult::Upgraded, true, true, SetComparison::Same, SetComparison::NotChecked, {}, nullptr},
    {"downgrade_accepted", kPlain, true, "00010007", "00010004", kTypeOk, Reach::Echo, true, true, false,
     UpgradeResult::Upgraded, true, true, SetComparison::Downgrade, SetComparison::Downgrade,
     {"downgrade 1.7 \u2192 1.5", "I2C device downgrade 1.4 \u2192 1.3"}, nullptr},
    {"downgrade_refused", kNoDowngrade, true, "00010007", "00010002", kTypeOk, Reach::Echo, true, true, false,
     UpgradeResult::Incompatible, false, false, SetComparison::Downgrade, SetComparison::NotChecked,
     {"downgrade 1.7 \u2192 1.5", "Downgrade from 1.7 to 1.5 refused."}, "Downgrade from 1.7 to 1.5 refused."},
    {"i2c_downgrade_refused", kNoDowngrade, true, "00010000", "00010004", kTypeOk, Reach::Echo, false, true, false,
     UpgradeResult::Incompatible, false, false, SetComparison::NotChecked, SetComparison::Downgrade,
     {"I2C device downgrade 1.4 \u2192 1.3", "I2C device: Downgrade from 1.4 to 1.3 refused."},
     "I2C device: Downgrade from 1.4 to 1.3 refused."},
    {"downgrade_across_major", kPlain, true, "00020000", "00010002", kTypeOk, Reach::Echo, true, false, false,
     UpgradeResult::Incompatible, false, false, SetComparison::Incompatible, SetComparison::NotChecked, {},
     "You cannot downgrade to this version !"},
    {"incompatible_type", kPlain, true, "00010000", "00010002", "00020001", Reach::Echo, true, false, true,
     UpgradeResult::Incompatible, false, false, SetComparison::Incompatible, SetComparison::NotChecked, {},
     "Type mismatch. This firmware file is not for this device !"},
    {"no_echo", kPlain, true, "00010000", "00010002", kTypeOk, Reach::NoEcho, true, true, false,
     UpgradeResult::Unreachable, false, false, SetComparison::NotChecked, SetComparison::NotChecked, {},
     "No device connected at IP address: 127.0.0.1"},
    {"check_no_echo", kCheck, true, "00010000", "00010002", kTypeOk, Reach::NoEcho, true, false, false,
     UpgradeResult::Unreachable, false, false, SetComparison::NotChecked, SetComparison::NotChecked, {},
     "No device connected at IP address: 127.0.0.1"},
    {"common_port_refused", kPlain, true, "00010000", "00010002", kTypeOk, Reach::CommonRefused, false, false, true,
     UpgradeResult::Unreachable, false, false, SetComparison::NotChecked, SetComparison::NotChecked, {},
     kConnectionError},
};

class EngineOutcome : public ::testing::TestWithParam<OutcomeRow> {};

TEST_P(EngineOutcome, EndReportComparisonsAndLines) {
  const OutcomeRow& row = GetParam();
  GlobalStateGuard guard;
  int asked = 0;
  // The window's downgrade question is Yes here; only a plain window run may ask it.
  orvane::ui::setQuestionHandler([&asked](const QString&, const QString&) {
    ++asked;
    return true;
  });
  LoopbackRig rig;
  EndWatch w;
  watch(rig, w);
  rig.device.versionWord = QByteArray::fromHex(row.versionWord);
  rig.device.i2cVersionWord = QByteArray::fromHex(row.i2cVersionWord);
  rig.device.type = QByteArray::fromHex(row.type);
  // Only NoEcho makes the reachability test fail; CommonRefused is reachable, and the refusal
  // comes at the connection.
  rig.reachable = row.reach != Reach::NoEcho;
  if (row.reach == Reach::CommonRefused) rig.device.refuse(Port::Common);

  const bool started = startWith(rig, row.bin, row.bi2, row.web, row.options, row.batch);
  // start returns false only when the reachability test fails, yet the run still reaches its end,
  // which runToEnd() asserts.
  EXPECT_EQ(started, row.reach != Reach::NoEcho);
  ASSERT_TRUE(rig.runToEnd());
  const QString transcript = rig.probe.transcript().join('\n');
  // Upgraded, Current and Checked must end with at least one success report; every other result
  // must end with a failure.
  const bool success = row.result == UpgradeResult::Upgraded || row.result == UpgradeResult::Current ||
                       row.result == UpgradeResult::Checked;
  EXPECT_EQ(rig.probe.count(success ? StatusSucceeded : StatusFailed) > 0, true) << transcript.toStdString();
  EXPECT_TRUE(rig.probe.noSuccessAfterFailure());

  const orvane::engine::UpgradeEnd& end = rig.engine->lastEnd();
  // The end result must already be set when the first final report goes out, not just after it.
  EXPECT_EQ(w.atEnd, QList<UpgradeResult>{row.result}) << "the result as the first final report found it";
  EXPECT_EQ(end.result, row.result) << transcript.toStdString();
  EXPECT_EQ(end.written, row.written);
  EXPECT_EQ(end.activated, row.activated);
  // chopped(1) removes the '*' and leaves the prefix, e.g. "Error of connection on TCP port ".
  const QString reason = row.reason ? QString::fromUtf8(row.reason) : QString();
  if (reason.endsWith('*')) {
    EXPECT_TRUE(end.reason.startsWith(reason.chopped(1))) << end.reason.toStdString();
  } else {
    EXPECT_EQ(end.reason, reason);
  }
  EXPECT_EQ(rig.engine->networkComparison().relation, row.network);
  EXPECT_EQ(rig.engine->i2cComparison().relation, row.i2c);
  // The batch lines must match in content and in order; window rows expect none.
  EXPECT_EQ(comparisonLines(rig.probe), row.lines) << transcript.toStdString();
  if (!row.written) {
    // Checked only for rows that write nothing; for a written run a firmware flash is still
    // possible.
    EXPECT_TRUE(nothingWritten(rig.device));
  }
  // A firmware is flashed exactly when the run says it activated one.
  EXPECT_EQ(rig.device.flashCount() + rig.device.i2cFlashCount() > 0, row.activated);
  // No row expects a question: batch runs never ask, and the two window rows have either a Same
  // comparison or the check option.
  EXPECT_EQ(asked, 0);
  // value() on an empty list returns a default-constructed stage instead of failing, so the
  // comparison fails cleanly when nothing was reported.
  EXPECT_EQ(w.stages.value(w.stages.size() - 1), UpgradeStage::Done);
  EXPECT_EQ(rig.engine->currentState(), kTerminalState);
}

// gtest takes each row's name as the test's name, which is why the names here use only letters and
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, EngineOutcome, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The device's 1.5 equals the .bin's 1.5, so with kSkip the .bin is skipped and only the web file
// is sent.
TEST(EngineOutcomeDetails, ASkippedBinStillLetsTheWebBeUploaded) {
  LoopbackRig rig;
  rig.device.versionWord = QByteArray::fromHex("00010005");
  ASSERT_TRUE(startWith(rig, true, false, true, kSkip));
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(rig.engine->lastEnd().result, UpgradeResult::Upgraded);
  EXPECT_EQ(rig.device.uploadedImage().left(kWeb.size()), kWeb);
  // -1: no activation was seen; together with no flash and no HTTP request, this shows nothing of
  // the .bin was read back or activated.
  EXPECT_EQ(rig.device.activatedLength(), -1);
  EXPECT_EQ(rig.device.flashCount(), 0);
  EXPECT_TRUE(rig.device.httpRequests().isEmpty());   // no readback of a .bin
  EXPECT_FALSE(rig.probe.messages().contains("Upload bin file."));
  EXPECT_TRUE(rig.probe.messages().contains("Uploading web file."));
}

// Types 00020001 and 00060001 differ from the files' 00010001 and 00050001, so both comparisons
// are Incompatible.
TEST(EngineOutcomeDetails, AnIncompatibleFileIsNamedInItsComparison) {
  LoopbackRig rig;
  rig.device.type = QByteArray::fromHex("00020001");
  rig.device.i2cType = QByteArray::fromHex("00060001");
  ASSERT_TRUE(startWith(rig, true, true, false, kCheck));
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(rig.engine->networkComparison().reason, "Type mismatch. This firmware file is not for this device !");
  EXPECT_EQ(rig.engine->i2cComparison().reason, "Type mismatch. This firmware file is not for this I2C device !");
  // A check run still ends as Checked, with an empty reason, even though both files are
  // incompatible; the reasons stay in the comparisons.
  EXPECT_EQ(rig.engine->lastEnd().result, UpgradeResult::Checked);
  EXPECT_TRUE(rig.engine->lastEnd().reason.isEmpty());
  // The next run starts from nothing known.
  rig.reachable = false;
  EXPECT_FALSE(startWith(rig, true, true, false, kCheck));
  EXPECT_EQ(rig.engine->networkComparison().relation, SetComparison::NotChecked);
  EXPECT_EQ(rig.engine->i2cComparison().relation, SetComparison::NotChecked);
  EXPECT_EQ(rig.engine->lastEnd().result, UpgradeResult::Unreachable);
}

// The first version read: no answer, or a closed connection, is an unreachable device; an
// answer that makes no sense comes from a device that is there.
TEST(EngineOutcomeDetails, TheFirstVersionReadDecidesReachability) {
  using Reply = FakeDevice::Reply;
  // Silence and a closed connection at the first version read mean no device; an answer, even one
  // that makes no sense, ends the run as Failed.
  const std::pair<Reply, UpgradeResult> cases[] = {
      {Reply{Reply::Silent, {}, {}}, UpgradeResult::Unreachable},
      {Reply{Reply::Close, {}, {}}, UpgradeResult::Unreachable},
      {Reply{Reply::Bytes, answerFrame("00 7F 00 00 00 01 00"), {}}, UpgradeResult::Failed},
  };
  for (const auto& [reply, result] : cases) {
    SCOPED_TRACE(int(reply.kind));
    // A 300 ms answer timeout keeps the Silent case short.
    LoopbackRig rig([](EngineSettings& s) { s.answerTimeoutMs = 300; });
    // Only the first common-port request is scripted: the first version read.
    rig.device.script = [reply](Port port, int index, const QByteArray&) {
      return port == Port::Common && index == 1 ? reply : Reply{};
    };
    ASSERT_TRUE(startWith(rig, true, false, true, kPlain));
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_EQ(rig.engine->lastEnd().result, result) << rig.probe.transcript().join('\n').toStdString();
    // All three cases stop at Checking, before anything is written or compared.
    EXPECT_EQ(rig.engine->lastEnd().stage, UpgradeStage::Checking);
    EXPECT_FALSE(rig.engine->lastEnd().written);
    EXPECT_EQ(rig.engine->networkComparison().relation, SetComparison::NotChecked);
  }
}

// The device comes back at 1.4 against the file's 1.5: the firmware was written and activated, yet
// the run ends as Failed at VerifyingBin.
TEST(EngineOutcomeDetails, AVersionMismatchAfterFlashingIsAFailure) {
  LoopbackRig rig;
  rig.device.versionAfterFlash = QByteArray::fromHex("00010004");
  ASSERT_TRUE(startWith(rig, true, false, false, kPlain));
  ASSERT_TRUE(rig.runToEnd());
  const orvane::engine::UpgradeEnd& end = rig.engine->lastEnd();
  EXPECT_EQ(end.result, UpgradeResult::Failed);
  EXPECT_TRUE(end.written);
  EXPECT_TRUE(end.activated);
  EXPECT_EQ(end.stage, UpgradeStage::VerifyingBin);
  EXPECT_EQ(end.reason, "Device version not equal to the file version.");
}

// A window run (batch false) with device 1.7 and file 1.5: the downgrade question is asked exactly
// once, answered No, and the run ends Incompatible with nothing written.
TEST(EngineOutcomeDetails, TheOperatorsNoToADowngradeIsIncompatible) {
  GlobalStateGuard guard;
  LoopbackRig rig;
  rig.device.versionWord = QByteArray::fromHex("00010007");
  int asked = 0;
  orvane::ui::setQuestionHandler([&asked](const QString&, const QString&) {
    ++asked;
    return false;
  });
  ASSERT_TRUE(startWith(rig, true, false, false, kPlain, false));
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(rig.engine->lastEnd().result, UpgradeResult::Incompatible);
  EXPECT_EQ(rig.engine->lastEnd().reason, "Type or version error.");
  EXPECT_EQ(rig.engine->networkComparison().relation, SetComparison::Downgrade);
  EXPECT_TRUE(nothingWritten(rig.device));
}

// --- The restart after flashing ------------------------------------------------------

const QRegularExpression kStillRestarting(QStringLiteral("^Device still restarting, trying again \\(\\d+ s left\\)\\.$"));
// Like kStillRestarting, but for the I2C device; both are anchored at both ends, so a line must be
// exactly this text, with any number of seconds.
const QRegularExpression kI2cStillRestarting(
    QStringLiteral("^I2C device still restarting, trying again \\(\\d+ s left\\)\\.$"));

// The device's restart time set against the engine's deadline for the wait.
struct RestartRow {
  const char* name;
  bool bin, bi2;
  int restartMs;          // how long the device restarts
  int restartTimeoutMs;   // the engine's deadline
  UpgradeResult result;
  bool retries;           // "still restarting" lines are seen
};

// 1200 ms within 8000 ms: the device comes back and the run ends Upgraded after retries. 600000 ms
// against 1500 ms: it never comes back and ends Unconfirmed. A 600 ms deadline allows a single
// attempt, so no retry line appears.
const RestartRow kRestartRows[] = {
    {"bin_back_before_deadline", true, false, 1200, 8000, UpgradeResult::Upgraded, true},
    {"bi2_back_before_deadline", false, true, 1200, 8000, UpgradeResult::Upgraded, true},
    {"bin_never_back", true, false, 600000, 1500, UpgradeResult::Unconfirmed, true},
    {"bi2_never_back", false, true, 600000, 1500, UpgradeResult::Unconfirmed, true},
    {"bin_single_attempt", true, false, 600000, 600, UpgradeResult::Unconfirmed, false},
};

class EngineRestart : public ::testing::TestWithParam<RestartRow> {};

TEST_P(EngineRestart, WaitsForTheDeviceUntilTheDeadline) {
  const RestartRow& row = GetParam();
  // The deadline is an engine setting, so it must be set when the rig is built, before watch()
  // builds the engine from those settings.
  LoopbackRig rig([&row](EngineSettings& s) { s.restartTimeoutMs = row.restartTimeoutMs; });
  EndWatch w;
  watch(rig, w);
  rig.device.restartMs = row.restartMs;
  ASSERT_TRUE(startWith(rig, row.bin, row.bi2, false, kPlain, false));
  // A longer limit than usual, since these runs wait for a restart.
  ASSERT_TRUE(rig.runToEnd(30000));
  const QStringList t = rig.probe.transcript();
  const orvane::engine::UpgradeEnd& end = rig.engine->lastEnd();
  EXPECT_EQ(end.result, row.result) << t.join('\n').toStdString();
  EXPECT_EQ(w.atEnd, QList<UpgradeResult>{row.result});
  EXPECT_TRUE(end.written);
  EXPECT_TRUE(end.activated);
  // The .bin rows look for the network device's retry lines, the .bi2 rows for the I2C device's.
  const QRegularExpression& still = row.bin ? kStillRestarting : kI2cStillRestarting;
  const QStringList retries = rig.probe.messages().filter(still);
  EXPECT_EQ(!retries.isEmpty(), row.retries) << t.join('\n').toStdString();
  // Said at the first attempt, then at most every 10 s: every wait here is shorter.
  EXPECT_LE(retries.size(), 1) << t.join('\n').toStdString();
  // The lines come only after the flashing wait, never after the end.
  const qsizetype flashing = t.indexOf(row.bin ? "M:Flashing." : "M:Flashing I2C device.");
  for (qsizetype i = 0; i < t.size(); ++i)
    if (t[i].mid(2).contains(still)) {
      EXPECT_GT(i, flashing);
      // The retry lines must also come before the run's final "S" or "F".
      EXPECT_LT(i, t.indexOf(row.result == UpgradeResult::Upgraded ? "S" : "F"));
    }
  if (row.result == UpgradeResult::Upgraded) {
    EXPECT_EQ(t.last(), "S");
    EXPECT_EQ(rig.probe.count(StatusFailed), 0);
    // The version read is announced once, however many attempts it takes.
    EXPECT_EQ(t.count(row.bin ? "M:Read new firmware version." : "M:Read new firmware I2C version."), 1);
    // The line just before the final "S" is a retry line, so the device answered at the attempt
    // after it.
    EXPECT_TRUE(t.value(t.size() - 2).mid(2).contains(still)) << t.join('\n').toStdString();
    // 0x00010005 is the .bin's 1.5, 0x00010003 the .bi2's 1.3.
    EXPECT_EQ(row.bin ? rig.engine->network.deviceFirmwareVersion : rig.engine->i2c.deviceFirmwareVersion,
              row.bin ? 0x00010005 : 0x00010003);
    EXPECT_TRUE(end.reason.isEmpty());
  } else {
    // Past the deadline the run ends as a single attempt always has: the same failure.
    EXPECT_EQ(rig.probe.count(StatusFailed), 1);
    EXPECT_EQ(t.last(), "F");
    // The end reason is also the last message, sent just before "F".
    EXPECT_EQ("M:" + end.reason, t.value(t.size() - 2));
    if (row.bin) {
      // For the .bin the failure past the deadline names the common port's number.
      EXPECT_EQ(end.reason, QStringLiteral("Error of connection on TCP port %1").arg(rig.device.commonPort()));
    } else {
      EXPECT_TRUE(end.reason.endsWith(" (error = 2).")) << end.reason.toStdString();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EngineRestart, ::testing::ValuesIn(kRestartRows),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Stages --------------------------------------------------------------------------

TEST(EngineStages, AWholeRunPassesEveryStageOnceAndEndsWithDone) {
  // A plain run with all three files and a device older than both firmware files.
  LoopbackRig rig;
  EndWatch w;
  watch(rig, w);
  ASSERT_TRUE(startWith(rig, true, true, true, kPlain));
  ASSERT_TRUE(rig.runToEnd());
  EXPECT_EQ(rig.engine->lastEnd().result, UpgradeResult::Upgraded);
  // The stages of a whole run, each once, in this order, ending with Done.
  const QList<UpgradeStage> expected = {
      UpgradeStage::Starting,     UpgradeStage::Checking,        UpgradeStage::UploadingBin,
      UpgradeStage::ReadingBack,  UpgradeStage::Activating,      UpgradeStage::Restarting,
      UpgradeStage::VerifyingBin, UpgradeStage::UploadingWeb,    UpgradeStage::CheckingI2c,
      UpgradeStage::TransferringI2c, UpgradeStage::RestartingI2c, UpgradeStage::VerifyingI2c,
      UpgradeStage::Done};
  EXPECT_EQ(w.stages, expected);
  // lastEnd().stage keeps the last working stage, VerifyingI2c; Done appears only among the
  // observed stages.
  EXPECT_EQ(rig.engine->lastEnd().stage, UpgradeStage::VerifyingI2c);
}

TEST(EngineStages, FailuresAndSkipsEndWithDone) {
  struct Case {
    const char* name;
    UpgradeOptions options;
    bool reachable;
    const char* versionWord;
    const char* type;
    QList<UpgradeStage> stages;
  };
  // "no echo" skips Checking; "incompatible" stops after it; "check" also compares the I2C device
  // but transfers nothing; "skip current .bin" goes straight from the .bin check to the I2C
  // stages.
  const Case cases[] = {
      {"no echo", kPlain, false, "00010000", "00010001", {UpgradeStage::Starting, UpgradeStage::Done}},
      {"incompatible", kPlain, true, "00010000", "00020001",
       {UpgradeStage::Starting, UpgradeStage::Checking, UpgradeStage::Done}},
      {"check", kCheck, true, "00010000", "00010001",
       {UpgradeStage::Starting, UpgradeStage::Checking, UpgradeStage::CheckingI2c, UpgradeStage::Done}},
      {"skip current .bin", kSkip, true, "00010005", "00010001",
       {UpgradeStage::Starting, UpgradeStage::Checking, UpgradeStage::CheckingI2c, UpgradeStage::TransferringI2c,
        UpgradeStage::RestartingI2c, UpgradeStage::VerifyingI2c, UpgradeStage::Done}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackRig rig;
    EndWatch w;
    watch(rig, w);
    rig.reachable = c.reachable;
    rig.device.versionWord = QByteArray::fromHex(c.versionWord);
    rig.device.type = QByteArray::fromHex(c.type);
    // The return value is not checked, because "no echo" returns false while the others return
    // true.
    startWith(rig, true, true, false, c.options);
    ASSERT_TRUE(rig.runToEnd());
    EXPECT_EQ(w.stages, c.stages) << rig.probe.transcript().join('\n').toStdString();
  }
}

// Each stage must have exactly this name.
TEST(EngineStages, StableNames) {
  const std::pair<UpgradeStage, const char*> names[] = {
      {UpgradeStage::Starting, "starting"},         {UpgradeStage::Checking, "checking"},
      {UpgradeStage::UploadingBin, "bin-upload"},   {UpgradeStage::ReadingBack, "readback"},
      {UpgradeStage::Activating, "activating"},     {UpgradeStage::Restarting, "restarting"},
      {UpgradeStage::VerifyingBin, "bin-verify"},   {UpgradeStage::UploadingWeb, "web-upload"},
      {UpgradeStage::CheckingI2c, "i2c-check"},     {UpgradeStage::TransferringI2c, "i2c-transfer"},
      {UpgradeStage::RestartingI2c, "i2c-restarting"}, {UpgradeStage::VerifyingI2c, "i2c-verify"},
      {UpgradeStage::Done, "done"}};
  for (const auto& [stage, name] : names) EXPECT_STREQ(orvane::engine::stageName(stage), name);
}

}  // namespace

}  // namespace engine_outcome_test
