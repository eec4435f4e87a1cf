// The records of the daemon group's own protocol (service-1 messages 25-27):
// the group id, the group change with its node list, the failure notice and
// the join request with its reply.  All words are 32-bit in the sender's
// byte order; each decode checks the record's length and fails with 22.
#pragma once

#include <cstdint>
#include <vector>

#include "cfgmgr/CCMsgFormat.h"

// The current group: when it was formed (seconds) and the forming leader's
// IPv4 address with its bytes reversed.  {0, 0} names no group.
struct GroupId {
  uint32_t time = 0;
  uint32_t leader = 0;
  bool isNone() const { return time == 0 && leader == 0; }
  bool operator==(const GroupId& o) const { return time == o.time && leader == o.leader; }
  void encode(CCWriter& w) const
  {
    w.u32(time);
    w.u32(leader);
  }
  static GroupId decode(CCReader& r)
  {
    GroupId g;
    g.time = r.u32();
    g.leader = r.u32();
    return g;
  }
};

enum GroupProtocolType : uint32_t {
  groupNullProtocol = 0, groupJoinProtocol = 1, groupLeaveProtocol = 2, groupQuorumLost = 3,
};

// Head of a group change (24 bytes) and its list: the nSame members that
// stay, then the nChange that join or leave.
struct GroupChange {
  GroupId gid;
  uint32_t type = 0;
  uint32_t phase = 0;
  uint32_t nSame = 0;
  uint32_t nChange = 0;
  static constexpr uint32_t SIZE = 24;
};

inline void encodeGroupChange(CCWriter& w, const GroupChange& gc, const int32_t* nodes)
{
  gc.gid.encode(w);
  w.u32(gc.type);
  w.u32(gc.phase);
  w.u32(gc.nSame);
  w.u32(gc.nChange);
  for (uint32_t i = 0; nodes && i < gc.nSame + gc.nChange; i++)
    w.u32((uint32_t)nodes[i]);
}

// A list is present when the payload goes beyond the head; it must then
// hold every listed node.
inline Errno decodeGroupChange(const void* d, uint32_t len, bool big, GroupChange* gc,
                               std::vector<int32_t>* nodes)
{
  if (len < GroupChange::SIZE)
    return E_INVAL;
  CCReader r(d, len, big);
  gc->gid = GroupId::decode(r);
  gc->type = r.u32();
  gc->phase = r.u32();
  gc->nSame = r.u32();
  gc->nChange = r.u32();
  nodes->clear();
  if (len == GroupChange::SIZE)
    return E_OK;
  uint64_t n = (uint64_t)gc->nSame + gc->nChange;
  if (n > 4096 || len < GroupChange::SIZE + 4 * n)
    return E_INVAL;
  for (uint64_t i = 0; i < n; i++)
    nodes->push_back(r.i32());
  return E_OK;
}

// Failure notice: group id, notify phase (0 or 1), count and the nodes.
struct FailureNotify {
  GroupId gid;
  uint32_t phase = 0;
  std::vector<int32_t> nodes;
  static constexpr uint32_t MIN = 16;
};

inline void encodeFailureNotify(CCWriter& w, const GroupId& gid, uint32_t phase, int n,
                                const int32_t* nodes)
{
  gid.encode(w);
  w.u32(phase);
  w.u32((uint32_t)n);
  for (int i = 0; i < n; i++)
    w.u32((uint32_t)nodes[i]);
}

inline Errno decodeFailureNotify(const void* d, uint32_t len, bool big, FailureNotify* f)
{
  if (len < FailureNotify::MIN)
    return E_INVAL;
  CCReader r(d, len, big);
  f->gid = GroupId::decode(r);
  f->phase = r.u32();
  uint32_t n = r.u32();
  if (n > 4096 || len < FailureNotify::MIN + 4 * (uint64_t)n)
    return E_INVAL;
  f->nodes.clear();
  for (uint32_t i = 0; i < n; i++)
    f->nodes.push_back(r.i32());
  return E_OK;
}

// Join request: the requester's group id, its daemon version and the
// lowest version it accepts in the leader (16 bytes).
struct JoinRequest {
  GroupId gid;
  uint32_t version = 700;
  uint32_t lowestVersion = 700;
  static constexpr uint32_t SIZE = 16;
};

inline void encodeJoinRequest(CCWriter& w, const JoinRequest& j)
{
  j.gid.encode(w);
  w.u32(j.version);
  w.u32(j.lowestVersion);
}

inline Errno decodeJoinRequest(const void* d, uint32_t len, bool big, JoinRequest* j)
{
  if (len < JoinRequest::SIZE)
    return E_INVAL;
  CCReader r(d, len, big);
  j->gid = GroupId::decode(r);
  j->version = r.u32();
  j->lowestVersion = r.u32();
  return E_OK;
}

// The reply: the code and the configuration manager to ask instead (-1).
struct JoinReply {
  Errno code = 0;
  int32_t node = -1;
  static constexpr uint32_t SIZE = 8;
};

inline void encodeJoinReply(CCWriter& w, const JoinReply& r)
{
  w.u32((uint32_t)r.code);
  w.u32((uint32_t)r.node);
}

inline Errno decodeJoinReply(const void* d, uint32_t len, bool big, JoinReply* j)
{
  if (d == nullptr || len < JoinReply::SIZE)
    return E_INVAL;
  CCReader r(d, len, big);
  j->code = r.i32();
  j->node = r.i32();
  return E_OK;
}
