#pragma once

#include "engine/ORVCRoVivazava.h"
#include "engine/UpgradeReport.h"
#include "runs/FirmwareStore.h"
#include "runs/RunTypes.h"

#include <QList>
#include <QString>

// One device and what to do with it: the request every front end builds from its input
// (the window's selection, a command line, a line of a targets file).
struct UpgradeJob {
  RunMode mode = RunMode::Upgrade;
  QString ip;
  // What the device called itself in a scan; empty: the session asks the device before it
  // starts, so that every record names it.
  QString name, mac;
  int i2cAddress = -1;  // with bi2 only
  FirmwarePtr bin, web, bi2;
  // checkOnly is implied by a Check or Verify mode; skipCurrent and refuseDowngrade are the
  // rules a run applies before it writes anything.
  orvane::engine::UpgradeOptions options;
  // The fleet's way: the devices are read and the rules applied before anything is written
  // (with an I2C device too, which the engine reads only after the .bin was flashed), and a
  // device that the rules leave alone ends there. In a Check it makes the plan: "current"
  // or "incompatible" where an upgrade would end so, "checked" where it would write.
  bool readFirst = false;
  // Batch runs say a device that already runs its file and a downgrade on their output;
  // the window asks the operator about a downgrade instead (see OperatorQuestions).
  bool batch = false;
  // The how-many-th attempt at this device: 1, or one more than the earlier run's (--retry).
  int attempt = 1;

  // What the release checks found for each file, when the front end checked them: the
  // records of the run carry it (the signer's key id and the manifest's sequence).
  std::optional<FileSignature> binSignature, webSignature, bi2Signature;
  void setSignature(orvane::FirmwareKind kind, const FileSignature& signature);

  // The files as the run's records name them (without their digests).
  QList<RunFile> files() const;
};

// Decisions an engine needs from a person while it runs. The window answers with a message
// box; batch runs, fleets and agents answer as their options say. Called on the session's
// thread; an answer may take as long as the person does (the device's answers wait).
class OperatorQuestions {
 public:
  virtual ~OperatorQuestions() = default;
  // Flash a firmware older than the one the device runs? `text` is the question.
  virtual bool confirmDowngrade(const QString& text) = 0;
};

// The summary of a job that never reached its engine: why, with the job's target and files.
RunSummary notStartedSummary(const UpgradeJob& job, RunResult result, const QString& reason);

// What a device that was read ends with under the job's rules, before anything is written:
// nullopt to go on and write, otherwise the result (Current, Incompatible, or the
// reading's own failure) with `reason` filled in for a refusal. Pure.
std::optional<RunResult> readingVerdict(const RunSummary& reading, const UpgradeJob& job, QString* reason);
