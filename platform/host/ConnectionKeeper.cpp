// The keeper of the host's FUSE connections: a small process of the host's
// own, forked before the host starts any thread, that holds a copy of each
// served mount's device and, once the host is ending however it ends (a
// kill, a fault), ends those connections and frees their mount points.  A
// host killed while one of its threads sleeps in a notice on its own mount
// cannot do it itself: that thread sleeps until the connection ends.  It
// also keeps the dead-man switch's deadline, for a host that cannot act on
// it (a stopped one): past it, it ends the daemon and the host.
#include "platform/host/MountService.h"

#include "tasking/linux/QdWire.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace host {
namespace {

// What the host tells its keeper, one record a message; a hold carries the
// device as SCM_RIGHTS.
// An arming carries the armed daemon's process descriptor and the deadline
// on the steady clock, which every process of the machine reads alike.
enum KeeperNoteKind : uint32_t { KeepHold = 1, KeepDrop = 2, KeepArm = 3, KeepDisarm = 4 };
struct KeeperNote {
  uint32_t kind;
  uint32_t id;                    // the connection's id
  int64_t deadlineNs;             // KeepArm: the switch's deadline
  char mountPoint[PATH_MAX];
};

// The host's end of its keeper's socket, -1 without a keeper (a test that
// runs the host's services in its own process).
int keeperSocket = -1;

// How often the keeper looks at its host between the events it is given:
// a thread of a dying host that sleeps in its own mount's request keeps
// the process from ending, and so from closing the socket or telling the
// host's parent.
constexpr int kHostLookMs = 200;

struct Held {
  int device;
  std::string mountPoint;
};

// A host that can act ends the node itself at the deadline (and says so);
// the keeper waits this much longer before it does.
constexpr int64_t kSwitchGraceNs = 2'000'000'000;

struct Switch {
  bool armed = false;
  int64_t deadlineNs = 0;
  int daemon = -1;                // the armed daemon's process descriptor
};

int64_t steadyNowNs()
{
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// PF_EXITING of the kernel's task flags: set as a thread begins its end.
constexpr unsigned long kTaskExiting = 0x4;

// The task's line of /proc (the thread group's shows its main thread),
// false if it is gone.
bool readProcLine(pid_t pid, const char* file, const char* key, char* line, size_t size)
{
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", int(pid), file);
  FILE* f = std::fopen(path, "re");
  if (!f)
    return false;
  bool found = false;
  while (!found && std::fgets(line, int(size), f))
    found = std::strncmp(line, key, std::strlen(key)) == 0;
  std::fclose(f);
  return found;
}

// The host's main thread has begun its end, or a kill is pending for it
// (it may sleep where a kill cannot reach it); or the host is gone.  Its
// main thread only ends with the process.
bool hostEnding(pid_t hostPid)
{
  char line[1024];
  if (!readProcLine(hostPid, "stat", "", line, sizeof line))
    return true;
  // "pid (comm) state ppid pgrp session tty tpgid flags ...": comm may
  // hold blanks and parentheses; the last ')' ends it.
  const char* rest = std::strrchr(line, ')');
  unsigned long flags = 0;
  char state = 0;
  if (!rest || std::sscanf(rest + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2 ||
      state == 'Z' || state == 'X' || (flags & kTaskExiting) != 0)
    return true;
  unsigned long long pending = 0;
  for (const char* key : {"SigPnd:", "ShdPnd:"}) {
    if (!readProcLine(hostPid, "status", key, line, sizeof line))
      return true;
    if (std::sscanf(line + std::strlen(key), "%llx", &pending) == 1 &&
        (pending & (1ull << (SIGKILL - 1))) != 0)
      return true;
  }
  return false;
}

// One note of the host; false once the host's end of the socket is gone
// or fails.
bool takeNote(int sock, std::map<unsigned, Held>* held, Switch* dms)
{
  KeeperNote note{};
  int device = -1;
  if (!qdwire::recvWithFd(sock, &note, sizeof note, &device))
    return false;
  if (note.kind == KeepArm || note.kind == KeepDisarm) {
    if (dms->daemon >= 0)
      ::close(dms->daemon);
    dms->daemon = device;
    dms->armed = note.kind == KeepArm;
    dms->deadlineNs = note.deadlineNs;
    return true;
  }
  auto it = held->find(note.id);
  if (it != held->end()) {
    ::close(it->second.device);
    held->erase(it);
  }
  note.mountPoint[sizeof note.mountPoint - 1] = '\0';
  if (note.kind == KeepHold && device >= 0)
    (*held)[note.id] = Held{device, note.mountPoint};
  else if (device >= 0)
    ::close(device);
  return true;
}

// The host is ending: its connections end, so that every request and
// notice on them fails, and a mount point still showing one of them (the
// copy held here keeps its id from naming any other) is freed.
void endHeld(pid_t hostPid, std::map<unsigned, Held>& held)
{
  if (held.empty())
    return;
  std::vector<unsigned> ids;
  for (auto& h : held)
    ids.push_back(h.first);
  abortConnections(ids.data(), int(ids.size()));
  auto listed = listedMountPoints();
  for (auto& h : held) {
    auto it = listed.find(h.second.mountPoint);
    if (it != listed.end() && connectionId(it->second) == h.first &&
        ::umount2(h.second.mountPoint.c_str(), MNT_DETACH) == 0)
      std::fprintf(stderr, "karvhost: the host %d ended with %s mounted; its connection is"
                           " ended and the mount point freed\n",
                   int(hostPid), h.second.mountPoint.c_str());
    ::close(h.second.device);
  }
  held.clear();
}

// The switch ran out and its host did not end the node: the daemon, whose
// threads make the file-driver transfers, and the host are killed; the
// host's end then ends its connections here.
void fireSwitch(pid_t hostPid, Switch* dms)
{
  std::fprintf(stderr, "karvhost: dead-man switch expired and the host %d did not act on it;"
                       " ending the node\n", int(hostPid));
  if (dms->daemon >= 0)
    (void)::syscall(SYS_pidfd_send_signal, dms->daemon, SIGKILL, nullptr, 0);
  ::kill(hostPid, SIGKILL);
  dms->armed = false;
}

int pollWaitMs(const Switch& dms)
{
  if (!dms.armed)
    return kHostLookMs;
  int64_t left = (dms.deadlineNs + kSwitchGraceNs - steadyNowNs()) / 1'000'000;
  return left < 0 ? 0 : left < kHostLookMs ? int(left) : kHostLookMs;
}

[[noreturn]] void keep(int sock, pid_t hostPid)
{
  ::prctl(PR_SET_NAME, "karvhost-keeper", 0, 0, 0);
  // The keeper ends with its host only: signals of a terminal's group pass
  // it by, and the host's death comes as SIGTERM.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t death;
  sigemptyset(&death);
  sigaddset(&death, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &death, nullptr);
  int deathFd = ::signalfd(-1, &death, SFD_CLOEXEC | SFD_NONBLOCK);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  int hostFd = int(::syscall(SYS_pidfd_open, hostPid, 0));
  std::map<unsigned, Held> held;
  Switch dms;
  while (::getppid() == hostPid && !hostEnding(hostPid)) {
    pollfd p[3] = {{sock, POLLIN, 0}, {deathFd, POLLIN, 0}, {hostFd, POLLIN, 0}};
    int n = ::poll(p, 3, pollWaitMs(dms));
    if (dms.armed && steadyNowNs() >= dms.deadlineNs + kSwitchGraceNs)
      fireSwitch(hostPid, &dms);
    if (n <= 0)
      continue;
    if (p[2].revents != 0)
      break;
    if (p[1].revents != 0) {
      signalfd_siginfo si;
      while (::read(deathFd, &si, sizeof si) == ssize_t(sizeof si)) {
      }
    }
    if (p[0].revents != 0) {
      bool open = takeNote(sock, &held, &dms);
      if (!open)
        break;
    }
  }
  endHeld(hostPid, held);
  ::_exit(0);
}

}  // namespace

int startConnectionKeeper()
{
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return errno;
  pid_t hostPid = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return e;
  }
  if (pid == 0) {
    ::close(sv[0]);
    keep(sv[1], hostPid);
  }
  ::close(sv[1]);
  keeperSocket = sv[0];
  return 0;
}

void keeperHold(unsigned id, int device, const std::string& mountPoint)
{
  if (keeperSocket < 0 || id == 0 || device < 0 || mountPoint.size() >= PATH_MAX)
    return;
  KeeperNote note{};
  note.kind = KeepHold;
  note.id = id;
  std::memcpy(note.mountPoint, mountPoint.c_str(), mountPoint.size() + 1);
  if (!qdwire::sendWithFd(keeperSocket, &note, sizeof note, device))
    std::fprintf(stderr, "karvhost: the keeper of the connections does not answer (%s);"
                         " a kill of the host may leave %s waiting\n",
                 std::strerror(errno), mountPoint.c_str());
}

void keeperSwitch(bool armed, int daemonPidFd, std::chrono::steady_clock::time_point deadline)
{
  if (keeperSocket < 0)
    return;
  KeeperNote note{};
  note.kind = armed ? KeepArm : KeepDisarm;
  note.deadlineNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  (void)qdwire::sendWithFd(keeperSocket, &note, sizeof note, armed ? daemonPidFd : -1);
}

void keeperDrop(unsigned id)
{
  if (keeperSocket < 0 || id == 0)
    return;
  KeeperNote note{};
  note.kind = KeepDrop;
  note.id = id;
  (void)qdwire::sendWithFd(keeperSocket, &note, sizeof note);
}

}  // namespace host
