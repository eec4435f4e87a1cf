// Scripted peers for test programs that run the RPC layer in one process:
// what a test transport sends is read back as header and payload, a peer's
// answer is filed and a peer's request delivered as a receive worker would.
#pragma once

#include <sys/uio.h>

#include <cstring>
#include <string>

#include "classes/vrcomm/PendMsgTab.h"
#include "classes/vrcomm/VrcFormat.h"

inline NodeIncarnation vrcTestInc(int32_t node)
{
  NodeIncarnation i;
  i.init(node);
  return i;
}

// The message's body (every piece after the header).
inline std::string vrcTestPayload(const struct iovec* iov, int n)
{
  std::string p;
  for (int i = 1; i < n; i++)
    p.append((const char*)iov[i].iov_base, iov[i].iov_len);
  return p;
}

inline void vrcTestFill(VrcMsgHeader* hP, MsgDataBuf* bufP, const void* data, uint32_t len)
{
  hP->msg_len = len;
  if (len) {
    bufP->allocBuf(*hP);
    std::memcpy(bufP->dataP, data, len);
  }
}

// Node `from` answers the request `req` with a message of `type`.
inline void vrcTestFileReply(const VrcMsgHeader& req, int32_t from, uint8_t type, const void* data,
                             uint32_t len)
{
  VrcMsgHeader h = req;
  h.sourceNode = (uint32_t)from;
  h.msg_type = type;
  MsgDataBuf buf;
  vrcTestFill(&h, &buf, data, len);
  PendMsgTab_HandleReply(h, buf, vrcTestInc(from), &myNodeChar);
}

inline void vrcTestFileReply(const VrcMsgHeader& req, int32_t from, uint8_t type, const std::string& data)
{
  vrcTestFileReply(req, from, type, data.data(), (uint32_t)data.size());
}

// Node `from` sends this daemon a request of `service` and `type`.
inline void vrcTestDeliver(int service, int32_t from, int type, uint32_t msgId, const std::string& payload)
{
  VrcMsgHeader h;
  h.service = (uint16_t)service;
  h.version = 1;
  h.sourceNode = (uint32_t)from;
  h.msg_id = msgId;
  h.msg_type = (uint8_t)type;
  MsgDataBuf buf;
  vrcTestFill(&h, &buf, payload.data(), (uint32_t)payload.size());
  vrcHandleMsg(h, buf, vrcTestInc(from), &myNodeChar);
}
