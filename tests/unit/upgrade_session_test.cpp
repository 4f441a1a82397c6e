// One device's run in a session (its engine on a thread of its own) against the loopback
// device: what the read-first rules decide, where a stop may end a run and where it may
// not, and the firmware store every front end loads through.
#include "support/FakeDevice.h"
#include "support/GlobalStateGuard.h"
#include "support/TempHome.h"

#include "common/History.h"
#include "engine/FirmwareFile.h"
#include "engine/IpPacket.h"
#include "runs/DeviceLock.h"
#include "runs/FirmwareStore.h"
#include "runs/ReleaseVerification.h"
#include "runs/RunReport.h"
#include "runs/UpgradeSession.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

#include <unistd.h>

namespace upgrade_session_test {

namespace {

using namespace orvane::test;
using Port = FakeDevice::Port;
using orvane::engine::UpgradeStage;

FirmwarePtr stored(orvane::FirmwareKind kind, const QByteArray& content) {
  auto f = std::make_shared<StoredFirmware>();
  f->kind = kind;
  f->path = kind == orvane::FirmwareKind::Bin ? QStringLiteral("/fw/a.bin") : QStringLiteral("/fw/a.bi2");
  f->firmware.content = content;
  f->firmware.identification = *orvane::parseIdentificationBlock(content);
  return f;
}

struct SessionRig {
  FakeDevice device;
  UpgradeJob job;
  RunSettings settings = RunSettings::builtIn();

  SessionRig() {
    job.ip = QStringLiteral("127.0.0.1");
    job.name = QStringLiteral("Loopback");  // known: the session does not ask for it
    job.bin = stored(orvane::FirmwareKind::Bin, pathBin());  // type 1.1, version 1.5
    job.batch = true;
    settings.engine = quickSettings(device.commonPort(), device.filePort(), device.httpPort());
  }
  // The fleet's rules: read first, leave a current device alone, refuse a downgrade.
  void fleetRules(bool force, bool allowDowngrade) {
    job.readFirst = true;
    job.options.skipCurrent = !force;
    job.options.refuseDowngrade = !allowDowngrade;
  }

