/*
 * Reads the ORVANE_LAB_WAITS text into a LabWaits whose named fields are set and the rest left
 * empty. kNames ties each accepted name to a LabWaits member through a pointer to member, so the
 * parser writes fields through that table. The environment is read once, on the first call of
 * labWaits or labWaitsRefusal. A refused value leaves every wait unset, and withLabWaits copies
 * the set ones over EngineSettings defaults.
 */
#include "engine/LabWaits.h"

#include <QStringList>

namespace orvane::engine {

namespace {

struct Name {
  const char* text;
  std::optional<int> LabWaits::*field;
};

constexpr Name kNames[] = {
    {"step", &LabWaits::stepMs},
    {"flash", &LabWaits::flashWaitMs},
    {"answer", &LabWaits::answerTimeoutMs},
    {"http", &LabWaits::httpTimeoutMs},
    {"ping", &LabWaits::pingTimeoutMs},
    {"i2c-window", &LabWaits::i2cReceiveWindowMs},
    {"i2c-scan", &LabWaits::i2cScanDeadlineMs},
};

QString knownNames() {
  QStringList names;
  for (const Name& n : kNames) names << QString::fromLatin1(n.text);
  return names.join(QStringLiteral(", "));
}

// A piece of the value as the refusal shows it: quoted, control characters as '?'.
QString shown(QString text) {
  for (QChar& c : text)
    if (c.category() == QChar::Other_Control) c = u'?';
  return u'"' + text + u'"';
}

// A whole number of milliseconds within the bounds, digits only (no sign, no space).
std::optional<int> milliseconds(const QString& text) {
  // Seven digits at most keeps the sum below 10,000,000, so the int cannot overflow. "3600001"
  // passes this length check but fails the bound check below.
  if (text.isEmpty() || text.size() > 7) return std::nullopt;
  int value = 0;
  for (const QChar c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c.unicode() - u'0');
  }
  if (value < kLabWaitMinMs || value > kLabWaitMaxMs) return std::nullopt;
  return value;
}

LabWaitsParse refused(const QString& why) {
  LabWaitsParse p;
  p.refusal = QLatin1String(kLabWaitsVariable) + QStringLiteral(": ") + why;
  return p;
}

struct EnvironmentWaits {
  LabWaitsParse parse;
  EnvironmentWaits() {
    if (qEnvironmentVariableIsSet(kLabWaitsVariable)) parse = parseLabWaits(qEnvironmentVariable(kLabWaitsVariable));
  }
};

const EnvironmentWaits& environmentWaits() {
  // A function-local static, so the variable is parsed once, on the first call, and both accessors
  // see the same result.
  static const EnvironmentWaits waits;
  return waits;
}

}  // namespace

LabWaitsParse parseLabWaits(const QString& value) {
  if (value.isEmpty()) return refused(QStringLiteral("set but empty; expected NAME=MILLISECONDS[,NAME=MILLISECONDS...]"));
  LabWaitsParse result;
  for (const QString& item : value.split(u',')) {
    const qsizetype eq = item.indexOf(u'=');
    // eq <= 0 refuses both a missing '=' (-1) and an empty name ("=5" gives 0). A trailing comma
    // yields an empty item, which is refused here.
    if (eq <= 0) return refused(shown(item) + QStringLiteral(" is not NAME=MILLISECONDS"));
    const QString name = item.left(eq);
    const QString number = item.mid(eq + 1);
    const Name* known = nullptr;
    for (const Name& n : kNames)
      if (name == QLatin1String(n.text)) known = &n;
    if (known == nullptr) return refused(QStringLiteral("unknown wait ") + shown(name) + QStringLiteral(" (known: ") + knownNames() + u')');
    std::optional<int>& field = result.waits.*(known->field);
    // A field is set only here and starts empty, so a set field means the name came earlier in the
    // value. A bad number returns at once, so a cleared field never goes on to a later item.
    if (field) return refused(shown(name) + QStringLiteral(" is named twice"));
    field = milliseconds(number);
    if (!field)
      return refused(shown(item) + QStringLiteral(": expected a whole number of milliseconds from %1 to %2")
                                       .arg(kLabWaitMinMs)
                                       .arg(kLabWaitMaxMs));
  }
  return result;
}

const LabWaits& labWaits() {
  static const LabWaits none;
  const LabWaitsParse& p = environmentWaits().parse;
  // A refused value is never used in part: the caller gets the all-empty set.
  return p.refusal.isEmpty() ? p.waits : none;
}

QString labWaitsRefusal() { return environmentWaits().parse.refusal; }

// Only the four EngineSettings waits are applied. For example, "flash=300,step=20" gives
// flashWaitMs 300 and stepMs 20, and the other two keep their values.
EngineSettings withLabWaits(EngineSettings settings) {
  const LabWaits& w = labWaits();
  settings.stepMs = w.stepMs.value_or(settings.stepMs);
  settings.flashWaitMs = w.flashWaitMs.value_or(settings.flashWaitMs);
  settings.answerTimeoutMs = w.answerTimeoutMs.value_or(settings.answerTimeoutMs);
  settings.httpTimeoutMs = w.httpTimeoutMs.value_or(settings.httpTimeoutMs);
  return settings;
}

}  // namespace orvane::engine
