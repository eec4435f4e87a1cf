// The daemon's end of the module's data-management requests: one thin
// handler per mailbox type (readiness, the call, the result into the
// block) and their registration with the event boxes.
#include "dm/Dm.h"
#include "dm/DmFile.h"
#include "dm/DmInit.h"
#include "dm/DmQueryFormat.h"
#include "dm/DmRights.h"
#include "tasking/linux/QdDevice.h"

namespace {

// A buffer the module hands over must lie in memory both sides map.
bool sharedRange(const void* p, uint64_t len)
{
  // An empty range passes even with a null pointer, which lets a caller ask without giving a
  // buffer.
  if (len == 0)
    return true;
  // The second test is on the last byte, not the one after it: for 4096 bytes at p it asks about p
  // + 4095, so a buffer that ends exactly at the edge of the mapping is accepted.
  return p != nullptr && QdDevice::isSharedWithHost(p) &&
         QdDevice::isSharedWithHost(static_cast<const char*>(p) + len - 1);
}

// The block is viewed as type P without a check of the mailbox type, so P must be the type the
// handler was registered with in RegisterTARNdmMailboxes.
template <class P> P* parmsOf(KernelMailbox* mbP) { return mbP->parms<P>(); }

// On true the result is already in the block and the handler must return without touching it. A
// daemon that is still starting counts as ready, because dmDaemonReady is asked with true.
template <class P> bool notReady(P* p)
{
  if (dmDaemonReady(true))
    return false;
  p->result = E_DM_NOT_READY;
  return true;
}

void HandleMBdmCreateSession(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmCreateSessionParm>(mbP);
  if (notReady(p))
    return;
  // The text comes from the other side, so its last byte is forced to zero before it is used as a
  // string; at most 259 characters survive.
  p->info[DM_SESSINFO_LEN - 1] = 0;
  unsigned reg = 0;
  p->result = KVLdmCreateSession(p->oldSid, p->info, p->keepInfo, &p->newSid, &reg);
  // Copied whatever the result; it stays 0 unless the call sets reg.
  p->registered = reg;
}

void HandleMBdmDestroySession(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmDestroySessionParm>(mbP);
  if (!notReady(p))
    p->result = KVLdmDestroySession(p->sid);
}

void HandleMBdmSetDisp(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmSetDispParm>(mbP);
  if (!notReady(p))
    p->result = KVLdmSetDisp(p->sid, &p->handle, &p->events, p->token, p->sessionKnown);
}

void HandleMBdmGetAllDisp(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetAllDispParm>(mbP);
  if (notReady(p))
    return;
  // A null buffer gets through only with length 0. Null with a length of 100 fails the range test
  // and gives E_FAULT, unlike the calls below that turn a null buffer into capacity 0.
  p->result = sharedRange(p->bufP, p->buflen)
                  ? KVLdmGetAllDisp(p->sid, p->bufP, p->bufP ? p->buflen : 0, &p->rlen)
                  : E_FAULT;
}

void HandleMBdmGetAllSessions(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetAllSessionsParm>(mbP);
  if (notReady(p))
    return;
  // A null buffer counts as capacity 0, whatever the block says, and so passes the range test. The
  // 64-bit type keeps the product from wrapping: 0x20000000 ids of 8 bytes are 0x100000000 bytes,
  // which would be 0 in 32 bits.
  uint64_t cap = p->bufP ? p->capacity : 0;
  p->result = sharedRange(p->bufP, cap * 8) ? KVLdmGetAllSessions(p->bufP, (unsigned)cap, &p->number)
                                            : E_FAULT;
}

void HandleMBdmRespondEvent(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmRespondEventParm>(mbP);
  if (!notReady(p))
    p->result = KVLdmRespondEvent(p->sid, p->token, p->response, p->reterror);
}

void HandleMBdmGetEvents(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetEventsParm>(mbP);
  if (notReady(p))
    return;
  // The range is tested before the undo word is looked at, since both paths are handed the buffer.
  // A nonzero undo settles the events of an earlier request instead of fetching new ones, and
  // leaves rlen as it was.
  if (!sharedRange(p->bufP, p->buflen))
    p->result = E_FAULT;
  else if (p->undo)
    p->result = KVLdmUndoGetEvents(p->sid, p->bufP, p->buflen, p->undo);
  else
    p->result = KVLdmGetEvents(p->sid, p->maxmsgs, p->flags, p->buflen, p->bufP, &p->rlen);
}

void HandleMBdmFindEventmsg(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmFindEventmsgParm>(mbP);
  if (notReady(p))
    return;
  p->result = sharedRange(p->bufP, p->buflen)
                  ? KVLdmFindEventmsg(p->sid, p->buflen, p->bufP, &p->rlen, p->token)
                  : E_FAULT;
}

void HandleMBdmGetAllTokens(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetAllTokensParm>(mbP);
  if (notReady(p))
    return;
  // As for the session list, null means capacity 0. A token takes 16 bytes, so a capacity of 100
  // needs 1600 shared bytes.
  uint64_t cap = p->bufP ? p->capacity : 0;
  p->result = sharedRange(p->bufP, cap * 16)
                  ? KVLdmGetAllTokens(p->bufP, p->sid, (unsigned)cap, &p->number)
                  : E_FAULT;
}

void HandleMBdmCreateUserevent(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmCreateUsereventParm>(mbP);
  if (notReady(p))
    return;
  // The message is input here, yet it gets the same range test as an output buffer. A message of
  // length 0 may have a null pointer. The new token goes straight into the block.
  p->result = sharedRange(p->msgP, p->msglen)
                  ? KVLdmCreateUserevent(p->sid, p->msgP, p->msglen, &p->token)
                  : E_FAULT;
}

void HandleMBdmMoveEvent(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmMoveEventParm>(mbP);
  // The call takes the token between the two sessions, while the block has it after them; keep
  // this order when either changes.
  if (!notReady(p))
    p->result = KVLdmMoveEvent(p->srcSid, p->token, p->dstSid, &p->newToken);
}

void HandleMBdmGetSessLocAndInfo(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetSessLocAndInfoParm>(mbP);
  if (!notReady(p))
    p->result = KVLdmGetSessLocAndInfo(p->sid, &p->loc);
}

void HandleMBdmGetBulkattr(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetBulkattrParm>(mbP);
  if (notReady(p))
    return;
  // Shares KVLdmGetBulk with the handler below; the null attribute name is what sets this request
  // apart. The location is passed by address, so the call can update it in the block for the
  // caller's next request.
  p->result = sharedRange(p->bufP, p->buflen)
                  ? KVLdmGetBulk(p->handle, p->mask, &p->loc, nullptr, p->bufP, p->buflen, &p->rlen)
                  : E_FAULT;
}

void HandleMBdmGetBulkall(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetBulkallParm>(mbP);
  if (notReady(p))
    return;
  // The same call as for the plain attributes, but with the attribute name from the block.
  p->result = sharedRange(p->bufP, p->buflen) ? KVLdmGetBulk(p->handle, p->mask, &p->loc,
                                                             p->attrname, p->bufP, p->buflen,
                                                             &p->rlen)
                                              : E_FAULT;
}

void HandleMBdmGetDirAttrs(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetDirAttrsParm>(mbP);
  if (notReady(p))
    return;
  // The length is signed, so the negative test must come before the cast: -1 would turn into the
  // largest 64-bit value. Entries and output buffer are separate ranges, and both must pass.
  if (p->entriesLen < 0 || !sharedRange(p->entriesP, (uint64_t)p->entriesLen) ||
      !sharedRange(p->bufP, p->buflen))
    p->result = E_FAULT;
  else
    p->result = KVLdmGetDirAttrs(p->mask, &p->loc, p->fsid, p->dirInode, p->entriesP,
                                 p->entriesLen, p->bufP, p->buflen, &p->rlen);
}

void HandleMBdmSetEventlist(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmSetEventlistParm>(mbP);
  if (notReady(p))
    return;
  // A handle with a file-system id, inode 0 and generation ~0 names the whole file system; other
  // handles, the global one included, go to the file call. The final 0 says that the request was
  // not shipped from another node.
  p->result = p->handle.isFsHandle()
                  ? KVLdmSetSGEventlist(p->sid, p->handle.fsid, &p->events, p->token)
                  : KVLdmSetFEEventlist(p->sid, p->handle, &p->events, p->token, 0);
}

void HandleMBdmGetEventlist(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetEventlistParm>(mbP);
  if (notReady(p))
    return;
  // Splits by handle in the same way as the setter, so a list is read back from the place it was
  // written to. For a file the count is 23 or 3.
  p->result = p->handle.isFsHandle()
                  ? KVLdmGetSGEventlist(p->sid, p->handle.fsid, &p->events, p->token, &p->nelem)
                  : KVLdmGetFEEventlist(p->sid, p->handle, &p->events, p->token, &p->nelem);
}

void HandleMBdmGetMountinfo(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetMountinfoParm>(mbP);
  if (notReady(p))
    return;
  // With a null buffer the length is taken as 0 and the request still goes through. A length above
  // DM_MAX_MOUNTINFO is answered with E_FAULT, just like a buffer that is not shared.
  uint64_t len = p->bufP != nullptr ? p->buflen : 0;
  p->result = len <= DM_MAX_MOUNTINFO && sharedRange(p->bufP, len)
                  ? KVLdmGetMountinfo(p->handle, len, p->bufP, &p->rlen, &p->nodes)
                  : E_FAULT;
}

void HandleMBdmSyncByHandle(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmSyncByHandleParm>(mbP);
  if (!notReady(p))
    p->result = KVLdmSyncByHandle(p->sid, p->token, p->handle);
}

void HandleMBdmGetAllocinfo(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetAllocinfoParm>(mbP);
  if (notReady(p))
    return;
  // The count is capped first, then widened to 64 bits before it is multiplied by the 24 bytes of
  // an extent: 10 extents need 240 bytes. The offset is passed by address, so the call can change
  // it in the block.
  p->result = p->nelem <= DM_MAX_EXTENTS && sharedRange(p->extentsP, (uint64_t)p->nelem * 24)
                  ? KVLdmGetAllocinfo(p->sid, p->handle, p->token, &p->offset, p->extentsP,
                                      p->nelem, &p->nelemRet, 0)
                  : E_FAULT;
}

void HandleMBdmCheckAccessRight(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmCheckAccessRightParm>(mbP);
  // The outcome of the check is the result itself; nothing else in the block is written.
  if (!notReady(p))
    p->result = CheckTokenAccessRight(p->sid, p->token, p->handle, p->right);
}

void HandleMBdmCloseEvent(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmCloseEventParm>(mbP);
  // The block carries a pointer to an open file, not a handle, so the whole object has to lie in
  // shared memory before the call may follow it.
  if (!notReady(p))
    p->result = sharedRange(p->ofP, sizeof(OpenFile)) ? KVLdmCloseEvent(p->ofP) : E_FAULT;
}

void HandleMBdmRequestRight(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmRequestRightParm>(mbP);
  // Has its own block type because it carries flags as well as the right; the three other changes
  // of a right and the query share MBdmRightParm.
  if (!notReady(p))
    p->result = KVLdmRequestRight(p->sid, p->handle, p->token, p->right, p->flags);
}

// The other right calls, by the mailbox's type.
void HandleMBdmRight(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmRightParm>(mbP);
  if (notReady(p))
    return;
  // Four mailbox types arrive here with one block layout. The default is the query, the one
  // remaining type registered with this handler, and the only case that is given the address of
  // the right. A type added to the registration needs its own case, or it would be treated as a
  // query.
  switch (mbP->msgType) {
    case MBdmReleaseRight: p->result = KVLdmReleaseRight(p->sid, p->handle, p->token); break;
    case MBdmUpgradeRight: p->result = KVLdmUpgradeRight(p->sid, p->handle, p->token); break;
    case MBdmDowngradeRight: p->result = KVLdmDowngradeRight(p->sid, p->handle, p->token); break;
    default: p->result = KVLdmQueryRight(p->sid, p->handle, p->token, &p->right); break;
  }
}

void HandleMBdmSetDmattr(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmSetDmattrParm>(mbP);
  if (notReady(p))
    return;
  // A value that is too long and one outside shared memory both give E_INVAL here, where the
  // reading calls answer E_FAULT for a bad buffer.
  p->result = p->valueLen <= DM_MAX_ATTR_VALUE && sharedRange(p->valueP, p->valueLen)
                  ? KVLdmSetDmattr(p->sid, p->token, p->handle, p->name, p->valueP, p->valueLen,
                                   p->setdtime, 0)
                  : E_INVAL;
}

void HandleMBdmRemoveDmattr(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmSetDmattrParm>(mbP);
  // Removal is the set call with a null value and length 0. It uses the block type of the set
  // request, but the value fields in it are not looked at.
  if (!notReady(p))
    p->result = KVLdmSetDmattr(p->sid, p->token, p->handle, p->name, nullptr, 0, p->setdtime, 0);
}

void HandleMBdmGetDmattr(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetDmattrParm>(mbP);
  if (notReady(p))
    return;
  p->result = sharedRange(p->bufP, p->buflen)
                  ? KVLdmGetDmattr(p->sid, p->token, p->handle, p->name, p->bufP, p->buflen,
                                   &p->rlen)
                  : E_FAULT;
}

void HandleMBdmGetAllDmattr(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmGetAllDmattrParm>(mbP);
  if (notReady(p))
    return;
  // The argument order differs from KVLdmGetDmattr: the handle comes before the token and the
  // length before the buffer.
  p->result = sharedRange(p->bufP, p->buflen)
                  ? KVLdmGetAllDmattr(p->sid, p->handle, p->token, p->buflen, p->bufP, &p->rlen)
                  : E_FAULT;
}

bool regionsShared(const MBdmRegionParm* p)
{
  // The count is tested first, so the size is computed only for a count within the limit. With no
  // regions a null pointer passes.
  return p->nelem <= DM_MAX_REGIONS && sharedRange(p->regionsP, p->nelem * sizeof(dm_region));
}

void HandleMBdmSetRegion(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmRegionParm>(mbP);
  if (notReady(p))
    return;
  // The count is tested here before regionsShared, which would also refuse it but without saying
  // why. Too many regions thus give E_2BIG, and E_FAULT is left for memory that is not shared.
  p->result = p->nelem > DM_MAX_REGIONS ? E_2BIG
              : regionsShared(p)
                  ? KVLdmSetRegion(p->sid, p->token, p->handle, p->nelem, p->regionsP, &p->out, 0)
                  : E_FAULT;
}

void HandleMBdmGetRegion(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmRegionParm>(mbP);
  if (notReady(p))
    return;
  // Unlike the set request, a count above DM_MAX_REGIONS is not told apart here: it gives E_FAULT
  // too. The out word is the call's to fill.
  p->result = regionsShared(p)
                  ? KVLdmGetRegion(p->sid, p->token, p->handle, p->nelem, p->regionsP, &p->out)
                  : E_FAULT;
}

void HandleMBdmSetFileattr(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmSetFileattrParm>(mbP);
  if (!notReady(p))
    p->result = KVLdmSetFileattr(p->sid, p->handle, p->token, p->attr, p->mask, 0);
}

void HandleMBdmSetReturnOnDestroy(KernelMailbox* mbP)
{
  auto* p = parmsOf<MBdmSetReturnOnDestroyParm>(mbP);
  if (!notReady(p))
    p->result = KVLdmSetReturnOnDestroy(p->sid, p->handle, p->name, p->enable);
}

// Ties a mailbox type to its handler, its thread name and the size of its block. P is given by
// hand and nothing compares it with the type the handler itself uses, so the two must be changed
// together.
template <class P>
void reg(MailboxMsgType t, MailboxHandler h, ThreadName name)
{
  // The size registered is that of the mailbox header plus the block. If P were smaller than the
  // handler's own type, the handler would reach past the registered size.
  Mailbox::registerHandler(t, MBKernelWorker, h, int(sizeof(Mailbox) + sizeof(P)), name,
                           sendReply);
}

}  // namespace

