#pragma once

#include "runs/GlobalSelection.h"
#include "cli/ScriptOptions.h"
#include "runs/RunSettings.h"

// --fleet: upgrades (or, with --check, plans for) the devices of a targets file or of one
// discovery, settings.jobs at a time, each on its own engine and thread. Needs a Qt
// application object on the calling thread; returns the process exit code
// (fleetExitCode, or kExitRefused / kExitFileRefused before any device was touched).
int runFleet(const GlobalSelection& selection, const ScriptOptions& options, const RunSettings& settings);
