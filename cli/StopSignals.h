#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QSocketNotifier;

// The process signals of a run from the command line, one path for all of them. While an
// object lives:
// - SIGINT (Ctrl-C), SIGTERM and SIGHUP (the terminal closed, a dropped SSH session) ask
//   the run to stop: `stopRequested` comes once, on the event loop, and the run stops at
//   its safe points (no new device starts; a device not activated yet stops before its
//   activation; an activated one finishes its restart and verification; every device gets
//   its history line and the summary is printed). Further SIGTERM and SIGHUP change
//   nothing: a closing terminal sends SIGHUP more than once.
// - A second Ctrl-C after a stop ends the process at once, from the signal handler, with
//   exit code 130. A device past its activation then keeps the history's "activating" line.
// - SIGPIPE is ignored: standard output going away (a pipe into `head`) never ends a run;
//   the writes fail and the run says so once on standard error (noteIfOutputCut).
// The previous dispositions come back when the object goes. One object at a time.
class StopSignals : public QObject {
  Q_OBJECT

 public:
  explicit StopSignals(QObject* parent = nullptr);
  ~StopSignals() override;

  // How the stop came, for the line that says the run is stopping: "Ctrl-C", "SIGTERM",
  // "SIGHUP"; empty before it came.
  QString cause() const { return cause_; }

 signals:
  void stopRequested();

 private:
  void drain();

  bool installed_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
  QString cause_;
};
