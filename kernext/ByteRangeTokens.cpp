// Byte-range tokens from the kernel: the requests that take and give back
// ranges of a file's byte-range token (sent without a kernel operation: the
// byte-range locks call them from wherever a lock needs the token), the
// fcntl range token, and the module's routines of the byte-range locks.
#include "kernext/ByteRangeTokens.h"

#include <cstring>

#include "fs/cache/FileRequestParms.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/OpenFile.h"
#include "kernext/KernelNode.h"
#include "kernext/KernelRequest.h"
#include "platform/host/CxiNode.h"

Errno kKVLAcquireBRT(OpenFile* of, const ByteRange& required, const ByteRange& desired,
                     BRLock::BRLockMode mode)
{
  return runRequest<MBAcquireBRTParms>(nullptr, MBAcquireBRT,
                                       [&](KernelRequest&, MBAcquireBRTParms* p) {
                                         p->ofP = of;
                                         p->mode = mode;
                                         p->required = required;
                                         p->desired = desired;
                                         return Errno(E_OK);
                                       });
}

Errno kKVLRelinquishBRT(OpenFile* of, const ByteRange& range, BRLock::BRLockMode wanted,
                        int flags)
{
  return runRequest<MBRelinquishBRTParms>(nullptr, MBRelinquishBRT,
                                          [&](KernelRequest&, MBRelinquishBRTParms* p) {
                                            p->ofP = of;
                                            p->mode = wanted;
                                            p->range = range;
                                            p->flags = flags;
                                            return Errno(E_OK);
                                          });
}

Errno kKVLAcquireFcntlBRT(KernelOperation* kop, OpenFile* of, int mode, const ByteRangeData& brd,
                          const AcquireData& ad, int flag, ByteRange* grantedP,
                          char* grantedModeP)
{
  auto fill = [&](KernelRequest&, MBByteRangeParms* p) {
    p->ofP = of;
    p->mode = uint8_t(mode);
    p->wanted = brd.range;
    std::memcpy(p->fcntlData, ad.bytes, sizeof p->fcntlData);
    p->flags = uint32_t(flag);
    return Errno(E_OK);   // result and notServed stay cleared
  };
  // An unserved request must not pass for a grant with its mode unset.
  auto answer = [&](MBByteRangeParms* p) {
    *grantedP = p->granted;
    if (p->result)
      return Errno(p->result);
    if (p->notServed)
      return Errno(p->notServed);
    *grantedModeP = char(p->lockState);
    return Errno(E_OK);
  };
  return runRequest<MBByteRangeParms>(kop, MBByteRange, fill, answer);
}

Errno kernelAcquireBRT(BRL* brlP, const ByteRange& required, const ByteRange& desired, int lm)
{
  return kKVLAcquireBRT(static_cast<OpenFile*>(brlP->ofP), required, desired,
                        BRLock::BRLockMode(lm));
}

Errno kernelFlushMappedPages(BRL* brlP, ByteRange range)
{
  OpenFile* of = static_cast<OpenFile*>(brlP->ofP);
  zeltNode_t* node = static_cast<zeltNode_t*>(of->mmapDataP);
  void* osNodeP = nullptr;
  if (!node) {
    FileUID fid{int32_t(of->key.w[2]), of->metadata.inode.h.generation, int32_t(of->key.w[3])};
    Errno rc = zeltNode_t::findButDontCreate(of->fsP->sgP, fid, &osNodeP, &node);
    if (rc)
      return rc;
  }
  Errno rc = mmFlushseg(node, nullptr, range, MMFLUSH_BYTE_RANGE);
  if (osNodeP)
    cxiPutOSNode(osNodeP);
  return rc;
}

namespace {

bool within(const ByteRange& inner, const ByteRange& outer)
{
  return inner.start >= outer.start && inner.end <= outer.end;
}

}  // namespace

const BRFileOps kernelBrFileOps = {
    [](BRL* b, const ByteRange& r, int) -> Errno {
      return b->fetchingThread == brMyTid() && within(r, b->fetchRange) ? E_OK : E_BR_NOTCOVERED;
    },
    kernelAcquireBRT,
    // The token's sequence number, as the daemon's revoke reads it: a fetch
    // begun here counts as a new request, so that a revoke of the grant
    // held before it does not wait for it (the fetch may wait for that
    // revoke at the server).
    [](BRL* b) -> int64_t { return static_cast<OpenFile*>(b->ofP)->brLk.ctSeqNum; },
    [](BRL* b) { static_cast<OpenFile*>(b->ofP)->brLk.ctIncSeqNum(); },
    nullptr,
    nullptr,
    kernelFlushMappedPages,
    // The fast paths' locks, which never fetch: the ranges this node holds
    // as the daemon records them, tested as its answer to a fetch tests
    // them (stretched to the token's granules).  The file's mutex is held,
    // under which the daemon changes that record, and a token goes back
    // only under a byte-range lock of its range, which a lock taken here
    // holds off.
    [](BRL* b, const ByteRange& r, int lm) -> Errno {
      return static_cast<OpenFile*>(b->ofP)->brLk.crtTestRange(b->ofP, b->stretch(r), lm);
    },
};
