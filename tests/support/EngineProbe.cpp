/*
 * Helpers shared by the engine tests: a process-wide QCoreApplication, an EngineProbe that records
 * each status report the engine sends through its callback, event-pumping waits, builders for
 * answer frames and firmware files, and shortened engine settings. The expected transcripts are
 * built in the same "M:", "P:", "S", "F" form that EngineProbe::transcript() produces, so a test
 * can compare a whole run line by line. The path cases and files are static and built once per
 * process, then shared by every test that uses them.
 */
#include "EngineProbe.h"

#include "common/UiHooks.h"
#include "engine/IpPacket.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace orvane::test {

// argc and argv are static because QCoreApplication keeps referring to them; the application lives
// until the process ends.
void ensureApplication() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "orvane-test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
}

// Only fields that mean something for the kind are compared: progress by value, messages by text,
// and any other kind by kind alone.
bool StatusReport::operator==(const StatusReport& other) const {
  if (kind != other.kind) return false;
  if (kind == StatusProgress) return value == other.value;
  return kind != StatusMessage || text == other.text;
}

// `owner` is the probe given when the callback was registered; reports and reportTimes grow
// together, so equal indices belong to one report.
void EngineProbe::callback(void* owner, const UpgradeStatus& status) {
  auto* probe = static_cast<EngineProbe*>(owner);
  probe->reports.append({status.kind, status.percent, status.text});
  probe->reportTimes.push_back(std::chrono::steady_clock::now());
}

QStringList EngineProbe::messages() const {
  QStringList out;
  for (const auto& r : reports)
    if (r.kind == StatusMessage) out << r.text;
  return out;
}

QList<int> EngineProbe::progressValues() const {
  QList<int> out;
  for (const auto& r : reports)
    if (r.kind == StatusProgress) out << r.value;
  return out;
}

int EngineProbe::count(UpgradeStatusKind kind) const {
  int n = 0;
  for (const auto& r : reports) n += r.kind == kind;
  return n;
}

bool EngineProbe::finished() const { return count(StatusSucceeded) + count(StatusFailed) > 0; }

// A message "Flashing." gives "M:Flashing.", progress 50 gives "P:50", and a kind outside the four
// gives "?" with its number, e.g. "?7".
QStringList EngineProbe::transcript() const {
  QStringList out;
  for (const auto& r : reports) {
    switch (r.kind) {
      case StatusMessage: out << QStringLiteral("M:") + r.text; break;
      case StatusProgress: out << QStringLiteral("P:%1").arg(r.value); break;
      case StatusSucceeded: out << QStringLiteral("S"); break;
      case StatusFailed: out << QStringLiteral("F"); break;
      default: out << QStringLiteral("?%1").arg(int(r.kind)); break;
    }
  }
  return out;
}

// Only a success after a failure fails the check; a failure after a success passes.
bool EngineProbe::noSuccessAfterFailure() const {
  bool failed = false;
  for (const auto& r : reports) {
    if (r.kind == StatusSucceeded && failed) return false;
    failed |= r.kind == StatusFailed;
  }
  return true;
}

// Spaces are dropped before decoding; the two appended zero bytes are the room after the frame's
// bytes, and the checksum is computed over size − 2 bytes, the frame without them.
QByteArray answerFrame(const char* hexText) {
  QByteArray f = QByteArray::fromHex(QByteArray(hexText).replace(' ', ""));
  f.append(2, '\0');
  orvane::proto::appendChecksum(reinterpret_cast<quint8*>(f.data()), int(f.size()) - 2);
  return f;
}

// On expiry the predicate is asked once more, so a late truth still counts. Deferred deletions are
// sent explicitly, and the 1 ms sleep happens only while the predicate is false.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
  ensureApplication();
  QDeadlineTimer deadline(timeoutMs);
  while (!pred()) {
    if (deadline.hasExpired()) return pred();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (!pred()) QThread::msleep(1);
  }
  return true;
}

