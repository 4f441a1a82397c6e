/*
 * Works out how a staged fleet rollout splits into batches and when it stops, and reads the
 * command-line texts that set it. FleetShare::of turns a count or a percentage into devices of a
 * fleet, batchEnds builds ascending batch ends from the canary and the waves, and failureLimit
 * gives the failure count that stops the run. parseFleetShare checks one share and parseWaves
 * applies it to each comma-separated part.
 */
#include "runs/RolloutPolicy.h"

#include <QStringList>

int FleetShare::of(int total) const {
  // An empty fleet, or a zero or negative share, yields no devices.
  if (total <= 0 || value <= 0) return 0;
  if (!percent) return qMin(value, total);
  // The percentage is rounded up in 64 bits so that a large fleet cannot overflow: 10% of 37 is
  // (370 + 99) / 100 = 4 devices. The result is then held between 1 and the fleet.
  const qint64 devices = (qint64(total) * value + 99) / 100;
  return int(qBound(qint64(1), devices, qint64(total)));
}

QString FleetShare::text() const { return QString::number(value) + (percent ? QStringLiteral("%") : QString()); }

QList<int> RolloutPolicy::batchEnds(int total) const {
  QList<int> ends;
  auto add = [&ends, total](int end) {
    end = qMin(end, total);
    // Only an end beyond the last one is kept, so a wave that adds no device is dropped. For
    // canary 2, waves "1,10%,100%" and 50 devices: 2 is kept, 1 is dropped, 5 and 50 are kept, and
    // the closing add(50) is dropped, giving [2, 5, 50].
    if (end > (ends.isEmpty() ? 0 : ends.last())) ends.append(end);
  };
  if (canary > 0) add(canary);
  for (const FleetShare& wave : waves) add(wave.of(total));
  add(total);
  return ends;
}

// A limit that is set is at least one failure, so it never reads as 0, which means no limit.
int RolloutPolicy::failureLimit(int total) const { return maxFailures ? qMax(1, maxFailures->of(total)) : 0; }

namespace {

bool plainDigits(QStringView text, int maxDigits) {
  if (text.isEmpty() || text.size() > maxDigits) return false;
  for (QChar c : text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

}  // namespace

std::optional<FleetShare> parseFleetShare(const QString& text, QString* error) {
  const bool percent = text.endsWith(u'%');
  const QStringView digits = percent ? QStringView(text).chopped(1) : QStringView(text);
  // The digit check turns away signs, spaces and an empty text such as a lone "%". Seven digits
  // are enough for kMaxFleetShareCount and keep toInt from overflowing.
  if (plainDigits(digits, 7)) {
    const int value = digits.toInt();
    if (value >= 1 && value <= (percent ? 100 : kMaxFleetShareCount)) return FleetShare{value, percent};
  }
  *error = QStringLiteral("expected a number of devices from 1 to %1, or a percentage of the fleet from 1% to 100%")
               .arg(kMaxFleetShareCount);
  return std::nullopt;
}

std::optional<QList<FleetShare>> parseWaves(const QString& text, QString* error) {
  // An empty text, or an empty part between or after commas, fails in parseFleetShare.
  const QStringList parts = text.split(u',');
  if (parts.size() > kMaxWaves) {
    *error = QStringLiteral("at most %1 waves").arg(kMaxWaves);
    return std::nullopt;
  }
  QList<FleetShare> waves;
  for (const QString& part : parts) {
    QString why;
    const std::optional<FleetShare> share = parseFleetShare(part, &why);
    if (!share) {
      *error = QStringLiteral("wave %1 of %2: %3; e.g. 1,10%,100%")
                   .arg(waves.size() + 1)
                   .arg(parts.size())
                   .arg(why);
      return std::nullopt;
    }
    waves.append(*share);
  }
  return waves;
}

