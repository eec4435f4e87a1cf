// The quota commands' requests at the manager (service 12, types 14-19, 22,
// 24, 26 and 27): each makes sure this node serves the file system as a
// working manager, then runs the manager's operation and answers with the
// codes per type that the commands print.
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/quota/QuotaMgr.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr Errno E_NO_DEFAULT_QUOTAS = 236;   // format version below 500

// Version 0 does not count as old: 499 gives true, while 500 and 0 give false.
bool noDefaultQuotas(const StripeGroup* sg)
{
  int v = sg->sgDesc.curFmtVersion;
  return v != 0 && v < 500;
}

// The manager's set-up, then its quota manager; 237 when it has none.
Errno readyManager(StripeGroup* sg, QuotaMgr** q)
{
  // The set-up has to come first: quotaMgrP is read only once it has succeeded, and *q stays as
  // the caller set it when it fails.
  Errno e = SGMgrData::of(sg)->setupForQuotaOnline(0);
  if (e != E_OK)
    return e;
  *q = sg->quotaMgrP;
  return *q == nullptr ? E_QUOTA_NOT_ENABLED : E_OK;
}

// Types 14 and 15: enforcement on or off per type asked for.
Errno serveOnOff(RpcContext* ctx, StripeGroup* sg, int type, const uint8_t* body)
{
  FlagsQuOnOff f;
  std::memcpy(&f, body, sizeof f);
  int req = type == quotaMsgSGOn ? RRQuotaOn : RRQuotaOff;
  // Permission is asked for and given back under the same req code. A refusal returns with nothing
  // to release.
  Errno e = sg->getPermissionToRun(-1, req);
  if (e != E_OK)
    return e;
  QuotaMgr* q = nullptr;
  OnOffReply rep{};
  // From here an error is kept in e instead of returned, so that control still reaches
  // relPermissionToRun.
  e = readyManager(sg, &q);
  if (e == E_OK) {
    const int32_t words[QUOTA_TYPES] = {f.u, f.g};
    Errno* res[QUOTA_TYPES] = {&rep.user, &rep.group};
    for (int t = 0; t < QUOTA_TYPES; t++) {
      if (words[t] <= 0)
        continue;
      // One type's failure goes into its own reply word and does not stop the other. With both
      // asked for and only user quotas installed, group gets 237 and user gets the result of its
      // own call.
      if (!q->quotaInstalled[t])
        *res[t] = E_QUOTA_NOT_ENABLED;
      else
        *res[t] = type == quotaMsgSGOn ? q->QuotaOn(t) : q->QuotaOff(t);
    }
  }
  sg->relPermissionToRun(-1, req);
  if (e != E_OK)
    return e;
  // The arguments are pairs of length and pointer, ended by -1. The cast matters: a variadic call
  // would otherwise pass sizeof as a size_t, unlike the int lengths used elsewhere.
  vrcSendReplyVa(ctx, (int)sizeof rep, &rep, -1);
  return E_OK;
}

Errno serveList(RpcContext* ctx, StripeGroup* sg, const uint8_t* body)
{
  FlagsQuList f;
  uint32_t uid, gid;
  std::memcpy(&f, body, sizeof f);
  std::memcpy(&uid, body + sizeof f, 4);
  std::memcpy(&gid, body + sizeof f + 4, 4);
  QuotaMgr* q = nullptr;
  Errno e = readyManager(sg, &q);
  if (e != E_OK)
    return e;
  struct {
    OnOffReply st;
    QuotaInfo user, group;
  } rep{};
  // The struct is sent as raw bytes, so a changed field or new padding would alter the reply; this
  // stops the build instead.
  static_assert(sizeof rep == 136);
  q->GetQuotas(f.u != 0, uid, f.g != 0, gid, f.e != 0, &rep.user, &rep.group, &rep.st);
  vrcSendReplyVa(ctx, (int)sizeof rep, &rep, -1);
  return E_OK;
}