// The result is taken before settling; the settle loop always runs its full settleMs, even after a
// timeout.
bool waitForEnd(const ORVCRoVivazava& engine, const EngineProbe& probe, int timeoutMs, int settleMs) {
  const bool ended =
      waitUntil([&] { return probe.finished() && engine.currentState() == kTerminalState; }, timeoutMs);
  // Let late events (a second failure report, a disconnect) arrive before the checks.
  QDeadlineTimer settle(settleMs);
  while (!settle.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return ended;
}

// Filler bytes follow (i*7+3)&0xFF, e.g. 3, 10, 17. The header is the magic's six bytes at 16–21
// without its terminator, then three big-endian words at 22, 26 and 30, ending at byte 33; files
// under 34 bytes get no header. Type 0x00010001 puts 00 01 00 01 at 22–25.
QByteArray firmwareFile(int size, quint32 type, quint32 newVersionWord, quint32 minimumWord) {
  QByteArray file(size, '\0');
  for (int i = 0; i < size; ++i) file[i] = char((i * 7 + 3) & 0xFF);
  if (size < 34) return file;
  const char magic[] = "Orvane";
  for (int i = 0; i < 6; ++i) file[16 + i] = magic[i];
  auto put = [&](int at, quint32 v) {
    file[at] = char(v >> 24);
    file[at + 1] = char(v >> 16);
    file[at + 2] = char(v >> 8);
    file[at + 3] = char(v);
  };
  put(22, type);
  put(26, newVersionWord);
  put(30, minimumWord);
  return file;
}

EngineSettings quickSettings(quint16 commonPort, quint16 filePort, quint16 httpPort) {
  EngineSettings s;
  s.commonPort = commonPort;
  s.filePort = filePort;
  s.httpPort = httpPort;
  s.stepMs = 20;
  s.flashWaitMs = 600;
  s.answerTimeoutMs = 2000;
  s.httpTimeoutMs = 2000;
  // One attempt after flashing: the loopback device is back at once, and a device that
  // stays silent ends the run at the first reconnection, as with a deadline that has passed.
  s.restartTimeoutMs = s.flashWaitMs;
  // The loopback device answers on the engine's own thread.
  s.lockStepWaitMs = 0;
  return s;
}

// Thirty values, each i·100/30 rounded down for i = 1…30: 3, 6, 10, 13 … 100.
QStringList flashingWaitProgress() {
  QStringList out;
  for (int v : {3, 6, 10, 13, 16, 20, 23, 26, 30, 33, 36, 40, 43, 46, 50, 53, 56, 60, 63, 66, 70, 73, 76, 80, 83,
                86, 90, 93, 96, 100})
    out << QStringLiteral("P:%1").arg(v);
  return out;
}

QStringList binUploadProgress1000() {
  return {"P:0",  "P:6",  "P:12", "P:18", "P:25", "P:31", "P:37", "P:44",
          "P:50", "P:56", "P:62", "P:69", "P:75", "P:81", "P:88", "P:100"};
}

QStringList binStageTranscript(const QStringList& uploadProgress) {
  QStringList out = {"M:Upload bin file."};
  out += uploadProgress;
  out += QStringList{"M:Bin file uploaded succesfully.", "M:Uploaded bin file check.", "M:Test => OK",
                     "M:Activating bin file.", "M:Reseting processor.", "M:Flashing."};
  out += flashingWaitProgress();
  out << "M:Read new firmware version.";
  return out;
}

QStringList webStageTranscript() {
  return {"M:Uploading web file.", "P:0", "P:49", "P:100", "M:Web file uploaded succesfully."};
}

QStringList i2cStageTranscript() {
  QStringList out = {"M:Check actual firmware version on I2C device.", "P:50", "P:100",
                     "M:Bi2 file uploaded succesfully.", "M:Flashing I2C device."};
  out += flashingWaitProgress();
  out << "M:Read new firmware I2C version.";
  return out;
}

// The version check comes first even with every flag false, then the stages in the order bin, web,
// bi2, and "S" last.
QStringList pathTranscript(bool bin, bool web, bool bi2) {
  QStringList expected = {"M:Check actual firmware version."};
  if (bin) expected += binStageTranscript();
  if (web) expected += webStageTranscript();
  if (bi2) expected += i2cStageTranscript();
  expected << "S";
  return expected;
}

// The flags after each name come in the order bin, bi2, web, as the names show: "web" sets only
// the third.
const std::vector<PathCase>& pathCases() {
  static const std::vector<PathCase> cases{{"bin", true, false, false},    {"web", false, false, true},
                                           {"bi2", false, true, false},    {"bin_web", true, false, true},
                                           {"bin_bi2", true, true, false}, {"web_bi2", false, true, true},
                                           {"all", true, true, true}};
  return cases;
}

const QByteArray& pathBin() {
  static const QByteArray file = firmwareFile(1000, 0x00010001, 0x00010005);
  return file;
}

const QByteArray& pathWeb() {
  static const QByteArray file(130, 'w');
  return file;
}

const QByteArray& pathBi2() {
  static const QByteArray file = firmwareFile(100, 0x00050001, 0x00010003);
  return file;
}

}  // namespace orvane::test

namespace orvane::test {

// Sends the engine's downgrade question through the UI hook with the title "Warning", so the
// answer comes from whatever answers that hook.
void askThroughUiHook(ORVCRoVivazava& engine) {
  engine.setDowngradeQuestion(
      [](const QString& text) { return orvane::ui::askYesNo(QStringLiteral("Warning"), text); });
}

}  // namespace orvane::test
