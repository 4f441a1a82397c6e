/*
 * Holds the base machine's shared bookkeeping (socket ownership, finishing, cancelling) and the
 * ppoll loop that steps machines without an event loop. stepWhenDue fills `polls` and `waiting` in
 * the same order, so poll entry i belongs to the i-th unfinished machine.
 */
#include "discovery/DiscoveryMachine.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace orvane::discovery {

DiscoveryMachine::~DiscoveryMachine() { setSocket(-1); }

void DiscoveryMachine::step(bool readable) {
  if (!finished_) advance(readable);
}

void DiscoveryMachine::cancel() {
  if (finished_) return;
  cancelled_ = true;
  stopped();
  finish(false);
}

void DiscoveryMachine::setSocket(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  // Both a real change of descriptor and a close bump the serial; setting the same fd again does
  // not.
  if (fd != fd_) ++socketSerial_;
  fd_ = fd;
}

void DiscoveryMachine::finish(bool succeeded) {
  setSocket(-1);
  finished_ = true;
  succeeded_ = succeeded;
}

void stepWhenDue(const std::vector<DiscoveryMachine*>& machines) {
  std::vector<pollfd> polls;
  std::vector<DiscoveryMachine*> waiting;
  Clock::time_point earliest = Clock::time_point::max();
  for (DiscoveryMachine* m : machines) {
    if (m->finished()) continue;
    waiting.push_back(m);
    earliest = std::min(earliest, m->deadline());
    polls.push_back({m->socket(), POLLIN, 0});  // a negative descriptor is ignored by ppoll
  }
  if (waiting.empty()) return;
  // Clamped at zero, so a past deadline makes ppoll return at once. For example, 1.5 s left gives
  // {1, 500000000}.
  const auto left = std::max(std::chrono::nanoseconds(0), earliest - Clock::now());
  const timespec timeout{time_t(left.count() / 1000000000), long(left.count() % 1000000000)};
  // An interrupted wait simply steps nothing: the caller's loop waits again.
  if (::ppoll(polls.data(), nfds_t(polls.size()), &timeout, nullptr) < 0 && errno == EINTR) return;
  const Clock::time_point now = Clock::now();
  for (size_t i = 0; i < waiting.size(); ++i) {
    const bool readable = polls[i].fd >= 0 && polls[i].revents != 0;
    // A machine that is not readable is still stepped once its deadline has come.
    if (readable || now >= waiting[i]->deadline()) waiting[i]->step(readable);
  }
}

void runToEnd(DiscoveryMachine& machine) {
  while (!machine.finished()) stepWhenDue({&machine});
}

}  // namespace orvane::discovery
