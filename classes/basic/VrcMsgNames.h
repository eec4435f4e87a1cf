// The names of the inter-daemon RPC messages for dumps and traces.  A message
// id is service + 256 * message type; the generic message types of the RPC
// header (get data, handler error, internal error, reply) have ids with
// service 0.  The same numbering names the threads of RPC handlers.
#pragma once

constexpr int N_VRC_MSG_NAMES = 215;

constexpr int vrcMsgId(int service, int msgType)
{
  return service + 256 * msgType;
}

// The name of an RPC message id; "Unknown  vrcMsg" for an id without one.
const char* vrcMsgToString(int id);