  // Runs the session while this thread serves the device; its summary.
  RunSummary run(UpgradeSession& session) {
    std::optional<RunSummary> summary;
    QObject::connect(&session, &UpgradeSession::finished, [&summary](const RunSummary& s) { summary = s; });
    session.start();
    EXPECT_TRUE(waitUntil([&] { return summary.has_value(); }, 20000));
    return summary.value_or(RunSummary{});
  }
  RunSummary run() {
    UpgradeSession session(job, settings);
    return run(session);
  }
};

bool isActivation(const QByteArray& frame) {
  return frame.size() > 1 && quint8(frame[1]) == quint8(orvane::proto::Code::ActivateFirmware);
}

TEST(UpgradeSession, ReadsFirstAndLeavesACurrentDeviceAlone) {
  struct Row {
    const char* versionWord;
    bool force, allowDowngrade;
    RunResult result;
    bool uploaded;
  } rows[] = {
      {"00010005", false, false, RunResult::Current, false},
      {"00010005", true, false, RunResult::Upgraded, true},
      {"00010007", false, false, RunResult::Incompatible, false},
      {"00010007", false, true, RunResult::Upgraded, true},
      {"00010002", false, false, RunResult::Upgraded, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.versionWord) + (row.force ? " force" : "") + (row.allowDowngrade ? " allow" : ""));
    GlobalStateGuard guard;
    ErrorLogFile log;
    SessionRig rig;
    rig.device.versionWord = QByteArray::fromHex(row.versionWord);
    rig.device.versionAfterFlash = QByteArray::fromHex("00010005");
    rig.fleetRules(row.force, row.allowDowngrade);
    const RunSummary s = rig.run();
    EXPECT_EQ(s.result, row.result) << s.reason.toStdString();
    EXPECT_EQ(s.exitCode, exitCodeFor(row.result));
    EXPECT_EQ(!rig.device.received(Port::File).isEmpty(), row.uploaded);
    EXPECT_EQ(rig.device.flashCount(), row.uploaded ? 1 : 0);
    if (row.result == RunResult::Incompatible) {
      EXPECT_EQ(s.reason, QStringLiteral("downgrade 1.7 → 1.5 refused (--allow-downgrade flashes it)"));
    }
    // Every upgrade attempt is one history line, with the device's name; one that activated
    // an image has its activating line before it.
    const QList<QJsonObject> history = readHistory(historyFilePath(), QDateTime());
    ASSERT_EQ(history.size(), row.uploaded ? 2 : 1);
    EXPECT_EQ(history.last().value(QStringLiteral("result")).toString(), toString(row.result));
    EXPECT_FALSE(isActivatingRecord(history.last()));
    EXPECT_EQ(isActivatingRecord(history.first()), row.uploaded);
    for (const QJsonObject& r : history)
      EXPECT_EQ(r.value(QStringLiteral("name")).toString(), QStringLiteral("Loopback"));
  }
}

// With an I2C device both devices are read before anything is written: an I2C device
// that cannot take its file keeps the network device from being flashed as well.
TEST(UpgradeSession, AnIncompatibleI2cDeviceKeepsTheWholeDeviceUntouched) {
  GlobalStateGuard guard;
  ErrorLogFile log;
  SessionRig rig;
  rig.device.i2cType = QByteArray::fromHex("00070001");
  rig.job.bi2 = stored(orvane::FirmwareKind::Bi2, pathBi2());  // type 5.1
  rig.job.i2cAddress = 80;
  rig.fleetRules(false, false);
  const RunSummary s = rig.run();
  EXPECT_EQ(s.result, RunResult::Incompatible) << s.reason.toStdString();
  EXPECT_EQ(s.i2c.relation, DeviceRelation::Incompatible);
  EXPECT_TRUE(rig.device.received(Port::File).isEmpty());
  EXPECT_EQ(rig.device.flashCount(), 0);
  EXPECT_EQ(rig.device.i2cFlashCount(), 0);
}

TEST(UpgradeSession, AStopDuringTheUploadCancelsBeforeActivation) {
  GlobalStateGuard guard;
  ErrorLogFile log;
  SessionRig rig;
  UpgradeSession session(rig.job, rig.settings);
  // The third chunk is taken but never answered: the engine waits, and the stop lands.
  rig.device.script = [&session](Port port, int index, const QByteArray&) {
    FakeDevice::Reply reply;
    if (port == Port::File && index == 3) {
      session.requestStop();
      reply.kind = FakeDevice::Reply::Silent;
    }
    return reply;
  };
  const RunSummary s = rig.run(session);
  EXPECT_EQ(s.result, RunResult::Cancelled);
  EXPECT_EQ(s.exitCode, 130);
  EXPECT_EQ(s.stage, UpgradeStage::UploadingBin);
  EXPECT_TRUE(s.written);
  EXPECT_FALSE(s.activated);
  EXPECT_EQ(rig.device.activatedLength(), -1);
  EXPECT_EQ(rig.device.flashCount(), 0);
  for (const QByteArray& f : rig.device.received(Port::File)) EXPECT_FALSE(isActivation(f));
}

TEST(UpgradeSession, AStopAfterActivationLetsTheRunFinish) {
  GlobalStateGuard guard;
  ErrorLogFile log;
  SessionRig rig;
  rig.device.versionAfterFlash = QByteArray::fromHex("00010005");
  UpgradeSession session(rig.job, rig.settings);
  rig.device.script = [&session](Port port, int, const QByteArray& frame) {
    if (port == Port::File && isActivation(frame)) session.requestStop();
    return FakeDevice::Reply{};
  };
  const RunSummary s = rig.run(session);
  EXPECT_EQ(s.result, RunResult::Upgraded) << s.reason.toStdString();
  EXPECT_EQ(rig.device.flashCount(), 1);
}

// What the session passes on: the engine's lines as they are, and a progress that only
// rises within a stage (a bar fills once per stage), up to 100 in the flashing wait.
TEST(UpgradeSession, ProgressRisesWithinEachStageAndLinesAreTheEngines) {
  GlobalStateGuard guard;
  ErrorLogFile log;
  SessionRig rig;
  rig.device.versionAfterFlash = QByteArray::fromHex("00010005");
  UpgradeSession session(rig.job, rig.settings);
  QObject context;   // the signals come queued to this thread, in order
  QList<std::pair<UpgradeStage, QList<int>>> stages;
  QStringList lines;
  QObject::connect(&session, &UpgradeSession::stageChanged, &context,
                   [&stages](UpgradeStage stage) { stages.append({stage, {}}); });
  QObject::connect(&session, &UpgradeSession::progress, &context, [&stages](int percent) {
    if (!stages.isEmpty()) stages.last().second << percent;
  });
  QObject::connect(&session, &UpgradeSession::message, &context, [&lines](const QString& line) { lines << line; });
  const RunSummary s = rig.run(session);
  waitUntil([] { return false; }, 200);
  EXPECT_EQ(s.result, RunResult::Upgraded) << s.reason.toStdString();
  ASSERT_FALSE(stages.isEmpty());
  EXPECT_EQ(stages.last().first, UpgradeStage::Done);
  bool flashed = false;
  for (const auto& [stage, percents] : stages) {
    SCOPED_TRACE(orvane::engine::stageName(stage));
    for (qsizetype i = 1; i < percents.size(); ++i) EXPECT_GT(percents[i], percents[i - 1]);
    if (stage != UpgradeStage::Restarting) continue;
    flashed = true;
    ASSERT_FALSE(percents.isEmpty());
    EXPECT_EQ(percents.last(), 100);
  }
  EXPECT_TRUE(flashed);
  EXPECT_TRUE(lines.contains(QStringLiteral("Flashing.")));
  for (const QString& line : lines) EXPECT_FALSE(line.isEmpty() || line == QLatin1String("0"));
}

// The activating line is in the history before the device has the activation: a process
// that dies once the request left cannot leave the device off the record.
TEST(UpgradeSession, TheActivationIsOnRecordBeforeItIsSent) {
  GlobalStateGuard guard;
  ErrorLogFile log;
  SessionRig rig;
  rig.device.versionAfterFlash = QByteArray::fromHex("00010005");
  UpgradeSession session(rig.job, rig.settings);
  QList<QJsonObject> atActivation;
  bool activationSeen = false;
  rig.device.script = [&](Port port, int, const QByteArray& frame) {
    if (port == Port::File && isActivation(frame)) {
      activationSeen = true;
      atActivation = readHistory(historyFilePath(), QDateTime());
    }
    return FakeDevice::Reply{};
  };
  const RunSummary s = rig.run(session);
  EXPECT_EQ(s.result, RunResult::Upgraded) << s.reason.toStdString();
  ASSERT_TRUE(activationSeen);
  ASSERT_EQ(atActivation.size(), 1);
  const QJsonObject& r = atActivation[0];
  EXPECT_TRUE(isActivatingRecord(r));
  EXPECT_EQ(r.value(QStringLiteral("target")).toString(), QStringLiteral("bin"));
  EXPECT_EQ(r.value(QStringLiteral("ip")).toString(), QStringLiteral("127.0.0.1"));
  EXPECT_EQ(r.value(QStringLiteral("name")).toString(), QStringLiteral("Loopback"));
  EXPECT_EQ(r.value(QStringLiteral("version")).toObject().value(QStringLiteral("text")).toString(), QStringLiteral("1.5"));
  EXPECT_EQ(r.value(QStringLiteral("files")).toArray().at(0).toObject().value(QStringLiteral("sha256")).toString().size(),
            64);
  // Its end follows and supersedes it.
  const QList<QJsonObject> after = readHistory(historyFilePath(), QDateTime());
  ASSERT_EQ(after.size(), 2);
  EXPECT_EQ(after[1].value(QStringLiteral("result")).toString(), QStringLiteral("upgraded"));
  EXPECT_EQ(withoutSupersededActivations(after).size(), 1);
}

// A device whose lock another holder has is left alone: "busy", nothing sent, on record;
// the session lets its own lock go when it ends.
TEST(UpgradeSession, ADeviceLockedByAnotherHolderIsBusyAndGetsNothing) {
  GlobalStateGuard guard;
  ErrorLogFile log;
  SessionRig rig;
  rig.device.versionAfterFlash = QByteArray::fromHex("00010005");
  {
    DeviceLock::Attempt held = DeviceLock::take(rig.job.ip, rig.settings.engine.commonPort);
    ASSERT_EQ(held.outcome, DeviceLock::Outcome::Taken) << held.error.toStdString();
    UpgradeSession session(rig.job, rig.settings);
    const RunSummary s = rig.run(session);
    EXPECT_EQ(s.result, RunResult::Busy);
    EXPECT_EQ(s.exitCode, 1);
    EXPECT_EQ(s.reason, QStringLiteral("being upgraded by process %1").arg(::getpid()));
    EXPECT_FALSE(s.written);
    EXPECT_TRUE(rig.device.received(Port::Common).isEmpty());
    EXPECT_TRUE(rig.device.received(Port::File).isEmpty());
    const QList<QJsonObject> history = readHistory(historyFilePath(), QDateTime());
    ASSERT_EQ(history.size(), 1);
    EXPECT_EQ(history[0].value(QStringLiteral("result")).toString(), QStringLiteral("busy"));
  }
  UpgradeSession session(rig.job, rig.settings);
  EXPECT_EQ(rig.run(session).result, RunResult::Upgraded);
  EXPECT_EQ(rig.device.flashCount(), 1);
  EXPECT_EQ(DeviceLock::take(rig.job.ip, rig.settings.engine.commonPort).outcome, DeviceLock::Outcome::Taken)
      << "the session kept the lock after its end";
}

TEST(UpgradeSession, AStopBeforeTheStartWritesNothing) {
  GlobalStateGuard guard;
  ErrorLogFile log;
  SessionRig rig;
  UpgradeSession session(rig.job, rig.settings);
  session.requestStop();
  const RunSummary s = rig.run(session);
  EXPECT_EQ(s.result, RunResult::Cancelled);
  EXPECT_FALSE(s.written);
  EXPECT_TRUE(rig.device.received(Port::Common).isEmpty());
}

TEST(UpgradeSession, ACheckNeverWritesAndAPlanNamesRefusals) {
  struct Row {
    const char* versionWord;
    bool allowDowngrade;
    RunResult result;
    DeviceRelation relation;
  } rows[] = {
      {"00010002", false, RunResult::Checked, DeviceRelation::Upgrade},
      {"00010005", false, RunResult::Current, DeviceRelation::Same},
      {"00010007", false, RunResult::Incompatible, DeviceRelation::Downgrade},
      {"00010007", true, RunResult::Checked, DeviceRelation::Downgrade},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.versionWord);
    GlobalStateGuard guard;
    ErrorLogFile log;
    SessionRig rig;
    rig.device.versionWord = QByteArray::fromHex(row.versionWord);
    rig.job.mode = RunMode::Check;
    rig.fleetRules(false, row.allowDowngrade);
    const RunSummary s = rig.run();
    EXPECT_EQ(s.result, row.result);
    EXPECT_EQ(s.mode, RunMode::Check);
    EXPECT_EQ(s.network.relation, row.relation);
    EXPECT_TRUE(rig.device.received(Port::File).isEmpty());
    EXPECT_TRUE(readHistory(historyFilePath(), QDateTime()).isEmpty()) << "a check leaves no record";
  }
}

