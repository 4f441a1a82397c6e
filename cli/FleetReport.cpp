/*
 * Formats what a fleet run reports: device labels and lines, outcome and version texts, the end
 * summary line with counts per result, the aligned end table, the per-device plan of a check run,
 * and the live terminal table. The text functions are pure functions of RunSummary values and
 * share only the helpers in the anonymous namespaces. FleetLiveTable keeps its state in Private:
 * device reports edit the running rows and the ended set, then `changed` marks the table pending
 * and redraws it now or after the throttle interval. `draw` moves the cursor back to the table's
 * top by the height last drawn and rewrites every row in one write, with any printed line placed
 * above the table. `clear` erases the table and hides it until the next device report.
 */
#include "cli/FleetReport.h"

#include "common/Utilsfunctions.h"

#include "runs/ExitCodes.h"
#include "cli/TerminalProgress.h"
#include "common/Version.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <unistd.h>

using orvane::proto::kNoVersion;
using orvane::proto::versionText;

namespace {

// --- Device lines ---------------------------------------------------------------------

// A text on one line: line breaks and tabs as spaces, other control characters as '?'.
QString singleLine(const QString& text) {
  QString out = text;
  for (QChar& c : out)
    if (c == u'\n' || c == u'\r' || c == u'\t' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
      c = u' ';
  // Breaks and tabs are replaced before printableText runs, so they become spaces rather than '?'.
  return printableText(out);
}

// Trimming after the replacement means a reason ending in "\n" leaves no trailing space.
QString oneLine(const QString& text) { return singleLine(text).trimmed(); }

// --- The summary line -----------------------------------------------------------------

// A plan: every device was only checked.
bool isPlan(const QList<RunSummary>& devices) {
  // An empty list is not a plan, so a run with no devices counts upgraded and already current.
  if (devices.isEmpty()) return false;
  for (const RunSummary& d : devices)
    if (d.mode != RunMode::Check) return false;
  return true;
}


struct Outcome {
  RunResult result;
  const char* words;  // how the line counts it
};

// The outcomes that follow "failed" when there are any, in their order.
constexpr std::array<Outcome, 13> kLaterOutcomes{{
    {RunResult::Incompatible, "incompatible"},
    {RunResult::Unconfirmed, "unconfirmed"},
    {RunResult::FileRefused, "file refused"},
    {RunResult::Refused, "refused"},
    {RunResult::Cancelled, "cancelled"},
    {RunResult::Busy, "busy"},
    {RunResult::NotStarted, "not started"},
    {RunResult::Skipped, "skipped (other type)"},
    {RunResult::Checked, "checked"},
    {RunResult::Upgraded, "upgraded"},
    {RunResult::Current, "already current"},
    {RunResult::Match, "match"},
    {RunResult::Mismatch, "mismatch"},
}};

// How many devices ended with each result.
QHash<RunResult, int> lineCounts(const QList<RunSummary>& devices) {
  QHash<RunResult, int> counts;
  // value() later gives 0 for a result no device ended with.
  for (const RunSummary& d : devices) ++counts[d.result];
  return counts;
}

// "41 s", "2.5 s": one decimal below 10 s.
QString durationText(double seconds) {
  // NaN, infinite, negative and zero times all become 0 and print as "0.0 s".
  const double s = std::isfinite(seconds) && seconds > 0 ? seconds : 0;
  // Rounded tenths are compared so that no "10.0 s" appears. For example, 9.94 gives 99 tenths and
  // prints "9.9 s", while 9.96 gives 100 tenths and falls through to llround, printing "10 s".
  if (std::round(s * 10) < 100) return QString::number(s, 'f', 1) + QStringLiteral(" s");
  return QString::number(std::llround(s)) + QStringLiteral(" s");
}

// --- The summary table ----------------------------------------------------------------

QString dashIfEmpty(const QString& text) { return text.isEmpty() ? QStringLiteral("-") : text; }

}  // namespace

QString deviceVersionsText(const RunSummary& s) {
  const DeviceFacts& d = reportedDevice(s);
  // A device that was not read, or has no known starting version, shows "-".
  if (!d.read || d.from == kNoVersion) return QStringLiteral("-");
  const QString from = versionText(d.from);
  // If the end version is unknown, an activated device shows "3.10 → ?" and any other shows its
  // start version alone.
  if (!d.toKnown) return s.activated ? from + QStringLiteral(" → ?") : from;
  // If the version did not change, or the new one is unknown, only the start version is shown.
  if (d.to == d.from || d.to == kNoVersion) return from;
  return from + QStringLiteral(" → ") + versionText(d.to);
}

QString deviceEndLine(const RunSummary& s) {
  const QString versions = deviceVersionsText(s);
  return fleetDeviceLine(s, (versions == QLatin1String("-") ? QStringLiteral("version not read") : versions) +
                                QStringLiteral(" (") + toString(s.result) + u')');
}

namespace {

QStringList tableRow(const RunSummary& s) {
  const DeviceFacts& d = reportedDevice(s);
  // The cell order must match the header in fleetSummaryTable, where the column at index 5
  // (Seconds) is right-aligned.
  return {s.ip,
          dashIfEmpty(printableText(s.name).trimmed()),
          d.read ? versionText(d.type) : QStringLiteral("-"),
          deviceVersionsText(s),
          toString(s.result),
          QString::number(s.seconds, 'f', 1),
          oneLine(s.reason)};
}

QString padded(const QString& text, int width, bool right) {
  // Text wider than `width` gets no fill and is not cut.
  const QString fill(qMax(0, width - displayWidth(text)), u' ');
  return right ? fill + text : text + fill;
}

// The rows' cells aligned: two spaces between columns, `rightColumn` aligned right, the
// last column as it is.
QStringList alignedRows(const QList<QStringList>& rows, int rightColumn) {
  // Widths take their size from the first (header) row, so `rows` must be non-empty and no row may
  // have more cells than the header.
  QList<int> widths(rows.first().size(), 0);
  for (const QStringList& row : rows)
    for (int i = 0; i < row.size(); ++i) widths[i] = qMax(widths[i], displayWidth(row[i]));
  QStringList lines;
  for (const QStringList& row : rows) {
    QString line;
    for (int i = 0; i < row.size(); ++i) {
      if (i > 0) line += QStringLiteral("  ");
      // The last cell is never padded, so a long reason does not widen the other lines.
      line += i + 1 == row.size() ? row[i] : padded(row[i], widths[i], i == rightColumn);
    }
    while (line.endsWith(u' ')) line.chop(1);
    lines.append(line);
  }
  return lines;
}

// --- The plan -------------------------------------------------------------------------

QString planPart(const DeviceFacts& d, bool force, bool allowDowngrade) {
  const QString relation = relationText(d);
  if (d.relation == DeviceRelation::Upgrade) return QStringLiteral("would upgrade ") + relation;
  if (d.relation == DeviceRelation::Same)
    return relation + (force ? QStringLiteral(": would flash again (--force)") : QStringLiteral(": skip"));
  if (d.relation == DeviceRelation::Downgrade)
    return allowDowngrade ? QStringLiteral("would ") + relation
                          : relation + QStringLiteral(": refused (--allow-downgrade to flash it)");
  // Relations other than upgrade, same and downgrade are shown as their relation text alone.
  return relation;
}

bool hasWebFile(const RunSummary& s) {
  for (const RunFile& f : s.files)
    if (f.kind == orvane::FirmwareKind::Web) return true;
  return false;
}

}  // namespace

QString fleetDeviceLabel(const RunSummary& device) {
  const QString name = printableText(device.name).trimmed();
  return name.isEmpty() ? device.ip : device.ip + u' ' + name;
}

QString deviceOutcomeText(const RunSummary& s) {
  QString text = toString(s.result);
  const DeviceFacts& d = reportedDevice(s);
  // The versions are added only when the upgrade's end version was read, e.g. "upgraded 3.10 →
  // 3.11". A Current result with a read version replaces the whole result word.
  if (s.result == RunResult::Upgraded && d.read && d.toKnown)
    text += u' ' + orvane::proto::versionText(d.from) + QStringLiteral(" → ") + orvane::proto::versionText(d.to);
  else if (s.result == RunResult::Current && d.read)
    text = QStringLiteral("already at ") + orvane::proto::versionText(d.from) + QStringLiteral(": skipped");
  // The reason goes after the versions and before the time, e.g. "failed: <reason> (2.0 s)".
  if (!s.reason.isEmpty()) text += QStringLiteral(": ") + s.reason;
  return text + QStringLiteral(" (%1 s)").arg(s.seconds, 0, 'f', 1);
}

QString fleetDeviceLine(const RunSummary& device, const QString& text) {
  return fleetDeviceLabel(device) + QStringLiteral(": ") + printableText(text);
}

QString fleetStopText(FleetStopReason reason, const QString& detail) {
  switch (reason) {
    case FleetStopReason::Canary: return QStringLiteral("stopped by --canary: ") + detail;
    case FleetStopReason::MaxFailures: return QStringLiteral("stopped by --max-failures: ") + detail;
    // A stop request ignores `detail`.
    case FleetStopReason::StopRequested: return QStringLiteral("the run was stopped");
    case FleetStopReason::None: break;
  }
  // None gives an empty text, which fleetSummaryLine then leaves out.
  return {};
}

QString fleetSummaryLine(const QList<RunSummary>& devices, double seconds, bool stopped, const QString& stopText) {
  const QHash<RunResult, int> counts = lineCounts(devices);
  const bool plan = isPlan(devices);
  QStringList parts;
  if (plan) parts << QStringLiteral("%1 checked").arg(counts.value(RunResult::Checked));
  else
    parts << QStringLiteral("%1 upgraded").arg(counts.value(RunResult::Upgraded))
          << QStringLiteral("%1 already current").arg(counts.value(RunResult::Current));
  parts << QStringLiteral("%1 unreachable").arg(counts.value(RunResult::Unreachable))
        << QStringLiteral("%1 failed").arg(counts.value(RunResult::Failed));
  for (const Outcome& o : kLaterOutcomes) {
    const RunResult result = o.result;
    // These results already head the line, so they are skipped here to avoid counting them twice.
    const bool shownFirst = plan ? result == RunResult::Checked
                                 : result == RunResult::Upgraded || result == RunResult::Current;
    const int count = counts.value(result);
    if (count > 0 && !shownFirst) parts << QStringLiteral("%1 %2").arg(count).arg(QLatin1String(o.words));
  }
  // Example: 7 upgraded, 2 current and 1 unreachable out of 10, in 41.2 s, gives "7 upgraded, 2
  // already current, 1 unreachable, 0 failed (of 10) in 41 s". When `stopped` is set, `stopText`
  // is not appended.
  return parts.join(QStringLiteral(", ")) +
         QStringLiteral(" (of %1) in %2").arg(devices.size()).arg(durationText(seconds)) +
         (stopped ? QStringLiteral("; the run was stopped") : QString()) +
         (stopText.isEmpty() || stopped ? QString() : QStringLiteral("; ") + stopText);
}

QStringList fleetSummaryTable(const QList<RunSummary>& devices) {
  QList<QStringList> rows{{QStringLiteral("Address"), QStringLiteral("Name"), QStringLiteral("Type"),
                           QStringLiteral("Version"), QStringLiteral("Result"), QStringLiteral("Seconds"),
                           QStringLiteral("Reason")}};
  for (const RunSummary& d : devices) rows.append(tableRow(d));
  return alignedRows(rows, 5);
}

QString fleetPlanText(const RunSummary& checked, bool force, bool allowDowngrade) {
  const RunSummary& s = checked;
  // A device that was not read, or whose check ended early, has its outcome instead of a plan.
  const bool compared = exitCodeFor(s.result) == kExitDone || s.result == RunResult::Incompatible;
  if (!s.network.read || !compared) {
    // Hyphens in the result's name are printed as spaces.
    const QString outcome = toString(s.result).replace(u'-', u' ');
    return s.reason.isEmpty() ? outcome : outcome + QStringLiteral(": ") + s.reason;
  }
  QStringList parts;
  if (s.network.relation != DeviceRelation::NotChecked) parts << planPart(s.network, force, allowDowngrade);
  // The I2C part appears only for a device with an I2C address (zero or more) whose I2C side was
  // checked.
  if (s.i2cAddress >= 0 && s.i2c.relation != DeviceRelation::NotChecked)
    parts << QStringLiteral("I2C %1: ").arg(s.i2cAddress) + planPart(s.i2c, force, allowDowngrade);
  if (parts.isEmpty() && hasWebFile(s)) parts << QStringLiteral("would upload the .web file");
  // The last fallback is for a read device with no comparison and no .web file.
  if (parts.isEmpty()) parts << QStringLiteral("runs ") + versionText(s.network.from) + QStringLiteral(", no file to compare");
  return parts.join(QStringLiteral("; "));
}

// --- The live table ---------------------------------------------------------------------

namespace {

struct LiveRow {
  QString ip, label, stage;
  int percent = -1;  // -1: no progress in this stage yet
};

// "10.77.1.3 Gateway roof  bin-upload  42%": labels and stages aligned over `rows`.
QStringList deviceLines(const QList<LiveRow>& rows) {
  // Widths are measured over the rows passed in, which are the shown rows and not every running
  // device.
  int labelWidth = 0, stageWidth = 0;
  for (const LiveRow& r : rows) {
    labelWidth = qMax(labelWidth, displayWidth(r.label));
    stageWidth = qMax(stageWidth, displayWidth(r.stage));
  }
  QStringList lines;
  for (const LiveRow& r : rows) {
    QString line = padded(r.label, labelWidth, false) + QStringLiteral("  ") + padded(r.stage, stageWidth, false);
    if (r.percent >= 0) line += QStringLiteral("  %1%").arg(r.percent);
    while (line.endsWith(u' ')) line.chop(1);
    lines.append(line);
  }
  return lines;
}

// Goes back to the start of a table of `height` rows whose last row holds the cursor.
QString toTableTop(int height) {
  if (height <= 0) return QString();
  // The cursor sits on the table's last row, so it moves up height − 1 rows: a height of 3 gives
  // "\r\x1b[2A", and a height of 1 gives a carriage return only.
  return height > 1 ? QStringLiteral("\r\x1b[%1A").arg(height - 1) : QStringLiteral("\r");
}

// This erases from the cursor to the end of the line, so a shorter new row leaves no remains of
// the old one.
const QString kEraseLine = QStringLiteral("\x1b[K");
// This erases everything below the cursor, removing rows of a taller previous table.
const QString kEraseBelow = QStringLiteral("\x1b[J");

}  // namespace

struct FleetLiveTable::Private {
  int total = 0;
  FILE* out = nullptr;
  std::function<qint64()> clockMs;
  std::function<QSize()> size;
  bool terminal = true;  // false: never drawn, lines printed plain
  QList<LiveRow> running;  // in the order the devices started
  // Being a set, a device that ends twice counts once in "n of m done".
  QSet<QString> ended;
  int drawnHeight = 0;  // rows of the table on the terminal; 0: none drawn
  bool hidden = false;  // cleared, until the next device report
  bool pending = false; // a change not drawn yet
  qint64 lastDrawMs = 0;

