// karvfsclient: a file server's side of the host's calls, for trying share
// reservations, oplocks and NFS reads and writes by hand and in tests.
//   karvfsclient MOUNTPOINT COMMAND [ARGS] [: COMMAND [ARGS]]...
// Commands (paths are inside the mount; one line of output each):
//   open PATH r|w|rw            "handle N"
//   close H
//   share H CMD MODE            slot 49 (CMD 1-4, MODE 64-127)
//   reserve H MODE [release]    the open's reservation becomes MODE
//   oplock H ACCESS OPLOCK      "granted G" (-1 keeps either)
//   delegate H WANT             0 gives back, 1 read, 2 write
//   wait MS                     "break H MODE" for the next break
//   answer MS                   waits for a break and comes down to its mode
//   nfsread PATH OFFSET LEN     the bytes read, as text
//   nfswrite PATH OFFSET TEXT   "wrote N"
//   nfscached PATH              "cached ID" (0: no cached NFS open)
//   sleep MS
// A failed command prints "error N" (the errno) and the run goes on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tasking/linux/HostFileServer.h"
#include "tasking/linux/QdDevice.h"

namespace {

const char kUsage[] =
    "usage: karvfsclient MOUNTPOINT COMMAND [ARGS] [: COMMAND [ARGS]]...\n"
    "  open PATH r|w|rw            \"handle N\"\n"
    "  close H\n"
    "  share H CMD MODE            CMD 1 acquire, 2 release, 3/4 the mode as given; MODE 64-127\n"
    "  reserve H MODE [release]    the open's reservation becomes MODE\n"
    "  oplock H ACCESS OPLOCK      \"granted G\" (access 0-2, oplock 0-2, -1 keeps either)\n"
    "  delegate H WANT             0 gives back, 1 read, 2 write\n"
    "  wait MS                     \"break H MODE\" for the next break\n"
    "  answer MS                   waits for a break and comes down to its mode\n"
    "  nfsread PATH OFFSET LEN     the bytes read\n"
    "  nfswrite PATH OFFSET TEXT   \"wrote N\"\n"
    "  nfscached PATH              \"cached ID\" (0: no cached NFS open)\n"
    "  sleep MS\n";

dev_t mountDev;

long call(unsigned code, QdArgs* a)
{
  long rc = QdDevice::ioctl(code, reinterpret_cast<unsigned long>(a));
  if (rc == -1 && QdDevice::transportError())
    return QdDevice::transportError();
  return rc;
}

long num(const std::string& s) { return std::strtol(s.c_str(), nullptr, 0); }

int openFlags(const std::string& how)
{
  return how == "r" ? O_RDONLY : how == "w" ? O_WRONLY : O_RDWR;
}

bool report(long rc)
{
  if (rc != 0)
    std::printf("error %ld\n", rc);
  return rc == 0;
}

// Waits for a break; with answer, the open comes down to the mode asked
// (a recalled delegation is given back).
void waitBreak(long ms, bool answer)
{
  QdArgs a{{ms, 0, 0, 0, 0}};
  if (!report(call(HOST_FS_WAIT_BREAK, &a)))
    return;
  long h = a.w[3], mode = a.w[4];
  if (!answer) {
    std::printf("break %ld %ld\n", h, mode);
    return;
  }
  QdArgs b = mode < 0 ? QdArgs{{h, 0, 0, 0, 0}} : QdArgs{{h, -1, mode, 0, 0}};
  if (report(call(mode < 0 ? HOST_FS_DELEGATE : HOST_FS_OPLOCK, &b)))
    std::printf("broke %ld %ld\n", h, mode);
}

void run(const std::vector<std::string>& c)
{
  const std::string& op = c[0];
  auto arg = [&](size_t i) { return i < c.size() ? c[i] : std::string("0"); };
  QdArgs a{{0, 0, 0, 0, 0}};
  if (op == "open") {
    std::string p = arg(1);
    a = QdArgs{{long(mountDev), long(p.c_str()), openFlags(arg(2)), 0, 0}};
    if (report(call(HOST_FS_OPEN, &a)))
      std::printf("handle %ld\n", a.w[3]);
  } else if (op == "close") {
    a.w[0] = num(arg(1));
    if (report(call(HOST_FS_CLOSE, &a)))
      std::printf("closed\n");
  } else if (op == "share") {
    a = QdArgs{{num(arg(1)), num(arg(2)), num(arg(3)), 0, 0}};
    if (report(call(HOST_FS_SHARE, &a)))
      std::printf("ok\n");
  } else if (op == "reserve") {
    a = QdArgs{{num(arg(1)), num(arg(2)), c.size() > 3 && c[3] == "release", 0, 0}};
    if (report(call(HOST_FS_RESERVE, &a)))
      std::printf("ok\n");
  } else if (op == "oplock") {
    a = QdArgs{{num(arg(1)), num(arg(2)), num(arg(3)), 0, 0}};
    if (report(call(HOST_FS_OPLOCK, &a)))
      std::printf("granted %ld\n", a.w[3]);
  } else if (op == "delegate") {
    a = QdArgs{{num(arg(1)), num(arg(2)), 0, 0, 0}};
    if (report(call(HOST_FS_DELEGATE, &a)))
      std::printf("ok\n");
  } else if (op == "wait" || op == "answer") {
    waitBreak(num(arg(1)), op == "answer");
  } else if (op == "nfsread") {
    std::string p = arg(1);
    std::vector<char> buf(size_t(num(arg(3))) + 1);
    a = QdArgs{{long(mountDev), long(p.c_str()), long(buf.data()), num(arg(3)), num(arg(2))}};
    if (report(call(HOST_NFS_READ, &a)))
      std::printf("%.*s\n", int(a.w[3]), buf.data());
  } else if (op == "nfswrite") {
    std::string p = arg(1), text = arg(3);
    a = QdArgs{{long(mountDev), long(p.c_str()), long(text.data()), long(text.size()),
                num(arg(2))}};
    if (report(call(HOST_NFS_WRITE, &a)))
      std::printf("wrote %ld\n", a.w[3]);
  } else if (op == "nfscached") {
    std::string p = arg(1);
    a = QdArgs{{long(mountDev), long(p.c_str()), 0, 0, 0}};
    if (report(call(HOST_NFS_CACHED, &a)))
      std::printf("cached %lx\n", a.w[3]);
  } else if (op == "sleep") {
    usleep(useconds_t(num(arg(1)) * 1000));
    std::printf("slept\n");
  } else {
    std::printf("error %d\n", EINVAL);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  struct stat st;
  if (stat(argv[1], &st) != 0) {
    std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 1;
  }
  mountDev = st.st_dev;
  std::vector<std::string> cmd;
  for (int i = 2; i <= argc; i++) {
    if (i == argc || std::strcmp(argv[i], ":") == 0) {
      if (!cmd.empty())
        run(cmd);
      cmd.clear();
    } else {
      cmd.push_back(argv[i]);
    }
  }
  return 0;
}
