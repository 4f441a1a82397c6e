#pragma once

#include "discovery/ScanOrvaneModule.h"
#include "runs/RunSettings.h"
#include "runs/UpgradeSession.h"

#include <functional>

class QApplication;
class TFormMain;

// Creates the windows (main window, network scan dialog, About box, I2C scan dialog),
// shows the main window and runs the event loop until the program ends. The global
// selection is set before; `settings` are the run settings the windows start from. `shown`, when given, is called once the main window is shown
// and before the event loop runs (a batch run attaches itself there). Returns the process
// exit code.
int runWindows(QApplication& app, const RunSettings& settings, std::function<void(TFormMain&)> shown = {});