  // This is a linear search by address. The pointer stays valid only until `running` is changed.
  LiveRow* row(const QString& ip) {
    for (LiveRow& r : running)
      if (r.ip == ip) return &r;
    return nullptr;
  }
  QStringList tableLines(QSize terminal) const;
  void changed(bool now);
  void draw(const QString& above);
};

// What fits: at most all rows but one, each cut to the width less one column.
QStringList FleetLiveTable::Private::tableLines(QSize terminal) const {
  const int columns = qMax(1, terminal.width() - 1);
  const int maxRows = qMax(1, terminal.height() - 1);
  QList<LiveRow> shown = running;
  QString more;
  // Example: 24 terminal rows give maxRows 23. With 30 running, 21 device rows are shown, then "+9
  // more running" and the done line, 23 lines in all. With maxRows 1, only the done line is shown.
  if (running.size() + 1 > maxRows) {
    shown = running.mid(0, qMax(0, maxRows - 2));
    if (maxRows >= 2) more = QStringLiteral("+%1 more running").arg(running.size() - shown.size());
  }
  QStringList lines = deviceLines(shown);
  if (!more.isEmpty()) lines.append(more);
  lines.append(QStringLiteral("%1 of %2 done").arg(ended.size()).arg(total));
  for (QString& line : lines) line = cutToWidth(line, columns);
  return lines;
}

// A device report: drawn now when `now` or when the last redraw is old enough.
void FleetLiveTable::Private::changed(bool now) {
  if (!terminal) return;
  hidden = false;
  pending = true;
  // Only a redraw of a table already drawn is throttled. `pending` stays true so that refresh or a
  // later report can draw it.
  if (!now && drawnHeight > 0 && clockMs() - lastDrawMs < kRedrawIntervalMs) return;
  draw(QString());
}

// Overwrites the drawn table, after `above` when it is not null, in one write; the rows
// the new table no longer needs are erased.
void FleetLiveTable::Private::draw(const QString& above) {
  const QStringList lines = tableLines(size());
  // With nothing drawn, the text starts at the cursor.
  QString text = toTableTop(drawnHeight);
  // The line takes the table's top row, and the table is rewritten below it, so each printed line
  // stays above the table.
  if (!above.isNull()) text += above + kEraseLine + u'\n';
  // No newline follows the last row, leaving the cursor on it as toTableTop expects.
  text += lines.join(kEraseLine + u'\n') + kEraseBelow;
  writeToTerminal(out, text);
  drawnHeight = int(lines.size());
  lastDrawMs = clockMs();
  pending = false;
}

FleetLiveTable::FleetLiveTable(int total)
    : FleetLiveTable(total, stdout, {}, [] { return terminalSize(stdout); }) {
  // Only this constructor checks for a terminal; the other always draws.
  d->terminal = ::isatty(STDOUT_FILENO) == 1;
}

FleetLiveTable::FleetLiveTable(int total, FILE* out, std::function<qint64()> clockMs, std::function<QSize()> size)
    : d(new Private) {
  d->total = total;
  d->out = out;
  d->clockMs = std::move(clockMs);
  d->size = std::move(size);
  if (!d->clockMs) {
    // The timer is held by a shared_ptr so that every copy of the clock function keeps it alive.
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    d->clockMs = [timer] { return timer->elapsed(); };
  }
  if (!d->size) d->size = [] { return QSize(80, 24); };
}

FleetLiveTable::~FleetLiveTable() {
  clear();
  delete d;
}

void FleetLiveTable::deviceStarted(const QString& ip, const QString& label) {
  // A device started again no longer counts as done, and its existing row is relabelled rather
  // than duplicated.
  d->ended.remove(ip);
  if (LiveRow* r = d->row(ip)) r->label = singleLine(label);
  else d->running.append(LiveRow{ip, singleLine(label), QString(), -1});
  d->changed(true);
}

void FleetLiveTable::deviceStage(const QString& ip, const QString& stage) {
  LiveRow* r = d->row(ip);
  // Stages for a device that is not running are ignored.
  if (!r) return;
  r->stage = singleLine(stage);
  // The percentage is reset so that the previous stage's value does not carry over.
  r->percent = -1;
  d->changed(false);
}

void FleetLiveTable::deviceProgress(const QString& ip, int percent) {
  LiveRow* r = d->row(ip);
  const int p = qBound(0, percent, 100);
  // Values are clamped first, so 150 shows as 100. An unchanged value causes no redraw.
  if (!r || r->percent == p) return;
  r->percent = p;
  d->changed(false);
}

void FleetLiveTable::deviceEnded(const QString& ip) {
  d->running.removeIf([&ip](const LiveRow& r) { return r.ip == ip; });
  // An address that never started is still counted as done.
  d->ended.insert(ip);
  d->changed(true);
}

void FleetLiveTable::printLine(const QString& line) {
  const QString text = singleLine(line);
  // After clear, lines are printed plain until the next device report draws the table again.
  if (!d->terminal || d->hidden) {
    writeToTerminal(d->out, text + u'\n');
    return;
  }
  d->draw(text);
}

void FleetLiveTable::refresh() {
  // changed(false) still throttles, so a change that is still too recent waits for a later tick.
  if (d->pending && !d->hidden) d->changed(false);
}

void FleetLiveTable::clear() {
  // The drawn rows are erased and the cursor is left at their top, where the summary is printed
  // next.
  if (d->terminal && d->drawnHeight > 0) writeToTerminal(d->out, toTableTop(d->drawnHeight) + kEraseBelow);
  d->drawnHeight = 0;
  d->hidden = true;
  d->pending = false;
}
