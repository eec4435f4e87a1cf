// This node's TCP table (see the header): one line per socket, the two
// ends in hexadecimal as the kernel holds them, then the state, the
// queues, the timer, the owner's uid and the inode.
#include "cfgmgr/TcpTable.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

bool findTcpEntry(const sockaddr_in& local, const sockaddr_in& remote, TcpTableEntry* entry)
{
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (f == nullptr)
    return false;
  char want[64];
  std::snprintf(want, sizeof want, "%08X:%04X %08X:%04X", local.sin_addr.s_addr,
                ntohs(local.sin_port), remote.sin_addr.s_addr, ntohs(remote.sin_port));
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    char addrs[64];
    unsigned long ino;
    unsigned uid;
    if (std::sscanf(line, " %*d: %27[0-9A-F: ] %*x %*x:%*x %*x:%*x %*x %u %*d %lu", addrs, &uid,
                    &ino) == 3 &&
        std::strncmp(addrs, want, std::strlen(want)) == 0) {
      entry->inode = ino;
      entry->uid = uid;
      found = true;
    }
  }
  std::fclose(f);
  return found;
}
