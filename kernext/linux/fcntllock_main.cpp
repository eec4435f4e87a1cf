// fcntllock: a test tool that takes record locks on one file, step by step
// as its arguments say, and prints what each step answered, so that a test
// can lock through a mount from several processes and nodes.
//   fcntllock FILE STEP...
//   set:T:START:LEN  F_SETLK     T is r, w or u
//   wait:T:START:LEN F_SETLKW    a SIGUSR1 ends the wait (EINTR)
//   get:T:START:LEN  F_GETLK     prints the lock found, or "unlocked"
//   oset, owait, oget             the same with the open's own locks
//                                 (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK)
//   hold:FIFO        prints "holding", then waits for a line on FIFO
//   close            opens FILE again and closes it: the process's locks go
//   pairs:N          N write locks of byte 0, each unlocked again; prints
//                    the pairs per second
// The first line is "pid N"; each lock step prints "STEP: ok" or
// "STEP: ERRNAME", a test prints "STEP: T START LEN pid P".
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char* typeName(short t) { return t == F_RDLCK ? "r" : t == F_WRLCK ? "w" : "u"; }

bool parseLock(const std::string& spec, int* cmdP, struct flock* fl)
{
  char op[8], type;
  long long start, len;
  if (std::sscanf(spec.c_str(), "%7[a-z]:%c:%lld:%lld", op, &type, &start, &len) != 4) return false;
  std::string o(op);
  *cmdP = o == "set"     ? F_SETLK
          : o == "wait"  ? F_SETLKW
          : o == "get"   ? F_GETLK
          : o == "oset"  ? F_OFD_SETLK
          : o == "owait" ? F_OFD_SETLKW
          : o == "oget"  ? F_OFD_GETLK
                         : -1;
  std::memset(fl, 0, sizeof *fl);
  fl->l_type = short(type == 'r' ? F_RDLCK : type == 'w' ? F_WRLCK : type == 'u' ? F_UNLCK : -1);
  fl->l_whence = SEEK_SET;
  fl->l_start = start;
  fl->l_len = len;
  return *cmdP != -1 && fl->l_type != -1;
}

void lockStep(int fd, const std::string& spec)
{
  int cmd;
  struct flock fl;
  if (!parseLock(spec, &cmd, &fl)) {
    std::fprintf(stderr, "fcntllock: bad step %s\n", spec.c_str());
    std::exit(2);
  }
  if (fcntl(fd, cmd, &fl) != 0)
    std::printf("%s: %s\n", spec.c_str(), strerrorname_np(errno));
  else if (cmd != F_GETLK && cmd != F_OFD_GETLK)
    std::printf("%s: ok\n", spec.c_str());
  else if (fl.l_type == F_UNLCK)
    std::printf("%s: unlocked\n", spec.c_str());
  else
    std::printf("%s: %s %lld %lld pid %d\n", spec.c_str(), typeName(fl.l_type),
                (long long)fl.l_start, (long long)fl.l_len, int(fl.l_pid));
}

// Waits for one line on the FIFO; opened for both directions, the open
// does not wait for the writer.
void hold(const char* fifo)
{
  int fd = open(fifo, O_RDWR);
  if (fd < 0) {
    std::perror(fifo);
    std::exit(2);
  }
  std::printf("holding\n");
  std::fflush(stdout);
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') {}
  close(fd);
}

// A figure for benchmarks: lock and unlock pairs per second on one byte.
void pairs(int fd, long n)
{
  struct flock lock {}, unlock {};
  lock.l_type = F_WRLCK;
  unlock.l_type = F_UNLCK;
  lock.l_len = unlock.l_len = 1;
  timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (long i = 0; i < n; i++)
    if (fcntl(fd, F_SETLK, &lock) != 0 || fcntl(fd, F_SETLK, &unlock) != 0) {
      std::printf("pairs:%ld: %s\n", n, strerrorname_np(errno));
      return;
    }
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double s = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
  std::printf("pairs:%ld: %.0f per second\n", n, double(n) / s);
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    std::fprintf(stderr, "usage: fcntllock FILE STEP...\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) {};   // no SA_RESTART: the signal ends a wait
  sigaction(SIGUSR1, &sa, nullptr);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int fd = open(argv[1], O_RDWR);
  if (fd < 0) {
    std::perror(argv[1]);
    return 2;
  }
  std::printf("pid %d\n", int(getpid()));
  for (int i = 2; i < argc; i++) {
    std::string step(argv[i]);
    if (step.rfind("hold:", 0) == 0) {
      hold(argv[i] + 5);
    } else if (step.rfind("pairs:", 0) == 0) {
      pairs(fd, std::atol(argv[i] + 6));
    } else if (step == "close") {
      int other = open(argv[1], O_RDONLY);
      std::printf("close: %s\n", other >= 0 && close(other) == 0 ? "ok" : strerrorname_np(errno));
    } else {
      lockStep(fd, step);
    }
  }
  return 0;
}
