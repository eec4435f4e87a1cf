// What the control device refuses an ordinary user, probed from the user's
// side by the node test: the connections one user may hold (and the host
// threads they cost), and requests on a connection whose opener has gone.
//   karv_qd_probe connections DEVICE HOSTPID
//   karv_qd_probe orphan DEVICE
// Exits 0 when the host refused as it should, else 1 with the reason.
#include "platform/host/QdServer.h"
#include "tasking/linux/QdDevice.h"
#include "tasking/linux/QdWireTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

int failed(const char* what, long a = 0, long b = 0)
{
  std::fprintf(stderr, "FAIL: %s (%ld, %ld)\n", what, a, b);
  return 1;
}

int hostThreads(pid_t pid)
{
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0)
      return std::atoi(line.c_str() + 8);
  return -1;
}

// A null request on c: 0 when the host served it.
long nullCall(RawQdConnection& c, int* err)
{
  static QdArgs block{};
  return c.call(91, reinterpret_cast<unsigned long>(&block), err);
}

// Opens connections until the host refuses one; the number it took, with the
// errno of the refusal in *why.
int openAll(const std::string& dev, std::vector<std::unique_ptr<RawQdConnection>>* held, int* why)
{
  for (int i = 0; i < 4 * host::kMaxConnectionsPerUser; i++) {
    auto c = std::make_unique<RawQdConnection>();
    *why = c->open(dev);
    if (*why)
      return i;
    held->push_back(std::move(c));
  }
  *why = 0;
  return int(held->size());
}

// The bound is the user's, not the process's: a second process of the same
// user holds part of it.  Every connection taken is served; the host's
// threads grow by at most one per connection.
int connections(const std::string& dev, pid_t hostPid)
{
  int before = hostThreads(hostPid);
  if (before <= 0)
    return failed("cannot read the host's thread count");
  const int first = host::kMaxConnectionsPerUser / 2;
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0)
    return failed("pipe");
  pid_t other = fork();
  if (other == 0) {
    std::vector<std::unique_ptr<RawQdConnection>> mine;
    for (int i = 0; i < first; i++) {
      mine.push_back(std::make_unique<RawQdConnection>());
      if (mine.back()->open(dev) != 0)
        _exit(1);
    }
    (void)!write(up[1], "r", 1);
    char c;
    (void)!read(down[0], &c, 1);
    _exit(0);
  }
  char c;
  if (read(up[0], &c, 1) != 1)
    return failed("the first process could not open its connections");
  std::vector<std::unique_ptr<RawQdConnection>> held;
  int why = 0;
  int got = openAll(dev, &held, &why);
  int threads = hostThreads(hostPid);
  int rc = 0;
  if (got != host::kMaxConnectionsPerUser - first || why != EAGAIN)
    rc = failed("connections beyond the user's bound", got, why);
  for (auto& h : held) {
    int err = 0;
    if (nullCall(*h, &err) != 0)
      rc = failed("a connection within the bound is not served", err);
  }
  if (threads > before + host::kMaxConnectionsPerUser)
    rc = failed("host threads grew beyond one per connection", before, threads);

  // Connections that end give their places back.
  (void)!write(down[1], "x", 1);
  waitpid(other, nullptr, 0);
  held.clear();
  for (int i = 0; i < 500; i++) {
    RawQdConnection again;
    if (again.open(dev) == 0 && openAll(dev, &held, &why) >= host::kMaxConnectionsPerUser - 1)
      return rc;
    held.clear();
    usleep(10000);
  }
  return failed("places not given back");
}

// A process connects and forks; once it has ended, its child's requests on
// the inherited connection are refused and the connection ends.
int orphan(const std::string& dev)
{
  int go[2], result[2];
  if (pipe(go) != 0 || pipe(result) != 0)
    return failed("pipe");
  pid_t opener = fork();
  if (opener == 0) {
    RawQdConnection c;
    int err = 0;
    if (c.open(dev) != 0 || nullCall(c, &err) != 0)
      _exit(1);
    if (fork() == 0) {
      char x;
      (void)!read(go[0], &x, 1);
      long r[3] = {nullCall(c, &err), err, 0};
      for (int i = 0; i < 500 && !c.ended(); i++)
        usleep(10000);
      r[2] = c.ended();
      (void)!write(result[1], r, sizeof r);
      _exit(0);
    }
    _exit(0);  // the child keeps the connection
  }
  int st = 0;
  waitpid(opener, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    return failed("the opener could not make its connection");
  (void)!write(go[1], "g", 1);
  long r[3] = {0, 0, 0};
  if (read(result[0], r, sizeof r) != sizeof r)
    return failed("no answer from the opener's child");
  if (r[0] != -1 || r[1] != ESRCH)
    return failed("a request after the opener ended was not refused", r[0], r[1]);
  if (!r[2])
    return failed("the connection did not end");
  return 0;
}

}  // namespace

int main(int argc, char** argv)
{
  std::string verb = argc > 2 ? argv[1] : "";
  if (verb == "connections" && argc == 4)
    return connections(argv[2], pid_t(std::atoi(argv[3])));
  if (verb == "orphan" && argc == 3)
    return orphan(argv[2]);
  std::fprintf(stderr, "usage: karv_qd_probe connections DEVICE HOSTPID | orphan DEVICE\n");
  return 2;
}
