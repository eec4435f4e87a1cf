// Fuzz target: the payloads of the metadata-file service as its handlers
// read them.  The first byte picks the format, the second the sender's
// byte order; the rest is the payload, converted in place and then read
// the way the receiving code reads it (the entries of an indirect-block or
// failure update, the records of a lock message, the set of a query reply).
#include <cstdlib>
#include <cstring>

#include "classes/basic/FuzzSupport.h"
#include "fs/ll/LLOpenFile.h"

namespace {

using namespace llmsg;

enum Format { IndBlock, InodeStat, Failure, CopyInode, CheckInode, Lock, Query, QueryReply, Formats };

const NodeChar littleNode = {700, 32, 0, 1};
const NodeChar bigNode = {700, 32, 1, 1};

void entries(const uint8_t* p, int n)
{
  for (int i = 0; i < n; i++) {
    LLAddrUpdate u;
    if (getAddrUpdate(p + i * auLen, &u) == E_OK)
      fuzzKeep(u.index);
  }
}

template <class Cnv>
bool body(const LLMsgView& v)
{
  rpc_llMsgMetadataUpdate h{v};
  if (h.cnvmsg() != E_OK)
    return false;
  Cnv b{v.body()};
  return b.cnvmsg() == E_OK;
}

void decode(int format, const LLMsgView& v)
{
  const uint8_t* p = v.p;
  switch (format) {
    case IndBlock:
      if (body<rpc_llMsgIndBlockUpdate>(v))
        entries(p + ibFixedLen, ld32(p, ibNUpdates));
      return;
    case InodeStat:
      if (body<rpc_llMsgInodeStatUpdate>(v))
        fuzzKeep(ld16(p, isMetaReplicas));
      return;
    case Failure:
      if (body<rpc_llMsgFailureUpdate>(v))
        entries(p + fuInode + ld32(p, fuInodeSize), ld32(p, fuNUpdates));
      return;
    case CopyInode:
      if (body<rpc_llMsgCopyInodeBlock>(v))
        fuzzKeep(ld64(p, ciInodeNum));
      return;
    case CheckInode:
      if (body<rpc_llMsgCheckInodeAddr>(v))
        fuzzKeep(ld64(p, ciInodeNum));
      return;
    case Lock: {
      rpc_llMsgLockRangeOrSet c{v};
      if (c.cnvmsg() != E_OK)
        return;
      int32_t n = ld32(p, lkSetSize) < 0 ? 2 : (int32_t)((v.len - lkRecords) / 4);
      for (int32_t i = 0; i < n; i++)
        fuzzKeep(ld32(p, lkRecords + 4 * i));
      return;
    }
    case Query: {
      rpc_llMsgQueryLlLock c{v};
      if (c.cnvmsg() == E_OK)
        fuzzKeep(ld64(p, qlINum));
      return;
    }
    case QueryReply: {
      rpc_llReplyQueryLlLock c{v};
      if (c.cnvmsg() != E_OK)
        return;
      for (int32_t i = 0; i < ld32(p, qrSetSize); i++)
        fuzzKeep(ld32(p, qrLen + 4 * i));
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzInput in{data, size};
  int format = in.take() % Formats;
  const NodeChar* nc = (in.take() & 1) ? &bigNode : &littleNode;
  // A payload is a buffer of its own, as the receive path allocates it.
  auto* payload = static_cast<uint8_t*>(std::malloc(in.size ? in.size : 1));
  std::memcpy(payload, in.data, in.size);
  decode(format, {nc, (uint32_t)in.size, payload});
  std::free(payload);
  return 0;
}
