// The kernel requests that must run on the file's metanode: remove, clear
// and truncate.  The node the kernel asked tries the operation itself and,
// when another node is the metanode, sends it there over RPC service 7 and
// waits for the answer.  Restarts are bounded, so that a metanode that
// keeps failing or moving ends the request with its last error instead of
// holding the kernel thread for ever.
#include <cstring>
#include <memory>

#include "classes/basic/HiResTime.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/names/FSOperation.h"
#include "fs/cache/FileRevoke.h"
#include "fs/cache/FileSystem.h"
#include "fs/cache/KernelRequests.h"
#include "fs/mnode/MNodeMsgs.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "tasking/Thread.h"
#include "tasking/Trace.h"

namespace {

// How often a forwarded request starts again (metanode failed, none known,
// moved): the first restarts at once, the later ones a second apart.
constexpr int MN_FORWARD_MAX_RESTARTS = 60;
// Restarts 1 to 9 go round at once and restarts 10 to 60 first wait a second, so one request makes
// at most 61 attempts and spends at most 51 seconds in these pauses, besides the time its calls
// take.
constexpr int MN_FORWARD_QUICK_RESTARTS = 10;
constexpr int OP_LOCK_CLEAR = 0x4001000;   // getFileLock flags of clear and truncate
constexpr int32_t DS_CLIENT = 1;
constexpr int32_t DS_NOT_SHIPPED = 0;

void pauseBeforeRestart(int restart)
{
  if (restart >= MN_FORWARD_QUICK_RESTARTS)
    Thread::delayFor(HiResTime(1, 0), 0, "forwarded metanode request: waiting to restart");
}

// A thread without a current Thread object has context 0, because threadContext() answers 0 for
// it.
bool dataManagementCaller() { return threadContext() > CTX_DATA_MANAGEMENT_ABOVE; }

// Whether the instance is a data-shipping client of the file's current
// episode; a shipped file may be changed only through one.
bool clientOfCurrentMapping(OpenInstance* oiP, OpenFile* ofP)
{
  // Both tests are needed: an instance that became a client in episode 4 still has the client type
  // when the file is in episode 5, and only the differing ID shows that its mapping is old.
  return oiP->dsOIState.dsInstanceType == DS_CLIENT &&
         oiP->dsOIState.localDataShipID == ofP->dsOFState.dataShipID;
}

bool shippedElsewhere(OpenInstance* oiP, OpenFile* ofP)
{
  // For a file that is not shipped this is false whatever the instance holds, so ordinary files
  // pass without a look at the instance's state.
  return ofP->dsOFState.dsMode != DS_NOT_SHIPPED && !clientOfCurrentMapping(oiP, ofP);
}

// With done, the error handed back is the request's answer. With restart, the caller begins again
// with the local attempt. With askAgain, it only looks up the metanode again and resends.
enum class SendOutcome { done, restart, askAgain };

// One forwarded remove to the metanode at node; *errP the request's answer.
SendOutcome sendRemove(MBRemoveFileParms* p, const FileUID& target, int32_t node, Errno* errP)
{
  MnRemoveRequest r{};
  mnFsIdOf(p->sgP, r.fsId);
  r.dirUID = p->dirUID;
  // The target goes out instead of the block's victimUID, because the caller has checked that the
  // target's generation is a definite one.
  r.targetUID = target;
  r.context = threadContext();
  r.smbMode = p->smbMode;
  r.noOplockCheck = p->noOplockCheck;
  uint8_t info[MN_INFO_BYTES];
  encodeRemoveInfo(r, info);
  // The length is computed from the same name and credentials that are encoded below, and the
  // buffer is exactly that long, so the two calls must keep getting the same arguments.
  int partLen = mnRemoveNamePartBytes(p->name, p->cred.credP);
  std::unique_ptr<uint8_t[]> part(new uint8_t[size_t(partLen)]);
  encodeRemoveNamePart(p->name, p->cred.credP, part.get());

  VrcReply reply;
  Errno rc = MNodeMgr::sendDSMNMsg(&node, MN_SERVICE_VERSION, mnMsgRemoveFile, &reply,
                                   MN_INFO_BYTES, info, partLen, part.get());
  if (rc != E_OK) {
    // A failed node, or no metanode reported by either the reply or the send, is worth another
    // round. *errP stays untouched on this path, so the caller must set its own error.
    if (reply.status == VrcReply::node_failed || reply.err == E_NO_MNODE || rc == E_NO_MNODE)
      return SendOutcome::restart;
    *errP = reply.err ? reply.err : rc;
    return SendOutcome::done;
  }
  int64_t inodeNum = 0;
  Errno err = E_OK;
  // Two errors come back here: bad says that the reply could not be decoded, while err is the
  // metanode's own answer to the remove.
  Errno bad = decodeRemoveReply(reply.reply_data, reply.reply_len, reply.nodeCharP, &inodeNum, &err);
  // The reply data is released only after decoding has read it, and before the returns below, so
  // that each of them leaves nothing to free.
  vrcFreeReplyData(1, &reply);
  if (bad != E_OK) {
    *errP = bad;
    return SendOutcome::done;
  }
  // A remove that succeeded must have hit the inode that was asked for; a failed one may return
  // any number.
  ASSERT_TEXT(inodeNum == target.inodeNum || err != E_OK,
              "rmReplyP->inodeNum == targetFileId.inodeNum || err != E_OK");
  *errP = err;
  // E_DATA_SHIPPING from the node that was asked sends the caller back to the lookup, without
  // another local attempt in between.
  return err == E_DATA_SHIPPING ? SendOutcome::askAgain : SendOutcome::done;
}

// Each round tries the remove here first and forwards it only when the local attempt says that the
// file belongs elsewhere. The inner loop follows a moving metanode, the outer one starts over
// after a failure.
Errno removeOnMetanode(MBRemoveFileParms* p)
{
  Errno err = E_OK;
  for (int restart = 0; restart <= MN_FORWARD_MAX_RESTARTS; restart++) {
    if (restart > 0)
      pauseBeforeRestart(restart);
    // The target is rebuilt with an unknown generation in each round, so that a generation found
    // by an earlier attempt is not carried into the next one.
    FileUID target{p->victimUID.inodeNum, GenNum(GenNum::any), p->victimUID.snapId};
    {
      // The inner braces end this scope before any message is sent, so it covers the local remove
      // and not the wait for the metanode.
      KernelRemovalScope kernels(p->victimUID);
      err = KVLRemove(p->sgP, p->dirUID, p->name, 1, &target, LkObj::LockModeEnum(p->smbMode),
                      p->noOplockCheck, p->cred.credP);
    }
    if (err != E_DATA_SHIPPING && err != E_SHARED_STORAGE_FILE)
      return err;
    if (err == E_SHARED_STORAGE_FILE)
      TRACE_X(TRACE_FS, 3, 0x5A1E0401, "HandleMBRemoveFile: inode %d rc %d\n", target.inodeNum,
              err);
    SendOutcome out = SendOutcome::askAgain;
    // These repeats have their own bound of 61 asks in each round and no pause between them. When
    // they run out, err is still E_DATA_SHIPPING and becomes the answer.
    for (int ask = 0; out == SendOutcome::askAgain && ask <= MN_FORWARD_MAX_RESTARTS; ask++) {
      int32_t node = -1;
      if ((err = MNodeMgr::queryMNodeAddr(p->sgP, target.inodeNum, &node, target.snapId)) != E_OK)
        return err;
      ASSERT_TEXT(target.gen.raw != GenNum::any, "!targetFileId.genNum.isUnknown()");
      out = sendRemove(p, target, node, &err);
    }
    if (out != SendOutcome::restart)
      return err;
    // The lookup above left err at E_OK and a restart outcome does not change it. Without this
    // line, running out of restarts would report a remove that never happened as done.
    err = E_NO_MNODE;
  }
  return err;
}

}  // namespace