// Connects the request types to the handlers above; a handler that is not listed here is never
// called. The block type in angle brackets must be the one its handler passes to parmsOf.
void RegisterTARNdmMailboxes()
{
  reg<MBdmCreateSessionParm>(MBdmCreateSession, HandleMBdmCreateSession,
                             thnDMCreateSessionHandler);
  reg<MBdmDestroySessionParm>(MBdmDestroySession, HandleMBdmDestroySession,
                              thnDMDestroySessionHandler);
  reg<MBdmSetDispParm>(MBdmSetDisp, HandleMBdmSetDisp, thnDMSetDispHandler);
  reg<MBdmGetAllDispParm>(MBdmGetAllDisp, HandleMBdmGetAllDisp, thnDMGetAllDispHandler);
  reg<MBdmGetAllSessionsParm>(MBdmGetAllSessions, HandleMBdmGetAllSessions,
                              thnDMGetAllSessionsHandler);
  reg<MBdmRespondEventParm>(MBdmRespondEvent, HandleMBdmRespondEvent, thnDMRespondEventHandler);
  reg<MBdmGetEventsParm>(MBdmGetEvents, HandleMBdmGetEvents, thnDMGetEventsHandler);
  reg<MBdmFindEventmsgParm>(MBdmFindEventmsg, HandleMBdmFindEventmsg, thnDMFindEventmsgHandler);
  reg<MBdmGetAllTokensParm>(MBdmGetAllTokens, HandleMBdmGetAllTokens, thnDMGetAllTokensHandler);
  reg<MBdmCreateUsereventParm>(MBdmCreateUserevent, HandleMBdmCreateUserevent,
                               thnDMCreateUsereventHandler);
  reg<MBdmMoveEventParm>(MBdmMoveEvent, HandleMBdmMoveEvent, thnDMMoveEventHandler);
  reg<MBdmGetSessLocAndInfoParm>(MBdmGetSessLocAndInfo, HandleMBdmGetSessLocAndInfo,
                                 thnDmGetSessLocAndInfoHandlerThread);
  reg<MBdmGetBulkattrParm>(MBdmGetBulkattr, HandleMBdmGetBulkattr, thnDMGetBulkattrHandler);
  reg<MBdmGetBulkallParm>(MBdmGetBulkall, HandleMBdmGetBulkall, thnDMGetBulkallHandler);
  reg<MBdmGetDirAttrsParm>(MBdmGetDirAttrs, HandleMBdmGetDirAttrs, thnDMGetDirattsHandler);
  reg<MBdmSetEventlistParm>(MBdmSetEventlist, HandleMBdmSetEventlist, thnDMSetEventlistHandler);
  reg<MBdmGetEventlistParm>(MBdmGetEventlist, HandleMBdmGetEventlist, thnDMGetEventlistHandler);
  reg<MBdmGetMountinfoParm>(MBdmGetMountinfo, HandleMBdmGetMountinfo, thnDMGetMountinfoHandler);
  reg<MBdmSyncByHandleParm>(MBdmSyncByHandle, HandleMBdmSyncByHandle, thnDMSyncByHandleHandler);
  reg<MBdmGetAllocinfoParm>(MBdmGetAllocinfo, HandleMBdmGetAllocinfo, thnDMGetAllocinfoHandler);
  reg<MBdmCheckAccessRightParm>(MBdmCheckAccessRight, HandleMBdmCheckAccessRight,
                                thnDMCheckAccessRightHandler);
  reg<MBdmCloseEventParm>(MBdmCloseEvent, HandleMBdmCloseEvent, thnDMGetAllSessionsHandler);
  reg<MBdmRequestRightParm>(MBdmRequestRight, HandleMBdmRequestRight, thnDMRequestRight);
  // One handler under four types: it tells them apart by msgType, so only the type and thread name
  // differ in these lines.
  reg<MBdmRightParm>(MBdmReleaseRight, HandleMBdmRight, thnDMReleaseRight);
  reg<MBdmRightParm>(MBdmUpgradeRight, HandleMBdmRight, thnDMUpgradeRight);
  reg<MBdmRightParm>(MBdmDowngradeRight, HandleMBdmRight, thnDMDowngradeRight);
  reg<MBdmRightParm>(MBdmQueryRight, HandleMBdmRight, thnDMQueryRight);
  reg<MBdmSetDmattrParm>(MBdmSetDmattr, HandleMBdmSetDmattr, thnDMSetDMAttrHandler);
  // Takes the set request's block, as HandleMBdmRemoveDmattr reads it in that form.
  reg<MBdmSetDmattrParm>(MBdmRemoveDmattr, HandleMBdmRemoveDmattr, thnDMRemoveDMAttrHandler);
  reg<MBdmGetDmattrParm>(MBdmGetDmattr, HandleMBdmGetDmattr, thnDMGetDMAttrHandler);
  reg<MBdmGetAllDmattrParm>(MBdmGetAllDmattr, HandleMBdmGetAllDmattr, thnDMGetAllDmattrHandler);
  reg<MBdmRegionParm>(MBdmSetRegion, HandleMBdmSetRegion, thnDMSetRegionHandler);
  reg<MBdmRegionParm>(MBdmGetRegion, HandleMBdmGetRegion, thnDMGetRegionHandler);
  reg<MBdmSetReturnOnDestroyParm>(MBdmSetReturnOnDestroy, HandleMBdmSetReturnOnDestroy,
                                  thnDMSetReturnOnDestroyHandler);
  reg<MBdmSetFileattrParm>(MBdmSetFileattr, HandleMBdmSetFileattr, thnDMSetFileattrHandler);
  // The event boxes have their own registration, which is part of this same start-up phase.
  RegisterDmEventBoxes();
}
