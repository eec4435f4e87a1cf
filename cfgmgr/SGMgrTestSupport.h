// Helpers of the file-system manager's daemon tests: a file system of
// this node with its manager state, waits on a condition, and a message
// from a peer as the RPC layer hands it over.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cfgmgr/SGMgrData.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/StripeGroupHooks.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/Thread.h"

namespace {

constexpr int32_t Me = 1, Other = 2;

template <class F> bool eventually(F cond)
{
  for (int i = 0; i < 10000 && !cond(); i++)
    Thread::delayFor(HiResTime(0.001), 0, "test wait");
  return cond();
}

struct Mgr {
  StripeGroup* sg = nullptr;
  SGMgrData* m = nullptr;
  explicit Mgr(const char* name, bool manager = true)
  {
    static bool ready = StripeGroupCfg::init() == E_OK && (registerStripeGroupHooks(), true);
    EXPECT_TRUE(ready);
    myNodeAddr = Me;
    EXPECT_EQ(StripeGroupCfg::useStripeGroup(&sg, name, nullptr, 0, SG_USE_CREATE, 0), E_OK);
    m = SGMgrData::of(sg);
    if (manager) {
      m->sgMgr = Me;
      m->status = recovered;
    }
  }
  ~Mgr()
  {
    m->sgMgr = SGMGR_UNKNOWN;
    m->status = state_unknown;
    sg->EndUse();
  }
  Errno start(int pri, int excl)
  {
    m->mgrMutex.acquire();
    Errno e = m->sgm_op_start(pri, excl);
    m->mgrMutex.release();
    return e;
  }
  void end(int pri, int excl)
  {
    m->mgrMutex.acquire();
    m->sgm_op_end(pri, excl);
    m->mgrMutex.release();
  }
  int level()
  {
    m->mgrMutex.acquire();
    int l = m->quiesceLevel;
    m->mgrMutex.release();
    return l;
  }
};

// A message of service 2 from a peer, as the RPC layer hands it over.
struct PeerMsg {
  VrcMsgHeader hdr;
  NodeIncarnation inc;
  RpcContext ctx{&hdr, &inc, &myNodeChar, 0};
  std::string body;
  PeerMsg(int type, int32_t from, std::string b) : body(std::move(b))
  {
    hdr.msg_type = uint8_t(type);
    hdr.msg_len = uint32_t(body.size());
    inc.node = from;
  }
  void* data() { return body.data(); }
};

}  // namespace
