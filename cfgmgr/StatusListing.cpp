// The status command's listing: the node that took the command hands the
// command program's call-back connection to the configuration manager, which
// lets each file system's manager print that file system's status to the
// program, connecting to it in turn.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrFormat.h"
#include "cfgmgr/SGMgrCalls.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

// The status request's payload, in messages 1/5 and 2/28: the program's
// pid, its listener address, the option and the name (empty for all).
CCWriter statusRequest(sockaddr_in program, int pid, unsigned option, const char* name)
{
  CCWriter w;
  w.u32((uint32_t)pid);
  w.bytes(&program, sizeof program);
  w.u32(option);
  w.name(name != nullptr ? name : "");
  return w;
}

void handOver(int* fd, int pid)
{
  if (*fd != -1) {
    resetConnection(*fd, pid, cmdForwarded, E_OK);
    *fd = -1;
  }
}

// This node manages the file system: it prints to the program itself.
Errno displayHere(int* fd, sockaddr_in program, int pid, unsigned option, const char* name,
                  bool* found)
{
  Errno e = E_OK;
  if (*fd == -1 && (e = socketConnect(program, pid, fd)) != E_OK)
    return e;
  StripeGroup* sg = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sg, name, nullptr, 0, 0, -1) != E_OK || sg == nullptr)
    return E_OK;
  unsigned printed = 0;
  e = SGMgrData::of(sg)->displayStatus(*fd, option, &printed);
  if (printed)
    *found = true;
  sg->EndUse();
  return e;
}

Errno displayThere(int* fd, sockaddr_in program, int pid, unsigned option, const char* name,
                   int32_t mgr, bool* found)
{
  handOver(fd, pid);
  CCWriter w = statusRequest(program, pid, option, name);
  VrcReply r;
  vrcSendVa(SGM_SERVICE_WORD, sgmMsgDispStatus, 1, &mgr, &r, w.len(), w.data(), -1);
  if (r.status == VrcReply::success)
    *found = true;
  vrcFreeReplyData(1, &r);
  return E_OK;
}

}  // namespace

Errno ClusterConfiguration::display_all_sgmgr_data(int* fd, sockaddr_in program, int pid,
                                                   unsigned option, const char* name)
{
  int room = sgiCount + 32;
  char** names = new (std::nothrow) char*[room];
  int32_t* mgrs = new (std::nothrow) int32_t[room];
  if (names == nullptr || mgrs == nullptr) {
    delete[] names;
    delete[] mgrs;
    return E_NOMEM;
  }
  int n = 0;
  get_all_sg_names(&n, names, mgrs);
  Errno result = E_OK;
  bool found = false;
  for (int i = 0; i < n; i++) {
    bool wanted = name == nullptr || (names[i] != nullptr && std::strcmp(names[i], name) == 0);
    if (wanted && mgrs[i] >= 0 && result == E_OK)
      result = mgrs[i] == myNodeAddr
                   ? displayHere(fd, program, pid, option, names[i], &found)
                   : displayThere(fd, program, pid, option, names[i], mgrs[i], &found);
    std::free(names[i]);
  }
  delete[] names;
  delete[] mgrs;
  handOver(fd, pid);
  if (name != nullptr && result == E_OK && !found)
    result = E_NOENT;
  return result;
}

Errno ClusterConfiguration::listAllSGMgr(int* fd, sockaddr_in program, int pid, unsigned option,
                                         char* name)
{
  Errno e = E_NO_MGR;
  int32_t asked = -3;
  for (int tries = 0; tries < 8; tries++) {
    int32_t mgr = ccMgr;
    if (mgr < 0)
      break;
    if (mgr == myNodeAddr) {
      e = display_all_sgmgr_data(fd, program, pid, option, name);
      break;
    }
    if (mgr == asked) {
      // The one asked failed and no successor is known yet.
      sleep(1);
      continue;
    }
    handOver(fd, pid);
    CCWriter w = statusRequest(program, pid, option, name);
    VrcReply r;
    vrcSendVa(CC_SERVICE_WORD, ccMsgListAllSGMgr, 1, &mgr, &r, w.len(), w.data(), -1);
    e = ccReplyErr(r);
    vrcFreeReplyData(1, &r);
    if (r.status != VrcReply::node_failed)
      break;
    asked = mgr;
  }
  if (*fd == -1) {
    Errno c = socketConnect(program, pid, fd);
    if (e == E_OK)
      e = c;
  }
  return e;
}

Errno ClusterConfiguration::handleListAllSGMgr(RpcContext* ctx, const char* data, uint32_t len,
                                               bool big)
{
  // The listing connects to the address given: only a node of this nodeset
  // may ask for it, and only of the configuration manager.
  NodeInfo* from = info(ctx->incarnationP->node);
  if (from == nullptr || from->outsider || !isMgr())
    return E_ACCES;
  CCReader rd(data, len, big);
  if (!rd.has(24))
    return E_INVAL;
  int pid = (int)rd.u32();
  sockaddr_in program;
  rd.bytes(&program, sizeof program);
  program.sin_family = AF_INET;
  unsigned option = rd.boolean();
  const char* name = rd.name();
  if (name == nullptr)
    return E_INVAL;
  int fd = -1;
  Errno e = display_all_sgmgr_data(&fd, program, pid, option, name[0] != '\0' ? name : nullptr);
  if (e != E_OK)
    return e;
  vrcSendReplyVa(ctx, -1);
  return E_OK;
}
