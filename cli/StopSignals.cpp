/*
 * Installs handlers for SIGINT, SIGTERM and SIGHUP that send the first stop's signal number
 * through a non-blocking pipe to the Qt event loop. There a socket notifier calls drain(), which
 * records the cause and emits stopRequested once. The handler can reach only file-scope state, so
 * the pipe, the stopping flag and the saved dispositions are globals. The constructor creates the
 * pipe and installs the handlers; the destructor restores the saved dispositions and closes the
 * pipe, which is why only one object may hold them at a time.
 */
#include "cli/StopSignals.h"

#include "runs/ExitCodes.h"
#include "runs/RunReport.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The handler hands the first stop to the event loop through this pipe (the signal's
// number as one byte); a second Ctrl-C ends the process from the handler itself.
int gPipe[2] = {-1, -1};
// Set by the handler on the first stop and cleared by the constructor, so a later object starts
// fresh.
volatile std::sig_atomic_t gStopping = 0;

// Indexed like kStopSignals; the destructor restores entry i to kStopSignals[i].
struct sigaction gPrevious[std::size(kStopSignals)];
struct sigaction gPreviousPipe;

void onStopSignal(int signal) {
  // Once stopping, SIGTERM and SIGHUP return here without writing, so the pipe gets one byte per
  // stop.
  if (gStopping != 0) {
    if (signal != SIGINT) return;
    static const char kAbort[] =
        "\norvane-upgrader: aborted at once (second Ctrl-C); a device past its activation is in the history as "
        "\"activating\": check it with --verify\n";
    (void)!::write(STDERR_FILENO, kAbort, sizeof kAbort - 1);
    ::_exit(kExitInterrupted);
  }
  gStopping = 1;
  // Signal numbers fit in one byte; drain() reads the byte back as the cause.
  const char byte = char(signal);
  (void)!::write(gPipe[1], &byte, 1);
}

QString causeOf(int signal) {
  switch (signal) {
    case SIGINT: return QStringLiteral("Ctrl-C");
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGHUP: return QStringLiteral("SIGHUP");
    default: return QStringLiteral("signal %1").arg(signal);
  }
}

}  // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
  // A pipe still open means another object holds the handlers. Then installed_ stays false, the
  // default dispositions remain and the destructor does nothing.
  if (gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    printProgramError(QStringLiteral("the signal pipe could not be made (") + qt_error_string(errno) +
                      QStringLiteral("): Ctrl-C, SIGTERM and SIGHUP end the run at once"));
    return;
  }
  gStopping = 0;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // One handler at a time: a SIGHUP that lands inside a Ctrl-C's handler waits for it.
  for (int s : kStopSignals) sigaddset(&action.sa_mask, s);
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &action, &gPrevious[i]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &gPreviousPipe);
  installed_ = true;
  // A byte written before the notifier exists stays in the pipe and is reported on the first poll.
  notifier_ = std::make_unique<QSocketNotifier>(gPipe[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &StopSignals::drain);
}

StopSignals::~StopSignals() {
  if (!installed_) return;
  notifier_.reset();
  for (size_t i = 0; i < std::size(kStopSignals); ++i) ::sigaction(kStopSignals[i], &gPrevious[i], nullptr);
  ::sigaction(SIGPIPE, &gPreviousPipe, nullptr);
  ::close(gPipe[0]);
  ::close(gPipe[1]);
  gPipe[0] = gPipe[1] = -1;
}

void StopSignals::drain() {
  char bytes[16];
  ssize_t n = 0;
  int first = 0;
  // Reads until the non-blocking pipe is empty (read returns -1), so the notifier does not fire
  // again for old bytes; only the first byte counts.
  while ((n = ::read(gPipe[0], bytes, sizeof bytes)) > 0)
    if (first == 0) first = bytes[0];
  // A non-empty cause_ means stopRequested was already emitted.
  if (first == 0 || !cause_.isEmpty()) return;
  cause_ = causeOf(first);
  emit stopRequested();
}
