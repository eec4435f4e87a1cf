// Settings that every daemon must share (the storage-network export switch
// and the highest feature level allowed), sent to the whole cluster, and the
// remote assertion that makes a peer fail with this node.
#include <cstdio>
#include <cstdlib>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"

Errno ClusterConfiguration::initCCMevrolaExport()
{
  ASSERT(ccMgr != myNodeAddr);
  int32_t m = ccMgr;
  VrcReply r;
  vrcSendVa(CC_SERVICE_WORD, ccMsgQueryMevrolaExport, 1, &m, &r, -1);
  Errno e = ccReplyErr(r);
  uint32_t v = 0;
  if (e == E_OK)
    e = decodeBoolean(r.reply_data, r.reply_len, &v);
  if (e == E_OK)
    ccMevrolaExport = v;
  vrcFreeReplyData(1, &r);
  return e;
}

int PropagateCCMevrolaExport(unsigned value)
{
  CCWriter w;
  w.u32(value != 0);
  int others = 0;
  int rc = ccBroadcast(ccMsgSetMevrolaExport, w.data(), w.len(), &others);
  if (others)
    fprintf(stderr, "Error in propagating ccMevrolaExport variable rc %d\n", rc);
  return rc;
}

Errno PropagatemaxFeatureLevelAllowed(int level)
{
  CCWriter w;
  w.u32((uint32_t)level);
  int others = 0;
  int rc = ccBroadcast(ccMsgSetmaxFeatureLevelAllowed, w.data(), w.len(), &others);
  if (rc == E_NOMEM && others == 0)
    return E_NOMEM;
  if (others) {
    fprintf(stderr, "Error propagating maxFeatureLevelAllowed variable, vrcSend() rc = 0x%x \n", rc);
    return E_PROPAGATE;
  }
  return E_OK;
}

void RemoteLogAssert(int32_t* node, const char* expr, const char* file, unsigned line, int a,
                     int b, int)
{
  CCWriter w;
  encodeAssert(w, 0, a, b, line, file, expr);
  VrcReply r;
  vrcSendVa(CC_SERVICE_WORD, ccMsgAssert, 1, node, &r, w.len(), w.data(), -1);
  vrcFreeReplyData(1, &r);
  logAssertFailed(0, file, (int)line, a, b, 0, nullptr, expr);
}