// The rollback guard learns a release's sequence only when a session activates its signed
// file: a check, and an upgrade that leaves the device alone, leave the record as it was.
TEST(UpgradeSession, OnlyAnActivatedSignedFileAdvancesTheRollbackGuard) {
  struct Row {
    const char* name;
    RunMode mode;
    const char* versionWord;
    bool activated;
  } rows[] = {
      {"check", RunMode::Check, "00010002", false},
      {"upgrade of a current device", RunMode::Upgrade, "00010005", false},
      {"activated upgrade", RunMode::Upgrade, "00010002", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GlobalStateGuard guard;
    ErrorLogFile log;
    const QString record = sequenceRecordPath();
    QString why;
    ASSERT_EQ(recordSequence(record, QStringLiteral("Orvane meter"), QStringLiteral("stable"), 40, &why),
              ReleaseCheck::None)
        << why.toStdString();
    const QByteArray before = readFileBytes(record);
    SessionRig rig;
    rig.device.versionWord = QByteArray::fromHex(row.versionWord);
    rig.device.versionAfterFlash = QByteArray::fromHex("00010005");
    rig.job.mode = row.mode;
    rig.fleetRules(false, false);
    FileSignature signature;
    signature.state = SignatureState::Signed;
    signature.failed = ReleaseCheck::None;
    signature.product = QStringLiteral("Orvane meter");
    signature.channel = QStringLiteral("stable");
    signature.sequence = 41;
    rig.job.setSignature(orvane::FirmwareKind::Bin, signature);
    const RunSummary s = rig.run();
    EXPECT_EQ(s.activated, row.activated) << s.reason.toStdString();
    if (!row.activated) {
      EXPECT_EQ(readFileBytes(record), before);
      continue;
    }
    EXPECT_EQ(admitSequence(record, QStringLiteral("Orvane meter"), QStringLiteral("stable"), 40, &why),
              ReleaseCheck::Rollback);
    EXPECT_EQ(admitSequence(record, QStringLiteral("Orvane meter"), QStringLiteral("stable"), 41, &why),
              ReleaseCheck::None);
  }
}

// The engine's question reaches the object the front end gave, on the session's thread,
// and its answer decides.
TEST(UpgradeSession, ADowngradeQuestionGoesToTheInjectedOperator) {
  struct Operator : OperatorQuestions {
    bool answer = false;
    QStringList asked;
    bool confirmDowngrade(const QString& text) override {
      asked << text;
      return answer;
    }
  };
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    GlobalStateGuard guard;
    ErrorLogFile log;
    SessionRig rig;
    rig.job.batch = false;  // a window run asks; a batch run decides by its options
    rig.device.versionWord = QByteArray::fromHex("00010007");
    rig.device.versionAfterFlash = QByteArray::fromHex("00010005");
    auto person = std::make_shared<Operator>();
    person->answer = yes;
    UpgradeSession session(rig.job, rig.settings, person);
    const RunSummary s = rig.run(session);
    EXPECT_EQ(person->asked.size(), 1);
    EXPECT_EQ(s.result, yes ? RunResult::Upgraded : RunResult::Incompatible) << s.reason.toStdString();
    EXPECT_EQ(rig.device.flashCount(), yes ? 1 : 0);
  }
}

