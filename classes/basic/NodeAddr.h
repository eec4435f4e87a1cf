// Node and IPv4 addresses: the text form of a node number (always printed
// as the node's IP address), the text form of an IPv4 address, and parsing
// of a dotted address or host name into either.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

// An IPv4 address as 4 bytes in network order: the first byte of the
// dotted form first in memory.
struct IpAddr {
  uint8_t b[4] = {0, 0, 0, 0};

  // " %d.%d.%d.%d" (anything after the fourth number ignored), else a host
  // name word resolved by the resolver.  Returns 0, 12 (no memory), 22 (bad
  // quad or no word), 2 (not resolvable) or 97 (not an IPv4 address).
  Errno parse(const char* text);
  // "%u.%u.%u.%u"; buf holds at least 16 bytes.  Returns buf.
  static char* tostring(IpAddr a, char* buf);

  bool operator==(const IpAddr& o) const
  {
    return b[0] == o.b[0] && b[1] == o.b[1] && b[2] == o.b[2] && b[3] == o.b[3];
  }
};

// What node-address formatting and parsing need of the cluster
// configuration.  The cluster configuration installs its answers in
// NodeDirectoryP once it exists in the shared segment; until then the
// pointer is null and node numbers print as numbers.
struct NodeDirectory {
  // The configuration's highest node number.
  int32_t (*highestNode)();
  // The address of a node's entry; false when the node has no entry.
  bool (*nodeIpAddr)(int32_t node, IpAddr* addr);
  // The node-list entry with that address; false when it is not listed.
  bool (*nodeListFind)(const IpAddr& addr, int16_t* node);
  // The configuration's name for this node; null when it has none.
  const char* (*thisNodeName)() = nullptr;
};
extern const NodeDirectory* NodeDirectoryP;

// A cluster node's number: the index into the node table.
class NodeAddr {
 public:
  NodeAddr() = default;
  explicit NodeAddr(int32_t n) : node(n) {}

  int32_t value() const { return node; }
  bool operator==(const NodeAddr& o) const { return node == o.node; }

  // The node's dotted address ("255.255.255.255" for a node the
  // configuration does not know); buf holds at least 16 bytes.
  char* tostring(char* buf) const;
  // tostring into one of 20 rotating process-wide buffers, so that up to
  // 20 results can stand in one print call.
  static char* tostringx(NodeAddr n);
  // Address or host name of a listed node.  Returns 0, an IpAddr::parse
  // error, 125 (no cluster configuration yet) or 2 (not in the node list).
  Errno parse(const char* text);

 private:
  int32_t node = 0;
};
