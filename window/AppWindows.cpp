#include "window/AppWindows.h"

#include "window/About.h"
#include "window/Mainform.h"
#include "window/Scani2c.h"
#include "window/Scanudp.h"

#include <QApplication>

int runWindows(QApplication& app, EngineSettings engineSettings, std::function<void(TFormMain&)> shown) {
  TFormMain FormMain(engineSettings, withLabWaits(DiscoverySettings{}));
  if (!FormMain.engineCreated()) return kExitEngineCreationFailed;
  TScanUDPForm ScanUDPForm(&FormMain, FormMain.discoveryAccess());
  TAboutForm AboutForm(&FormMain);
  TFScanI2C FScanI2C(&FormMain, FormMain.discoveryAccess());
  FormMain.attachWindows(&ScanUDPForm, &AboutForm, &FScanI2C);
  FormMain.show();
  if (shown) shown(FormMain);
  const int exitCode = app.exec();
  // The window's own close ends its run; an exit requested by a batch run ends the loop
  // without closing it (the run is over then).
  return exitCode;
}
