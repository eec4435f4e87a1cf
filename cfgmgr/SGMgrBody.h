// A message body of the manager's RPC services as a handler reads it: the
// words in the sender's byte order, the file system's id at the front and
// the names NUL-terminated; and the lookups of the file system it names.
#pragma once

#include <cstring>

#include "classes/basic/Errno.h"
#include "classes/vrcomm/Vrc.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace sgmbody {

struct Body {
  const uint8_t* p;
  uint32_t len;
  bool big;
  Body(RpcContext* ctx, void* data)
      : p(static_cast<const uint8_t*>(data)), len(ctx->msgP->msg_len),
        big(ctx->nodeCharP != nullptr && ctx->nodeCharP->bigEndian) {}
  DiskUID uid() const
  {
    DiskUID u;
    std::memcpy(u.word, p, sizeof u.word);
    return u;
  }
  uint32_t u32(uint32_t off) const { return getOrdered32(p + off, big); }
  // A NUL-terminated name from off on, or null when none ends in the body.
  const char* name(uint32_t off) const
  {
    if (off >= len || std::memchr(p + off, 0, len - off) == nullptr)
      return nullptr;
    return reinterpret_cast<const char*>(p + off);
  }
};

inline int32_t senderOf(RpcContext* ctx) { return ctx->incarnationP->node; }

inline Errno useByUid(const Body& b, StripeGroup** sg)
{
  DiskUID u = b.uid();
  return StripeGroupCfg::useStripeGroup(sg, nullptr, &u, 0, 0, -1);
}

inline Errno useByName(const char* name, int flags, StripeGroup** sg)
{
  if (name == nullptr)
    return E_INVAL;
  return StripeGroupCfg::useStripeGroup(sg, name, nullptr, 0, flags, -1);
}

}  // namespace sgmbody
