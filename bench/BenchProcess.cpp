/*
 * Starts benchmark children with posix_spawn and pipes their standard output to the parent. follow
 * and followAll poll that pipe, together with up to two PacketWatch sockets, until a stop line,
 * the end of output or a deadline. Each complete line is stamped on the monotonic clock, and each
 * child is reaped with wait4 for its exit code, peak RSS and CPU time. PacketWatch keeps the
 * kernel's realtime stamp of the first matching outgoing frame, which is why Child also records
 * startedReal. A watch should be drained just before spawn, and follow called after it.
 */
#include "BenchProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace bench {

namespace {

// Milliseconds as a double, e.g. tv_sec 2 and tv_nsec 500000000 give 2500.0.
double clockMs(clockid_t id) {
  timespec t{};
  clock_gettime(id, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The char pointers point into `strings`, so those strings must outlive the result; the trailing
// nullptr ends argv and envp as posix_spawn needs.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

const char* protocolName(int number) {
  switch (number) {
    case IPPROTO_ICMP: return "icmp";
    case IPPROTO_UDP: return "udp";
    case IPPROTO_TCP: return "tcp";
    default: return "ip";
  }
}

}  // namespace

double monotonicMs() { return clockMs(CLOCK_MONOTONIC); }
double realtimeMs() { return clockMs(CLOCK_REALTIME); }

// On any failure the returned Child keeps pid -1 and out -1, which follow, followAll and reap
// treat as "did not start".
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& errPath,
            int extraFd) {
  Child child;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The dup2 copy on descriptor 1 has no FD_CLOEXEC, so it survives the exec while both O_CLOEXEC
  // pipe ends close in the child.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.empty() ? "/dev/null" : errPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (extraFd >= 0) posix_spawn_file_actions_adddup2(&actions, extraFd, 9);
  std::vector<char*> args = pointers(argv), envp = pointers(env);
  // Both clocks are read before posix_spawn, so durationMs and firstPacketAfterMs include the cost
  // of the spawn itself.
  child.startedMono = monotonicMs();
  child.startedReal = realtimeMs();
  // args[0] is used as a path as given; posix_spawn, unlike posix_spawnp, does not search PATH.
  const int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  // The parent's write end is closed whatever the outcome; if it stayed open, reads on `out` would
  // never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    child.pid = -1;
    return child;
  }
  child.out = pipeFds[0];
  return child;
}

