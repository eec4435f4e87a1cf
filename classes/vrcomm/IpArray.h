// The node list and this host's interface addresses: IpArray entries of an
// IPv4 address, a node address and flags; reading the node list file; the
// communication layer's own addresses.
#pragma once

#include <cstdint>

#include "classes/basic/NodeAddr.h"

constexpr uint16_t IPF_NEW = 1;
constexpr uint16_t IPF_OUTSIDER = 2;
constexpr uint16_t IPF_QUORUM = 4;

struct IpEntry {
  IpAddr addr;
  int16_t node;
  uint16_t flags;
};

class IpArray {
 public:
  int count = 0;
  int capacity = 0;
  IpEntry* entries = nullptr;

  ~IpArray() { delete[] entries; }
  int find(const IpAddr& a) const;
  int findNot(const IpAddr& a, uint16_t mask) const;
  IpAddr findaddr(int16_t node) const;
  Errno add(const IpAddr& a, int16_t node, uint16_t flags);
  Errno extend_IpArray(int cap);
  void dump(const char* title) const;
  void clear() { count = 0; }
};

// A plain set of node addresses (the added and deleted nodes of a refresh).
struct NodeSet {
  int count = 0;
  int32_t nodes[2048];
  bool add(int32_t n);
  bool remove(int32_t n);
  bool has(int32_t n) const;
};

extern IpArray llc_my_interfaces;
extern IpArray llc_nodelist;
extern IpAddr llc_my_addr;
extern IpAddr llc_partner_addr;
extern int llc_nodecount;
extern int llc_quorumFlagCount;
extern NodeSet Add_nodelist;
extern NodeSet Del_nodelist;

constexpr IpAddr allOnesAddr() { return IpAddr{{255, 255, 255, 255}}; }
inline bool isAllOnes(const IpAddr& a) { return a == allOnesAddr(); }
// The 32-bit value of an address as held in memory (for ordering).
inline uint32_t addrValue(const IpAddr& a)
{
  return (uint32_t)a.b[0] | (uint32_t)a.b[1] << 8 | (uint32_t)a.b[2] << 16 | (uint32_t)a.b[3] << 24;
}

Errno AddToNewList(int32_t node, int index, uint16_t flags);
Errno llc_init_interfaces();
// Reads path; pass 1 at start-up, 2 on a refresh; *errors counts bad lines.
Errno read_clustfile(const char* path, int pass, int* errors);
Errno refresh_clustfile();
int refrshClustFileFromKbr();
Errno llc_initialize();