// The list's entries in one array, in list order; null when it has none or
// no memory (then *e is 12).
QuotaInfo* listArray(QuotaInfoList* l, unsigned n, Errno* e)
{
  // An empty list leaves *e alone, so the caller tells it from a failed allocation by *e and not
  // by the null.
  if (n == 0)
    return nullptr;
  auto* a = static_cast<QuotaInfo*>(std::malloc(n * sizeof(QuotaInfo)));
  if (a == nullptr) {
    *e = E_NOMEM;
    return nullptr;
  }
  for (unsigned i = 0; l != nullptr && i < n; l = l->next)
    a[i++] = l->info;
  return a;
}

Errno serveReport(RpcContext* ctx, StripeGroup* sg, const uint8_t* body)
{
  FlagsQuReport f;
  std::memcpy(&f, body, sizeof f);
  QuotaMgr* q = nullptr;
  Errno e = readyManager(sg, &q);
  if (e != E_OK)
    return e;
  RepReply rep{};
  unsigned nu = 0, ng = 0, uo, go, udo, gdo;
  QuotaInfoList *ul = nullptr, *gl = nullptr;
  e = q->ReportQuotas(f.u != 0, f.g != 0, f.e != 0, &nu, &ul, &ng, &gl, &rep.userErr,
                      &rep.groupErr, &uo, &go, &udo, &gdo);
  rep.userOn = uo, rep.groupOn = go, rep.userDefaultOn = udo, rep.groupDefaultOn = gdo;
  if (e == E_OK && rep.userErr != E_OK && rep.groupErr != E_OK) {
    vrcSendReplyVa(ctx, (int)sizeof rep, &rep, -1);
    return E_OK;
  }
  // Each copy runs only while e is E_OK, so a failed user array skips both the group array and the
  // reply.
  QuotaInfo* ua = e == E_OK ? listArray(ul, nu, &e) : nullptr;
  QuotaInfo* ga = e == E_OK ? listArray(gl, ng, &e) : nullptr;
  if (e == E_OK) {
    // The counts travel in the fixed part because the arrays follow it back to back: nu = 3 and ng
    // = 0 sends rep, three entries and an empty piece with a null pointer.
    rep.nUser = (int32_t)nu;
    rep.nGroup = (int32_t)ng;
    vrcSendReplyVa(ctx, (int)sizeof rep, &rep, (int)(nu * sizeof(QuotaInfo)), ua,
                   (int)(ng * sizeof(QuotaInfo)), ga, -1);
  }
  std::free(ua);
  std::free(ga);
  freeQuotaInfoList(ul);
  freeQuotaInfoList(gl);
  return e;
}

// Types 18 and 27: the 4-byte result is the reply, the handler's result 0.
Errno serveEdit(RpcContext* ctx, StripeGroup* sg, int type, const uint8_t* body)
{
  FlagsQuEdit f;
  QuotaInfo qi;
  std::memcpy(&f, body, sizeof f);
  std::memcpy(&qi, body + sizeof f, sizeof qi);
  // User wins when both flags are set. With neither, -1 is turned into E_INVAL below before it can
  // serve as a type.
  int qt = f.u != 0 ? 0 : f.g != 0 ? 1 : -1;
  QuotaMgr* q = nullptr;
  Errno rc;
  if (type == quotaMsgSGEdit) {
    rc = readyManager(sg, &q);
    // For a plain edit, a manager that is not ready becomes the handler's result and no reply goes
    // out; the default edit puts the same failure into the reply.
    if (rc != E_OK)
      return rc;
    rc = qt < 0 ? E_INVAL : q->SetLimits(qt, &qi, f.d != 0 || f.p != 0, f.t == 1);
  } else if ((rc = sg->getPermissionToRun(-1, RRDefEdQuota)) == E_OK) {
    rc = readyManager(sg, &q);
    if (rc == E_OK && noDefaultQuotas(sg))
      rc = E_NO_DEFAULT_QUOTAS;
    if (rc == E_OK)
      rc = qt < 0 ? E_INVAL : q->SetSGDefLimits(qt, &qi);
    // Released only on the branch that obtained it; a refused permission goes straight to the
    // reply with the refusal in rc.
    sg->relPermissionToRun(-1, RRDefEdQuota);
  }
  vrcSendReplyVa(ctx, 4, &rc, -1);
  return E_OK;
}

