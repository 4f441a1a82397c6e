#pragma once

#include "runs/RunReport.h"

// Appends the run to the upgrade history; a failure is logged and said on standard error.
void appendRunToHistory(const RunSummary& summary);
