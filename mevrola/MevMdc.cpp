// The metadata controller's configuration of a file system (see MevMdc.h):
// made when the file system is exported, destroyed with its clean-up, and
// shown by the dump command.
#include "mevrola/MevMdc.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "classes/basic/MutexNames.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"
#include "tasking/DebugOutput.h"

// Holds a file system's configuration behind the untyped pointer mevMdcConfigP, which
// startMevrolaMdc fills and the last-use hook frees. The functions that create, query or dump it
// take mevrolaDataMutex around their use of the pointer.
mevMdcConfig::mevMdcConfig(const char* fsName) : mutex(mtxMevrolaMDCConfigMutex)
{
  // A null name becomes an empty one, and a name longer than 255 characters is cut.
  std::snprintf(name, sizeof name, "%s", fsName != nullptr ? fsName : "");
}

mevMdcConfig::~mevMdcConfig() = default;

void mevMdcConfig::mevDumpMevrola() const
{
  dprintf("Mevrola MDC instance list for '%s' (nitem %d)\n", name, nClientInstances);
  dprintf("Mevrola metanode instance list for '%s' (nitem %d)\n", name, nMetanodeInstances);
}

int mevMdcConfig::cleanupInstances()
{
  // Instances come only from clients, and none can connect here.
  return 0;
}

Errno StripeGroup::startMevrolaMdc()
{
  // The test for an existing configuration and its creation share one hold of the mutex, so two
  // concurrent starts cannot both create one; the second gets E_MDC_EXISTS.
  mevrolaDataMutex.acquire();
  Errno e = E_OK;
  if (mevMdcConfigP != nullptr)
    e = E_MDC_EXISTS;
  else if ((mevMdcConfigP = new (std::nothrow) mevMdcConfig(nameP)) == nullptr)
    e = E_NOMEM;
  mevrolaDataMutex.release();
  return e;
}

void mevMdcConfigDestroy(void* configP)
{
  // A null pointer is allowed, so a file system that was never exported needs no special case.
  delete static_cast<mevMdcConfig*>(configP);
}

int sgIsMevrolaActive(StripeGroup* sgP)
{
  sgP->mevrolaDataMutex.acquire();
  auto* c = static_cast<mevMdcConfig*>(sgP->mevMdcConfigP);
  int active = c != nullptr && c->active ? 1 : 0;
  sgP->mevrolaDataMutex.release();
  return active;
}

void mevDumpFileSystem(StripeGroup* sgP)
{
  if (!sgP->isOpen) {
    dprintf("Stripe group '%s' is closed\n", sgP->nameP);
    return;
  }
  // Held through the whole dump, since the instance lists are read from the configuration itself.
  sgP->mevrolaDataMutex.acquire();
  auto* c = static_cast<mevMdcConfig*>(sgP->mevMdcConfigP);
  if (sgP->mevrolaIsExported() && c != nullptr)
    c->mevDumpMevrola();
  else
    dprintf("Mevrola is not exported on '%s'\n", sgP->nameP);
  sgP->mevrolaDataMutex.release();
}

void mevRegisterSGHooks()
{
  sgOnLastUse(sgLastUseMdcConfigDestroy, [](StripeGroup* sg, int) -> Errno {
    mevMdcConfigDestroy(sg->mevMdcConfigP);
    return E_OK;
  });
}