Errno serveDefOnOff(RpcContext* ctx, StripeGroup* sg, const uint8_t* body)
{
  FlagsDefQuOnOff f;
  std::memcpy(&f, body, sizeof f);
  Errno e = sg->getPermissionToRun(-1, RRQuotaOff);
  if (e != E_OK)
    return e;
  QuotaMgr* q = nullptr;
  OnOffReply rep{};
  e = readyManager(sg, &q);
  // An old format answers 236 for both types, whichever were asked for, and the handler's result
  // is still E_OK.
  if (e == E_OK && noDefaultQuotas(sg)) {
    rep.user = rep.group = E_NO_DEFAULT_QUOTAS;
  } else if (e == E_OK) {
    const int32_t words[QUOTA_TYPES] = {f.u, f.g};
    Errno* res[QUOTA_TYPES] = {&rep.user, &rep.group};
    for (int t = 0; t < QUOTA_TYPES; t++)
      if (words[t] > 0)
        *res[t] = q->quotaInstalled[t] ? q->DefQuotaOnOff(t, f.on, f.d > 0)
                                       : E_QUOTA_NOT_ENABLED;
  }
  sg->relPermissionToRun(-1, RRQuotaOff);
  if (e != E_OK)
    return e;
  vrcSendReplyVa(ctx, (int)sizeof rep, &rep, -1);
  return E_OK;
}

Errno serveOnOffState(RpcContext* ctx, StripeGroup* sg)
{
  QuotaMgr* q = nullptr;
  Errno e = readyManager(sg, &q);
  if (e != E_OK)
    return e;
  Errno ok = E_OK;
  CheckQuotaOnOffReply rep{{q->quotaOn[0], q->quotaOn[1]},
                           {q->defaultQuotaOn[0], q->defaultQuotaOn[1]}};
  vrcSendReplyVa(ctx, 4, &ok, (int)sizeof rep, &rep, -1);
  return E_OK;
}

}  // namespace

bool isQuotaCommandMsg(int type)
{
  // The range test relies on the types from quotaMsgSGOn to quotaMsgSGCheck staying consecutive,
  // with no foreign type between them.
  return (type >= quotaMsgSGOn && type <= quotaMsgSGCheck) || type == quotaMsgSGReplaceInodes ||
         type == quotaMsgSGDefaultOnOff || type == quotaMsgSGEditDefault;
}

// The handlers above share one rule: a result other than E_OK means they sent no reply, and E_OK
// means they sent exactly one. A new handler has to keep to it.
Errno serveQuotaCommandMsg(RpcContext* ctx, StripeGroup* sg, int type, uint8_t* body, uint32_t len)
{
  switch (type) {
    case quotaMsgSGOn:
    case quotaMsgSGOff: return serveOnOff(ctx, sg, type, body);
    case quotaMsgSGList: return serveList(ctx, sg, body);
    case quotaMsgSGReport: return serveReport(ctx, sg, body);
    case quotaMsgSGEdit:
    case quotaMsgSGEditDefault: return serveEdit(ctx, sg, type, body);
    case quotaMsgSGDefaultOnOff: return serveDefOnOff(ctx, sg, body);
    case quotaMsgCheckQuotaOnOff: return serveOnOffState(ctx, sg);
    case quotaMsgSGCheck:
    case quotaMsgSGReplaceInodes: return serveQuotaCheckMsg(ctx, sg, type, body, len);
    default: return E_INVAL;
  }
}