// Any failure (socket, unknown interface giving index 0, bind, timestamp option) leaves fd_ at -1,
// so ok() is false and read and drain return at once.
PacketWatch::PacketWatch(const char* interface, FrameMatch match) : match_(std::move(match)) {
  fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd_ < 0) return;
  sockaddr_ll where{};
  where.sll_family = AF_PACKET;
  where.sll_protocol = htons(ETH_P_ALL);
  where.sll_ifindex = int(if_nametoindex(interface));
  const int one = 1;
  if (where.sll_ifindex == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

PacketWatch::~PacketWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// The socket is non-blocking, so recv fails once the queue is empty and the loop ends; frames
// queued earlier can then no longer be taken for the child's.
void PacketWatch::drain() {
  char frame[2048];
  while (fd_ >= 0 && ::recv(fd_, frame, sizeof frame, 0) > 0) {
  }
}

// An IPv4 frame (after its 14-byte Ethernet header); with a TCP port, a segment to that
// port whose payload starts with the prefix.
bool PacketWatch::matches(const unsigned char* frame, size_t n) const {
  // 14 bytes of Ethernet header plus the shortest IPv4 header (20 bytes).
  if (n < 14 + 20) return false;
  if (match_.tcpPort == 0) return true;
  const unsigned char* ip = frame + 14;
  // The low nibble of the first IPv4 byte counts 32-bit words: 0x45 gives 20 bytes.
  const size_t ipHeader = size_t(ip[0] & 0x0F) * 4;
  if (ip[9] != IPPROTO_TCP || n < 14 + ipHeader + 20) return false;
  const unsigned char* tcp = ip + ipHeader;
  // The high nibble of TCP byte 12 is the data offset in words: 0x50 gives a 20-byte header, so
  // the payload starts at 14 + 20 + 20 = 54.
  const size_t tcpHeader = size_t(tcp[12] >> 4) * 4;
  const size_t payloadAt = 14 + ipHeader + tcpHeader;
  const size_t prefix = match_.payloadPrefix.size();
  // Bytes 2 and 3 are the destination port, big-endian: 0x1F 0x90 gives 8080.
  return (tcp[2] << 8 | tcp[3]) == match_.tcpPort && n >= payloadAt + prefix &&
         std::memcmp(frame + payloadAt, match_.payloadPrefix.data(), prefix) == 0;
}

// Returns false when the queue runs empty (recvmsg fails on the non-blocking socket) or the socket
// is already closed.
bool PacketWatch::read() {
  unsigned char frame[2048];
  char control[256];
  while (fd_ >= 0) {
    sockaddr_ll from{};
    iovec io{frame, sizeof frame};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &message, 0);
    if (n <= 0) return false;
    // Only frames this host sends with the IPv4 ethertype count; incoming and other traffic is
    // skipped.
    if (from.sll_pkttype != PACKET_OUTGOING || ntohs(from.sll_protocol) != ETH_P_IP) continue;
    if (!matches(frame, size_t(n))) continue;
    // If no SO_TIMESTAMPNS message comes with the frame, seenAt_ keeps its earlier value, -1 from
    // the start.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SO_TIMESTAMPNS) continue;
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      seenAt_ = double(at.tv_sec) * 1e3 + double(at.tv_nsec) / 1e6;
    }
    // The IPv4 header's byte 9 names the protocol.
    protocol_ = protocolName(frame[14 + 9]);
    ::close(fd_);
    // With fd_ at -1, later read and drain calls return at once and the destructor skips the
    // close.
    fd_ = -1;
    return true;
  }
  return false;
}

namespace {

// Appends the complete lines of `pending` to run.lines; true when stopLine was among them.
bool takeLines(std::string& pending, double at, Followed& run, const std::string& stopLine) {
  // A trailing partial line stays in `pending` for the next read. "a\nb\nc" yields "a" and "b" and
  // leaves "c", and every line gets the same time `at`. Lines after stopLine are still appended.
  bool stop = false;
  for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
    run.lines.push_back({at, pending.substr(0, end)});
    pending.erase(0, end + 1);
    if (!stopLine.empty() && run.lines.back().text == stopLine) stop = true;
  }
  return stop;
}

void reap(Child& child, Followed& run, bool kill) {
  // When wait4 fails, the exit, RSS and CPU fields keep their -1 defaults, but the pipe is still
  // closed.
  if (child.pid <= 0) return;   // never signal a pid of 0 or -1 (a group, or every process)
  if (kill) ::kill(child.pid, SIGKILL);
  int status = 0;
  rusage usage{};
  if (::wait4(child.pid, &status, 0, &usage) == child.pid) {
    run.maxRssKiB = usage.ru_maxrss;
    // For example, user time 1.2 s plus system time 0.3 s gives 1500 ms; on Linux ru_maxrss is
    // already in KiB.
    run.cpuMs = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    run.exited = WIFEXITED(status);
    if (run.exited) run.exitCode = WEXITSTATUS(status);
  }
  ::close(child.out);
  child.out = -1;
}

// Reads what the watches saw; the first watch's frame is the child's first packet.
void readWatches(const std::vector<PacketWatch*>& watches, const pollfd* fds, const Child& child, Followed& run) {
  // Watch i owns pollfd slot i. Only watch 0 sets the figures; watch 1 is read just so it closes
  // once it matches.
  for (size_t i = 0; i < watches.size() && i < 2; ++i) {
    if (!fds[i].revents || !watches[i]->read() || i != 0) continue;
    // Both times are realtime, e.g. 1012.5 - 1000.0 gives 12.5 ms.
    run.firstPacketAfterMs = watches[i]->seenAtRealMs() - child.startedReal;
    run.firstPacketProtocol = watches[i]->protocol();
  }
}

}  // namespace

