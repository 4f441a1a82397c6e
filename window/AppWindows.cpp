#include "window/AppWindows.h"

#include "window/About.h"
#include "window/Mainform.h"
#include "window/Scani2c.h"
#include "window/Scanudp.h"

#include <QApplication>

int runWindows(QApplication& app, const RunSettings& settings, std::function<void(TFormMain&)> shown) {
  TFormMain FormMain(settings);
  if (!FormMain.engineCreated()) return kExitEngineCreationFailed;
  TScanUDPForm ScanUDPForm(&FormMain, FormMain.discoveryAccess());
  TAboutForm AboutForm(&FormMain);
  TFScanI2C FScanI2C(&FormMain, FormMain.discoveryAccess());
  FormMain.attachWindows(&ScanUDPForm, &AboutForm, &FScanI2C);
  FormMain.show();
  if (shown) shown(FormMain);
  // The window's own close ends its run; a batch run shown here ends the loop when it
  // ends, or is ended by its caller when the window closed first.
  return app.exec();
}
