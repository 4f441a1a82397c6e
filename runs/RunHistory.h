#pragma once

#include "runs/RunReport.h"

// Appends the run to the upgrade history; a failure is logged and said on standard error.
void appendRunToHistory(const RunSummary& summary);

// Appends the line that says an activation is about to be sent (activatingRecord), the
// same way.
void appendActivatingToHistory(const RunSummary& soFar, orvane::engine::ActivationTarget target);
