// Fuzz target: the payloads of the configuration-manager service, requests
// and the replies this node reads, in the sender's byte order.  The first
// byte picks the message (its type, or a reply past the last type), the
// second the byte order; the rest is the payload, decoded the way the
// receiving code decodes it.  Each field of a decoded record is read, so
// that a record that points outside its payload is caught.
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfgmgr/CCMsgFormat.h"
#include "cfgmgr/GroupProtocolFormat.h"
#include "classes/basic/FuzzSupport.h"

namespace {

enum ReplyKind { TakeoverReply = CC_MSG_COUNT, JoinReplyKind, LoadReply, LeaseReply, ReplyKinds };

void use(const char* s)
{
  if (s)
    fuzzKeep(strlen(s));
}

void stats(const uint8_t* d, uint32_t len, bool big, int type)
{
  if (len < SgNewHomeStats::SIZE || (type == ccMsgSetSgStats && len < CCMin::SetSgStats))
    return;
  CCReader rd(d, len, big);
  SgNewHomeStats s = SgNewHomeStats::decode(rd);
  fuzzKeep(s.tmRequests);
  if (type == ccMsgSetSgStats)
    fuzzKeep(newHomeStats::decode(rd).grade);
}

void request(int type, const uint8_t* d, uint32_t len, bool big)
{
  CCReader rd(d, len, big);
  switch (type) {
    case ccMsgQuerySGMgr: {
      ccMsgQuerySGMgrRec r;
      if (decodeQuerySGMgr(d, len, big, &r) == 0)
        use(r.name);
      return;
    }
    case ccMsgResignSGMgr: {
      ccMsgResignSGMgrRec r;
      if (decodeResignSGMgr(d, len, big, &r) == 0)
        use(r.name);
      return;
    }
    case ccMsgNoMgr: {
      ccMsgNoMgrRec r;
      if (decodeNoMgr(d, len, big, &r) == 0)
        use(r.name);
      return;
    }
    case ccMsgSGMgrRecovered:
      use(rd.name());
      return;
    case ccMsgUpdateSgId:
      if (len >= 9) {
        fuzzKeep(rd.uid().word[0]);
        use(rd.name());
      }
      return;
    case ccMsgNewHomeForSg:
    case ccMsgSetSgStats:
    case ccMsgSendSgStats:
      stats(d, len, big, type);
      return;
    case ccMsgCfgClientCmd: {
      ccMsgCfgClientCmdRec r;
      if (decodeCfgClientCmd(d, len, big, &r) == 0) {
        use(r.name);
        std::vector<uint8_t> copy(d, d + len);
        cnvInitMessage(copy.data(), big);
      }
      return;
    }
    case ccMsgQXRemote:
      if (len >= 5) {
        fuzzKeep(rd.u32());
        use(rd.name());
      }
      return;
    case ccMsgSetMevrolaExport:
    case ccMsgChangeDiskLease: {
      uint32_t v;
      if (decodeBoolean(d, len, &v) == 0)
        fuzzKeep(v);
      return;
    }
    case ccMsgSetmaxFeatureLevelAllowed: {
      int32_t v;
      if (decodeInt32(d, len, big, &v) == 0)
        fuzzKeep(v);
      return;
    }
    case ccMsgAssert: {
      ccMsgAssertRec r;
      if (decodeAssert(d, len, big, &r) == 0) {
        use(r.file);
        use(r.text);
      }
      return;
    }
    case ccMsgJoinRequest: {
      JoinRequest j;
      if (decodeJoinRequest(d, len, big, &j) == 0)
        fuzzKeep(j.version);
      return;
    }
    case ccMsgFailureNotify: {
      FailureNotify f;
      if (decodeFailureNotify(d, len, big, &f) == 0)
        for (int32_t n : f.nodes)
          fuzzKeep(n);
      return;
    }
    case ccMsgGroupChange: {
      GroupChange gc;
      std::vector<int32_t> nodes;
      if (decodeGroupChange(d, len, big, &gc, &nodes) == 0)
        for (int32_t n : nodes)
          fuzzKeep(n);
      return;
    }
    default:
      return;
  }
}

void reply(int kind, const uint8_t* d, uint32_t len, bool big)
{
  CCReader rd(d, len, big);
  switch (kind) {
    case TakeoverReply: {
      if (!rd.has(4))
        return;
      int count = rd.i32();
      for (int i = 0; i < count; i++) {
        ccTakeoverSgEntry e;
        if (decodeTakeoverSgEntry(rd, &e) != 0)
          return;
        use(e.name);
        fuzzKeep(e.hasDisp ? e.disp[383] : 0);
      }
      return;
    }
    case JoinReplyKind: {
      JoinReply j;
      if (decodeJoinReply(d, len, big, &j) == 0)
        fuzzKeep(j.node);
      return;
    }
    case LoadReply:
      if (len >= newHomeStats::SIZE)
        fuzzKeep(newHomeStats::decode(rd).grade);
      return;
    case LeaseReply:
      if (len >= 4)
        fuzzKeep(rd.u32());
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  FuzzInput in{data, size};
  int kind = in.take() % ReplyKinds;
  bool big = in.take() & 1;
  // A payload is a buffer of its own, as the receive path allocates it.
  uint8_t* payload = (uint8_t*)std::malloc(in.size ? in.size : 1);
  std::memcpy(payload, in.data, in.size);
  if (kind < CC_MSG_COUNT)
    request(kind, payload, (uint32_t)in.size, big);
  else
    reply(kind, payload, (uint32_t)in.size, big);
  std::free(payload);
  return 0;
}
