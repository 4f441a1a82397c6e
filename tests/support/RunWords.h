#pragma once

#include "runs/RunReport.h"
#include "runs/RunTypes.h"

#include <QString>
#include <cstdlib>
#include <gtest/gtest.h>

// The run vocabulary from the words scripts read, so that tests state results as the
// JSON and the history spell them. An unknown word fails the test that uses it.
namespace orvane::test {

template <typename Enum, int Count>
Enum fromWord(const char* word) {
  for (int i = 0; i < Count; ++i)
    if (toString(Enum(i)) == QLatin1String(word)) return Enum(i);
  ADD_FAILURE() << "not a word of the run vocabulary: " << word;
  return Enum(0);
}

inline RunResult resultWord(const char* word) { return fromWord<RunResult, kRunResultCount>(word); }
inline RunMode modeWord(const char* word) { return fromWord<RunMode, int(RunMode::Verify) + 1>(word); }
inline DeviceRelation relationWord(const char* word) {
  return fromWord<DeviceRelation, int(DeviceRelation::Incompatible) + 1>(word);
}
inline orvane::engine::UpgradeStage stageWord(const char* word) {
  return fromWord<orvane::engine::UpgradeStage, int(orvane::engine::UpgradeStage::Done) + 1>(word);
}
inline orvane::FirmwareKind kindWord(const char* word) { return fromWord<orvane::FirmwareKind, 3>(word); }

// A fleet device's summary as a report shows it: an upgrade of `ip` that ended with
// `result` (its exit code with it) after `seconds`.
inline RunSummary deviceSummary(const char* ip, const QString& name, const char* result, double seconds = 1) {
  RunSummary s;
  s.mode = modeWord("upgrade");
  s.ip = QLatin1String(ip);
  s.name = name;
  s.result = resultWord(result);
  s.exitCode = exitCodeFor(s.result);
  s.seconds = seconds;
  return s;
}

}  // namespace orvane::test
