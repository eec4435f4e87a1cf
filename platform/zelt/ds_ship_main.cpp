// A test program of data shipping: opens a file, starts an episode on that
// open (with an agent map when one is given), runs a command while the file
// is shipped, then stops the episode.  It prints each step's answer.  A new
// open for writing is refused while a file is shipped: the command writes
// through the inherited descriptor 3 (">&3", "<&3").
//   karvds [-d|-r] FILE INSTANCES [PARTITION_BYTES NODE...] -- COMMAND
// (-d: the file is opened for direct I/O; -r: read only, which may not
// start an episode.)
// Exit: the command's status, 3 when the start failed, 4 when the stop did.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/zelt/DataShipHint.h"

namespace {

int report(int rc, const char* what)
{
  std::printf("karvds: %s rc=%d errno=%s\n", what, rc, rc == 0 ? "0" : strerrorname_np(errno));
  std::fflush(stdout);
  return rc;
}

}  // namespace

int main(int argc, char** argv)
{
  int mode = O_RDWR | O_CREAT;
  if (argc > 1 && (std::strcmp(argv[1], "-d") == 0 || std::strcmp(argv[1], "-r") == 0)) {
    mode = argv[1][1] == 'd' ? mode | O_DIRECT : O_RDONLY;
    argv++;
    argc--;
  }
  int sep = 1;
  while (sep < argc && std::strcmp(argv[sep], "--") != 0)
    sep++;
  if (argc < 4 || sep < 3 || sep + 1 >= argc || sep == 4) {
    std::fprintf(stderr, "Usage: %s [-d|-r] FILE INSTANCES [PARTITION_BYTES NODE...] -- COMMAND\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], mode, 0644);
  if (fd >= 0 && fd != 3 && dup2(fd, 3) == 3) {
    close(fd);
    fd = 3;
  }
  if (fd != 3) {
    std::perror(argv[1]);
    return 2;
  }
  std::vector<uint32_t> nodes;
  for (int i = 4; i < sep; i++)
    nodes.push_back((uint32_t)std::strtol(argv[i], nullptr, 0));
  uint32_t part = sep > 3 ? (uint32_t)std::strtoul(argv[3], nullptr, 0) : 0;
  if (report(dshint::start(fd, (uint32_t)std::strtoul(argv[2], nullptr, 0), part, nodes),
             "start") != 0)
    return 3;
  std::string cmd;
  for (int i = sep + 1; i < argc; i++)
    cmd += std::string(i > sep + 1 ? " " : "") + argv[i];
  int status = std::system(cmd.c_str());
  if (report(dshint::stop(fd), "stop") != 0)
    return 4;
  close(fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
