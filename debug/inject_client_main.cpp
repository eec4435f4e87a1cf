// A test client of the fault injector, which has no command program of
// its own: posts command 28 for the file system named first, with the
// remaining words as the injector's command line, relays the dialogue on
// standard input and output and exits with the daemon's result.  Root only,
// as the daemon's segment is.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cfgmgr/CmdClient.h"
#include "classes/basic/MsgCatalog.h"

int main(int argc, char** argv)
{
  if (getuid() != 0) {
    errno = EPERM;
    std::perror(argv[0]);
    return 1;
  }
  InitPelorNLS();
  ClientConnection conn;
  connectToDaemon();
  int rc = runCommand(&conn, 28, argc > 1 ? argv[1] : "", argc, argv, nullptr);
  return exitStatusOf(finishCommand(&conn, rc));
}
