// This node's TCP table (/proc/net/tcp of the network namespace): the
// entry of a connection's socket by its two ends, with its inode and owner,
// which tells the daemon who holds the far end of a connection from a
// process of this node.
#pragma once

#include <netinet/in.h>

struct TcpTableEntry {
  unsigned long inode = 0;
  unsigned uid = 0;
};

// The entry of the socket whose own end is local and whose far end is
// remote: false when this node has none (the far end is another node's).
bool findTcpEntry(const sockaddr_in& local, const sockaddr_in& remote, TcpTableEntry* entry);
