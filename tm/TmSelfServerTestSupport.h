// Test helpers: this node (address 0) serves a domain and reaches itself
// through the token service, as a new server does in a transfer.
#pragma once

#include "classes/vrcomm/Vrc.h"
#include "tm/TmRecovery.h"
#include "tm/TmServerTestSupport.h"

extern int32_t myNodeAddr;

struct SelfServer {
  int32_t oldAddr = myNodeAddr;
  NodeIncarnation oldInc = myNodeIncarnation;
  explicit SelfServer(const TmHeldTokenWalk* walkP = nullptr)
  {
    static bool registered = (vrcInitTables(), tmIpcInit(), true);
    (void)registered;
    myNodeAddr = 0;
    myNodeIncarnation.node = 0;
    tmSetHeldTokenWalk(walkP);
  }
  ~SelfServer()
  {
    tmSetHeldTokenWalk(nullptr);
    myNodeAddr = oldAddr;
    myNodeIncarnation = oldInc;
  }
};