// A session that goes while its device is still being waited for ends the run and its
// thread; nothing is left running.
TEST(UpgradeSession, DestroyedMidRunEndsItsThread) {
  GlobalStateGuard guard;
  ErrorLogFile log;
  SessionRig rig;
  bool waiting = false;
  rig.device.script = [&waiting](Port port, int index, const QByteArray&) {
    FakeDevice::Reply reply;
    if (port == Port::File && index == 2) {
      waiting = true;
      reply.kind = FakeDevice::Reply::Silent;
    }
    return reply;
  };
  auto session = std::make_unique<UpgradeSession>(rig.job, rig.settings);
  session->start();
  ASSERT_TRUE(waitUntil([&] { return waiting; }, 10000));
  EXPECT_TRUE(session->running());
  session.reset();  // returns once the thread has ended
  EXPECT_EQ(rig.device.flashCount(), 0);
}

// --- The firmware store -----------------------------------------------------------------

TEST(FirmwareStore, SharesAnUnchangedFileAndReadsAChangedOneAgain) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("fw.bin"));
  auto write = [&path](const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
  };
  FirmwareStore store;
  write(pathBin());
  const FirmwareLoadResult first = store.load(path, orvane::FirmwareKind::Bin);
  ASSERT_TRUE(first) << first.refusal.text.toStdString();
  EXPECT_EQ(first.file->firmware.content, pathBin());
  EXPECT_EQ(store.load(path, orvane::FirmwareKind::Bin).file, first.file) << "unchanged: the same shared file";
  // The same bytes asked for as another kind are checked as that kind.
  EXPECT_FALSE(store.load(path, orvane::FirmwareKind::Web)) << "a .bin is not a .web";

  // Rewritten with the same size at once (the same second): read again.
  QByteArray changed = pathBin();
  changed[changed.size() - 1] = char(changed.back() ^ 0x5A);
  write(changed);
  const FirmwareLoadResult second = store.load(path, orvane::FirmwareKind::Bin);
  ASSERT_TRUE(second);
  EXPECT_NE(second.file, first.file);
  EXPECT_EQ(second.file->firmware.content, changed);
  EXPECT_EQ(first.file->firmware.content, pathBin()) << "a run holding the old file keeps its bytes";

  // Made invalid: refused, and the cache does not answer for it any more.
  write(QByteArray(64, 'x'));
  const FirmwareLoadResult refused = store.load(path, orvane::FirmwareKind::Bin);
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.refusal.kind, orvane::FileRefusal::Invalid);
  QFile::remove(path);
  EXPECT_EQ(store.load(path, orvane::FirmwareKind::Bin).refusal.kind, orvane::FileRefusal::Missing);
}

TEST(FirmwareStore, RecordsCarryTheDigestOnceItWasComputed) {
  const FirmwarePtr file = stored(orvane::FirmwareKind::Bin, pathBin());
  RunFile before = file->record();
  EXPECT_TRUE(before.sha256.isEmpty());
  const QString digest = file->sha256();
  EXPECT_EQ(digest.size(), 64);
  EXPECT_EQ(file->record().sha256, digest);
  hashRunFile(before);
  EXPECT_EQ(before.sha256, digest);
  EXPECT_EQ(toString(file->record().kind), QStringLiteral("bin"));
}

}  // namespace

}  // namespace upgrade_session_test
