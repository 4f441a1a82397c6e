#pragma once

#include "engine/UpgradeReport.h"
#include "runs/RunTypes.h"

#include <QList>
#include <QString>
#include <optional>

// How a fleet run lets its devices go: a few canary devices first, then waves, and a limit
// of failures after which no further device starts. The fleet runner applies it, so that
// every front end stages a rollout the same way.

// A number of devices, or a percentage of the fleet ("10", "10%").
struct FleetShare {
  int value = 0;
  bool percent = false;

  // Devices of a fleet of `total`: the count, or the percentage rounded up (at least one
  // device of a fleet that has any).
  int of(int total) const;
  // "10", "10%".
  QString text() const;
  bool operator==(const FleetShare&) const = default;
};

// The largest count a share may name, and the most waves a run may have.
inline constexpr int kMaxFleetShareCount = 1000000;
inline constexpr int kMaxWaves = 100;

struct RolloutPolicy {
  int canary = 0;  // devices that run first, alone; the rest only when each ended upgraded or current
  // The waves: each a cumulative share of the fleet ("1,10%,100%": one device, then up to
  // a tenth, then all); each starts when the one before has ended. Empty: one batch.
  QList<FleetShare> waves;
  // The failures (countsAsRolloutFailure) at which no further device starts; none: no limit.
  std::optional<FleetShare> maxFailures;

  bool staged() const { return canary > 0 || !waves.isEmpty() || maxFailures.has_value(); }
  // Where each batch of a fleet of `total` devices ends (exclusive, ascending, the last
  // one `total`): the canary, then the waves; a wave that adds no device is left out, and
  // the devices after the last wave form a batch of their own.
  QList<int> batchEnds(int total) const;
  // The failures that stop a fleet of `total` devices; 0: no limit.
  int failureLimit(int total) const;
};

// "3" or "25%": a count from 1 to kMaxFleetShareCount, or a percentage from 1 to 100;
// nullopt with `error` saying what was expected otherwise.
std::optional<FleetShare> parseFleetShare(const QString& text, QString* error);
// "1,10%,100%": shares separated by commas, at most kMaxWaves, each one as above.
std::optional<QList<FleetShare>> parseWaves(const QString& text, QString* error);

