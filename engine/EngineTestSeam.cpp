/*
 * Lets a test drive the sequencer behind ORVCRoVivazava by raw state numbers, checked against
 * kStateCount. enterAwaiting puts an idle engine into a state that awaits an answer, on a socket
 * the test already connected, by stepping the state before it. takeBytes then feeds answers, and
 * stop halts the run.
 */
#include "engine/EngineTestSeam.h"

#include "engine/ORVCRoVivazavaPrivate.h"

#include <unistd.h>

using P = ORVCRoVivazavaPrivate;
using State = P::State;

namespace {
// A number outside 0..kStateCount-1 answers false everywhere instead of indexing the table.
bool isState(int state) { return state >= 0 && state < P::kStateCount; }
}  // namespace

bool ORVCRoVivazavaTestSeam::waitsForAnswer(int state) { return isState(state) && P::waitsForAnswer(State(state)); }

bool ORVCRoVivazavaTestSeam::waitsForTimer(int state) {
  return isState(state) && P::rowOf(State(state)).runsOn == P::Event::Timer;
}

quint16 ORVCRoVivazavaTestSeam::answerPort(const ORVCRoVivazava& engine, int state) {
  // Only the uploading step answers on the file port; any other state, or an invalid number, uses
  // the common port.
  const bool upload = isState(state) && P::rowOf(State(state)).step == &P::uploading;
  return upload ? engine.d->settings.filePort : engine.d->settings.commonPort;
}

bool ORVCRoVivazavaTestSeam::enterAwaiting(ORVCRoVivazava& engine, int state, qintptr connectedSocket,
                                           const Selection& selection) {
  P& d = *engine.d;
  // The socket is closed here because a refused call never hands it to the engine.
  if (!waitsForAnswer(state) || engine.currentState() != kTerminalState) {
    ::close(int(connectedSocket));
    return false;
  }
  d.halt();
  // A run of its own: no flashing wait has begun, so a failure after flashing is final.
  d.forgetLastRun();
  d.select({selection.ipAddress, selection.i2cAddress, selection.binFile, selection.bi2File, selection.webFile,
            selection.batchMode});
  // The state that sends the request of a reading state comes right before it.
  if (!d.adoptAndStep(connectedSocket, answerPort(engine, state), State(state - 1))) return false;
  // Succeeds only when the step landed on the target state and left a request in flight.
  return engine.currentState() == state && answerAwaited(engine);
}

void ORVCRoVivazavaTestSeam::takeBytes(ORVCRoVivazava& engine, const QByteArray& bytes) { engine.d->takeBytes(bytes); }

bool ORVCRoVivazavaTestSeam::answerAwaited(const ORVCRoVivazava& engine) {
  return engine.d->awaited() != P::Awaited::None;
}

void ORVCRoVivazavaTestSeam::stop(ORVCRoVivazava& engine) { engine.d->halt(); }
