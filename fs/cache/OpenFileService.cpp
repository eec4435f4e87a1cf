// The open-file RPC service (see OpenFileService.h): its registration, the
// file key it names files by, its two receivers, and the question whether
// a file is mapped on any node, which asks the holders of the file's
// metanode token.
#include "fs/cache/OpenFileService.h"

#include <bit>
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/cache/FileCache.h"
#include "fs/meta/FileMetadata.h"
#include "fs/cache/FsOpenCalls.h"
#include "fs/cache/OpenFile.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Trace.h"

namespace {

constexpr bool kBig = std::endian::native == std::endian::big;
constexpr int SYNC_FILE_FLAGS = 4;       // the whole file, kept cached
constexpr int SYNC_FILE_LOCK_FLAGS = 24;

Errno mhCheckMappingRtn(RpcContext* ctx, void* data)
{
  return mhCheckMapping(ctx, static_cast<char*>(data));
}
Errno mhSyncFileRtn(RpcContext* ctx, void* data)
{
  return mhSyncFile(ctx, static_cast<char*>(data));
}

const VrcMsgDesc openFileMsgTable[] = {
    {mhCheckMappingRtn, "checkMapping", 0},
    {mhSyncFileRtn, "syncFile", 0},
};

// Pins the file system the key names; null when it is not known here.
StripeGroup* useKeyFS(const FileKeyFields& k)
{
  DiskUID uid;
  std::memcpy(&uid, k.fsId, sizeof uid);
  StripeGroup* sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1) != E_OK)
    return nullptr;
  return sgP;
}

// Whether this node maps the file: a compact entry or none never does.
uint32_t mappedHere(StripeGroup* sgP, const FileKeyFields& k)
{
  FileHashTab* tabP = fileHashTab();
  if (tabP == nullptr || sgP->fsP == nullptr || sgP->panicked)
    return 0;
  FileUID uid{int32_t(k.inodeNum), GenNum(GenNum::any), k.snapId};
  CacheObj* cP = nullptr;
  if (tabP->lookupAndHold(&cP, openFileKey(sgP, uid), sgP, LO_COMPACTOK) != E_OK)
    return 0;
  if (cP->isCompact()) {
    tabP->htMutex.release();   // a compact entry comes back under the table mutex
    return 0;
  }
  uint32_t mapped = static_cast<OpenFile*>(cP)->mmapDataP != nullptr;
  cP->cacheObjReleM();
  return mapped;
}

}  // namespace

void openFileServiceInit()
{
  Errno err = vrcRegisterService(OPEN_FILE_SERVICE, 1, 2, openFileMsgTable);
  if (err != E_OK)
    TRACE_X(TRACE_FS, 1, 0x5A1E0501, "openFileServiceInit: vrcRegisterService err %d\n", err);
}

void fileKeyOf(OpenFile* ofP, uint8_t key[FILE_KEY_BYTES])
{
  ByteWriter w(kBig);
  w.bytes(&ofP->key.w[0], 8);
  w.u64(ofP->key.w[2]);
  w.u32(ofP->key.w[3]);
  w.u32(0);
  std::memcpy(key, w.data(), FILE_KEY_BYTES);
}

bool decodeFileKey(const void* msg, uint32_t len, const NodeChar* ncP, FileKeyFields* kP)
{
  ASSERT_TEXT(msg != nullptr && ncP != nullptr, "msgDataP != __null && nodechP != __null");
  if (len < uint32_t(FILE_KEY_BYTES))
    return false;
  ByteReader r(msg, len, ncP->bigEndian != 0);
  r.bytes(kP->fsId, 8);
  kP->inodeNum = uint32_t(r.u64());
  kP->snapId = r.i32();
  return r.ok();
}

Errno mhCheckMapping(RpcContext* ctx, char* msg)
{
  FileKeyFields k;
  uint32_t mapped = 0;
  if (decodeFileKey(msg, ctx->msgP->msg_len, ctx->nodeCharP, &k)) {
    if (StripeGroup* sgP = useKeyFS(k)) {
      mapped = mappedHere(sgP, k);
      sgP->EndUse();
    }
  }
  vrcSendReplyVa(ctx, int(sizeof mapped), &mapped, -1);
  return E_OK;
}

Errno mhSyncFile(RpcContext* ctx, char* msg)
{
  FileKeyFields k;
  if (!decodeFileKey(msg, ctx->msgP->msg_len, ctx->nodeCharP, &k))
    return E_INVAL;
  StripeGroup* sgP = useKeyFS(k);
  if (sgP == nullptr) {
    vrcSendReplyVa(ctx, -1);
    return E_OK;
  }
  Errno err = E_OK;
  if (sgP->panicked) {
    err = E_PANIC;
  } else {
    OpenFile* ofP = nullptr;
    int got = LkObj::nl;
    FileUID uid{int32_t(k.inodeNum), GenNum(GenNum::any), k.snapId};
    err = LockFile(&ofP, sgP, uid, olmNone, LkObj::ro, &got, nullptr, SYNC_FILE_LOCK_FLAGS);
    if (err == E_NOENT) {
      err = E_OK;
    } else if (err == E_OK) {
      err = ofP->metadata.flushFile(SYNC_FILE_FLAGS, 0, -1);
      if (got != LkObj::nl)
        ofP->inodeLk.unlock_pelor(ofP, got);
    }
  }
  sgP->EndUse();
  if (err == E_OK)
    vrcSendReplyVa(ctx, -1);
  return err;
}

// A reply's word says mapped when it is not 0, in either byte order.
Errno KVLIsFileMapped(OpenFile* ofP, unsigned* mappedP)
{
  *mappedP = 1;
  ASSERT_TEXT(ofP->inodeLk.lock_state != 0, "ofP->inodeLk.get_lock_state() != 0");
  if (ofP->mmapDataP != nullptr)
    return E_OK;
  // No other node holds the file under an xw metanode token; on a single
  // node the token has no other holders either.
  if (ofP->mnodeLk.ctGetMode() == LkObj::xw) {
    *mappedP = 0;
    return E_OK;
  }
  std::vector<int32_t> dests(OPEN_FILE_MAX_DESTS);
  std::vector<VrcReply> replies(OPEN_FILE_MAX_DESTS);
  int n = OPEN_FILE_MAX_DESTS;
  Errno err = ofP->mnodeLk.getTokenDests(reinterpret_cast<uint32_t*>(dests.data()), &n, 0);
  if (err != E_OK || n == 0) {
    *mappedP = err == E_OK ? 0 : 1;
    return err;
  }
  uint8_t key[FILE_KEY_BYTES];
  fileKeyOf(ofP, key);
  vrcSendVa(OPEN_FILE_SERVICE_WORD, fileMsgCheckMapping, n, dests.data(), replies.data(),
            int(sizeof key), key, -1);
  *mappedP = 0;
  for (int i = 0; i < n; i++) {
    const VrcReply& r = replies[i];
    if (r.status != VrcReply::success && r.status != VrcReply::node_failed) {
      err = r.err;
      *mappedP = 1;
      break;
    }
    if (r.status == VrcReply::success && r.reply_len >= 4 && r.reply_data != nullptr &&
        getLE32(static_cast<const unsigned char*>(r.reply_data)) != 0) {
      *mappedP = 1;
      break;
    }
  }
  vrcFreeReplyData(n, replies.data());
  return err;
}