void HandleMBRemoveFile(KernelMailbox* mbP)
{
  MBRemoveFileParms* p = mbP->parms<MBRemoveFileParms>();
  if (!nameRequestAccepted(READY_ONE, p->name, p->cred, &p->result))
    return;
  p->result = removeOnMetanode(p);
}

namespace {

// A clear or truncate that this node could not run: where it goes.
// Returns the metanode's address, or -1 with *errP the request's end.
int32_t forwardTarget(OpenInstance* oiP, OpenFile* ofP, bool askManager, Errno* errP)
{
  // A data-shipping client takes the address that the open file already holds, which can be -1
  // while none is known. Other callers get an address only by a lookup, and only if askManager
  // permits it.
  if (oiP->dsOIState.dsInstanceType == DS_CLIENT) {
    *errP = E_OK;
    return ofP->mnodeLk.mnode_addr;
  }
  if (!askManager) {
    *errP = E_DATA_SHIPPING;
    return -1;
  }
  int32_t node = -1;
  *errP = MNodeMgr::queryMNodeAddr(ofP->metadata.sgP(), ofP->metadata.inodeNum(), &node,
                                   ofP->metadata.snapId());
  return *errP == E_OK ? node : -1;
}

void fillRange(MnRangeRequest* r, OpenFile* ofP)
{
  mnFsIdOf(ofP->metadata.sgP(), r->fsId);
  r->fileUID = ofP->fileUID();
  r->context = threadContext();
}

// Runs the clear under an exclusive file lock when this node may, and otherwise sends it to the
// metanode. Data management callers may clear a shipped file here and may have the metanode looked
// up.
Errno clearOnMetanode(MBFClearFileParms* p)
{
  OpenFile* ofP = p->oiP->ofP;
  FSOperation op;
  unsigned retry = 0;
  Errno err = E_OK;
  for (int restart = 0; restart <= MN_FORWARD_MAX_RESTARTS; restart++) {
    if (restart > 0)
      pauseBeforeRestart(restart);
    err = op.getFileLock(ofP, LkObj::xw, olmWrite, OP_LOCK_CLEAR);
    if (err == E_OK) {
      if (shippedElsewhere(p->oiP, ofP) && !dataManagementCaller()) {
        err = E_DATA_SHIPPING;
        break;
      }
      setThreadQuotaFlags(p->quotaFlags);
      err = KVLClear(&op, p->oiP, p->flags, p->start, p->length, retry);
      // Set once KVLClear has run, so that each later call is told that it repeats an earlier one.
      retry = 1;
      if (err != E_TRUNC_REPEAT)
        break;
      // The lock is given up before the next round, which begins by acquiring it again.
      op.relFileLock();
      continue;
    }
    if (err != E_DATA_SHIPPING)
      break;
    int32_t node = forwardTarget(p->oiP, ofP, dataManagementCaller(), &err);
    if (node == -1 && err != E_OK)
      break;
    // There is nobody to send to: either no metanode is known yet or it is this node, where the
    // next local attempt may get the lock.
    if (node == -1 || node == myNodeAddr)
      continue;
    MnRangeRequest r{};
    fillRange(&r, ofP);
    r.first = p->start;
    r.second = p->length;
    r.flags = p->flags;
    r.quotaFlags = p->quotaFlags;
    uint8_t info[MN_INFO_BYTES];
    encodeFClearInfo(r, info);
    VrcReply reply;
    err = MNodeMgr::sendSimpleDSMNMsg(&node, MN_SERVICE_VERSION, mnMsgFClear, &reply,
                                      MN_INFO_BYTES, info, 0, nullptr);
    if (err != E_NO_MNODE && err != E_DATA_SHIPPING)
      break;
  }
  op.relFileLock();
  return err;
}

// Follows the same pattern as the clear, but only a data-shipping client's request is forwarded;
// for other instances the lock's error is the answer.
Errno truncOnMetanode(MBFTruncFileParms* p)
{
  OpenFile* ofP = p->oiP->ofP;
  FSOperation op;
  unsigned retry = 0;
  // Tells the common exit whether op holds the file lock; it must be cleared wherever the loop
  // releases the lock itself.
  bool locked = false;
  Errno err = E_OK;
  for (int restart = 0; restart <= MN_FORWARD_MAX_RESTARTS; restart++) {
    if (restart > 0)
      pauseBeforeRestart(restart);
    err = op.getFileLock(ofP, LkObj::xw, olmWrite, OP_LOCK_CLEAR);
    if (err == E_OK) {
      locked = true;
      if (shippedElsewhere(p->oiP, ofP)) {
        err = E_DATA_SHIPPING;
        break;
      }
      setThreadQuotaFlags(p->quotaFlags);
      err = KVLTrunc(&op, p->oiP, p->flags, p->newSize, p->checkSize, p->expectedSize, retry);
      if (err != E_TRUNC_REPEAT)
        break;
      retry = 1;
      op.relFileLock();
      locked = false;
      continue;
    }
    if (err == E_SHARED_STORAGE_FILE)
      TRACE_X(TRACE_FS, 3, 0x5A1E0402, "HandleMBFTruncFile: lock rc %d\n", err);
    if (err != E_DATA_SHIPPING || p->oiP->dsOIState.dsInstanceType != DS_CLIENT)
      break;
    int32_t node = ofP->mnodeLk.mnode_addr;
    MnRangeRequest r{};
    fillRange(&r, ofP);
    // The range request has two general numbers: a truncate puts the new and the expected size
    // there, a clear its start and length.
    r.first = p->newSize;
    r.second = p->expectedSize;
    r.flags = p->flags;
    r.checkSize = p->checkSize;
    r.quotaFlags = p->quotaFlags;
    uint8_t info[MN_INFO_BYTES];
    encodeFTruncInfo(r, info);
    VrcReply reply;
    err = MNodeMgr::sendSimpleDSMNMsg(&node, MN_SERVICE_VERSION, mnMsgFTrunc, &reply,
                                      MN_INFO_BYTES, info, 0, nullptr);
    if (err != E_NO_MNODE && err != E_DATA_SHIPPING)
      break;
  }
  if (locked)
    op.relFileLock();
  return err;
}

}  // namespace

void HandleMBFClearFile(KernelMailbox* mbP)
{
  MBFClearFileParms* p = mbP->parms<MBFClearFileParms>();
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  if (p->oiP == nullptr || p->oiP->ofP == nullptr) {
    p->result = E_INVAL;
    return;
  }
  p->result = clearOnMetanode(p);
}

void HandleMBFTruncFile(KernelMailbox* mbP)
{
  MBFTruncFileParms* p = mbP->parms<MBFTruncFileParms>();
  // The trace runs before the checks, so it may print the instance pointer but must not follow it.
  TRACE_X(TRACE_FS, 1, 0x5A1E0403, "HandleMBFTruncFile: oi %p flags 0x%X size %lld qf 0x%X\n",
          (void*)p->oiP, p->flags, (long long)p->newSize, p->quotaFlags);
  if (requestRefused(READY_NONZERO, &p->result))
    return;
  if (p->oiP == nullptr || p->oiP->ofP == nullptr || p->newSize < 0) {
    p->result = E_INVAL;
    return;
  }
  p->result = truncOnMetanode(p);
}
