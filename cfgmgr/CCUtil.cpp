// Helpers of the configuration manager (see the header).
#include "cfgmgr/CCUtil.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/ShAllocHelpers.h"
#include "classes/vrcomm/TcpConn.h"
#include "logger/Assert.h"

void* ccSelf()
{
  static thread_local char me;
  return &me;
}

void ccCmdPrint(int fd, int set, int num, const char* fmt, ...)
{
  if (fd < 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  ceprintf(cmdPrintStdout, 0, fd, set, num, fmt, ap);
  va_end(ap);
}

void ccCmdErrno(int fd, Errno e)
{
  if (fd >= 0)
    printErrnoMsg(fd, e, nullptr);
}

Errno ccReplyErr(const VrcReply& r)
{
  if (r.status == VrcReply::success)
    return E_OK;
  if (r.status == VrcReply::node_failed)
    return E_NODE_FAILED;
  return r.err ? r.err : E_IO;
}

const char* vrcSettings_installDir() { return vrcSettings.installDir; }

int ccBroadcast(int type, const void* data, int len, int* otherFailure)
{
  int32_t* dests = (int32_t*)malloc((MAX_NODES + 1) * sizeof(int32_t));
  VrcReply* replies = new (std::nothrow) VrcReply[MAX_NODES + 1];
  if (dests == nullptr || replies == nullptr) {
    free(dests);
    delete[] replies;
    return E_NOMEM;
  }
  int n = 0;
  theClusterCfg->getBcastDests(dests, &n);
  dests[n++] = myNodeAddr;
  int rc = len > 0 ? vrcSendVa(CC_SERVICE_WORD, type, n, dests, replies, len, data, -1)
                   : vrcSendVa(CC_SERVICE_WORD, type, n, dests, replies, -1);
  int others = 0;
  for (int i = 0; i < n; i++)
    if (replies[i].status != VrcReply::success && replies[i].status != VrcReply::node_failed)
      others++;
  if (otherFailure)
    *otherFailure = others;
  else
    ASSERT(others == 0);
  vrcFreeReplyData(n, replies);
  free(dests);
  delete[] replies;
  return rc;
}

