// The metadata controller of one file system for the outside shared-storage
// clients: its configuration with the client instance list and the metanode
// instance list.  No such client can reach a node here, so both lists stay
// empty and the controller is never active; the configuration still exists
// while the file system is exported, as the manager's export asks.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"

class StripeGroup;

struct mevMdcConfig {
  explicit mevMdcConfig(const char* fsName);
  ~mevMdcConfig();
  mevMdcConfig(const mevMdcConfig&) = delete;
  mevMdcConfig& operator=(const mevMdcConfig&) = delete;

  // The dump of both instance lists.
  void mevDumpMevrola() const;
  // Drops the client instances whose lease ran out; their number.
  int cleanupInstances();

  ThMutex mutex;                   // "Mevrola MDC config mutex"
  char name[256];
  int32_t nClientInstances = 0;
  int32_t nMetanodeInstances = 0;
  bool active = false;             // a client uses the file system here
};

// Destroys a file system's configuration (StripeGroup::mevMdcConfigP).
void mevMdcConfigDestroy(void* configP);
// Registers the configuration's end as the last step of a file system's
// teardown after its last use.
void mevRegisterSGHooks();
// 1 when the file system's configuration exists and is active, else 0.
int sgIsMevrolaActive(StripeGroup* sgP);
// The "mevrola" section of the dump command for one file system: its
// instance lists, or why there are none.
void mevDumpFileSystem(StripeGroup* sgP);
