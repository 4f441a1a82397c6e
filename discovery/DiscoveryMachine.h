#pragma once

#include <chrono>
#include <vector>

// A discovery in progress as a state machine: it is moved on by two events only, "its
// socket is readable" and "its deadline has come". An event loop drives it through socket
// notifiers and a timer (runs/ScanJob); a caller without one drives it with runToEnd,
// which waits on the same socket with ppoll until the next deadline. Either way the
// machine does the same steps, so a scan behaves alike in the window and in a script.
namespace orvane::discovery {

using Clock = std::chrono::steady_clock;

// The most one step spends taking queued datagrams before it hands the thread back: a
// host that floods the socket cannot hold an event loop for longer.
inline constexpr std::chrono::milliseconds kReceiveSlice{5};

class DiscoveryMachine {
 public:
  virtual ~DiscoveryMachine();
  DiscoveryMachine(const DiscoveryMachine&) = delete;
  DiscoveryMachine& operator=(const DiscoveryMachine&) = delete;

  // The socket whose readability moves the machine on; -1 while it reads none.
  int socket() const { return fd_; }
  // Changes whenever the machine takes another socket (the system may reuse a number).
  unsigned socketSerial() const { return socketSerial_; }
  // When the machine must be stepped even though nothing arrived.
  Clock::time_point deadline() const { return deadline_; }
  bool finished() const { return finished_; }
  // What the blocking call of this discovery returns; false for a cancelled one.
  bool succeeded() const { return succeeded_; }
  bool cancelled() const { return cancelled_; }

  // Does what is due now: takes what is queued when `readable` (for at most a slice),
  // sends what is due, ends the phases whose time is up. Nothing once finished.
  void step(bool readable);
  // Ends the discovery at once: the socket is closed, a partial frame dropped; the records
  // listed so far stay with the engine. Nothing once finished.
  void cancel();

 protected:
  DiscoveryMachine() = default;
  virtual void advance(bool readable) = 0;
  // The engine's part of a cancel (its assembler and scan state back to idle).
  virtual void stopped() {}
  // Takes over `fd` (closing the one held before); -1 closes only.
  void setSocket(int fd);
  void setDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  // Closes the socket and ends the machine with this result.
  void finish(bool succeeded);

 private:
  int fd_ = -1;
  unsigned socketSerial_ = 0;
  Clock::time_point deadline_ = Clock::now();
  bool finished_ = false;
  bool succeeded_ = false;
  bool cancelled_ = false;
};

// Waits (ppoll) until a socket of the unfinished machines is readable or the earliest of
// their deadlines has come, then steps each machine that is due. Returns at once when
// every machine has finished.
void stepWhenDue(const std::vector<DiscoveryMachine*>& machines);

// Steps the machine until it has finished: the blocking form of a discovery.
void runToEnd(DiscoveryMachine& machine);

}  // namespace orvane::discovery