Followed follow(Child& child, const std::string& stopLine, const std::vector<PacketWatch*>& watches, int timeoutMs) {
  Followed run;
  if (child.pid <= 0) return run;   // it did not start
  std::string pending;
  bool open = true;
  // The deadline runs from the spawn, so time spent before follow is called counts against
  // timeoutMs.
  const double deadline = child.startedMono + timeoutMs;
  while (open && !run.stopLineSeen) {
    const double left = deadline - monotonicMs();
    if (left <= 0) {
      run.timedOut = true;
      break;
    }
    // Slots without a watch stay at -1, which poll ignores; slot 2 is always the pipe.
    pollfd fds[3] = {{-1, POLLIN, 0}, {-1, POLLIN, 0}, {child.out, POLLIN, 0}};
    for (size_t i = 0; i < watches.size() && i < 2; ++i) fds[i].fd = watches[i]->fd();
    // Adding 1 ms keeps poll from spinning with a zero timeout when less than 1 ms remains (0.4 ms
    // left gives 1). A failed poll, such as one interrupted by a signal, just loops.
    if (::poll(fds, 3, int(left) + 1) < 0) continue;
    readWatches(watches, fds, child, run);
    if (!fds[2].revents) continue;
    char buffer[4096];
    const ssize_t n = ::read(child.out, buffer, sizeof buffer);
    const double at = monotonicMs();
    if (n <= 0) {
      open = false;
      continue;
    }
    pending.append(buffer, size_t(n));
    run.stopLineSeen = takeLines(pending, at, run, stopLine);
  }
  // SIGKILL is sent only while output is still open (stop line seen or timed out); after end of
  // file the child is awaited without a signal.
  reap(child, run, open);
  run.durationMs = monotonicMs() - child.startedMono;
  return run;
}

std::vector<Followed> followAll(std::vector<Child>& children, int timeoutMs) {
  std::vector<Followed> runs(children.size());
  std::vector<std::string> pending(children.size());
  std::vector<pollfd> fds;
  std::vector<size_t> which;   // the child of each pollfd
  double firstStart = -1;
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i].pid <= 0) continue;
    fds.push_back({children[i].out, POLLIN, 0});
    which.push_back(i);
    if (firstStart < 0 || children[i].startedMono < firstStart) firstStart = children[i].startedMono;
  }
  // The deadline counts from the earliest spawn, so children started later get less time. Children
  // with pid <= 0 are never polled and keep empty entries.
  const double deadline = firstStart + timeoutMs;
  size_t open = fds.size();
  while (open > 0) {
    const double left = deadline - monotonicMs();
    if (left <= 0) break;
    if (::poll(fds.data(), fds.size(), int(left) + 1) < 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].fd < 0 || !fds[k].revents) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      const size_t i = which[k];
      if (n <= 0) {
        fds[k].fd = -1;   // poll ignores it from now on; reap closes the descriptor
        --open;
        continue;
      }
      pending[i].append(buffer, size_t(n));
      // The empty stop line means lines are only collected, never used to stop.
      takeLines(pending[i], monotonicMs(), runs[i], "");
    }
  }
  for (size_t k = 0; k < fds.size(); ++k) {
    const size_t i = which[k];
    // A pipe still open at the deadline marks the child as timed out, and reap kills it.
    runs[i].timedOut = fds[k].fd >= 0;
    reap(children[i], runs[i], runs[i].timedOut);
    // Measured when this child is reaped, so later children also include the waits for earlier
    // reaps.
    runs[i].durationMs = monotonicMs() - children[i].startedMono;
  }
  return runs;
}

// Only the first `from` starts the span, and a `to` before it is ignored: "b"@5, "a"@10, "b"@25
// give span(a, b) = 15.
double span(const Followed& run, const std::string& from, const std::string& to) {
  double begin = -1;
  for (const TimedLine& line : run.lines) {
    if (begin < 0 && line.text == from) begin = line.atMono;
    else if (begin >= 0 && line.text == to) return line.atMono - begin;
  }
  return -1;
}

}  // namespace bench
