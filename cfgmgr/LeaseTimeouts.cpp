// The group leader's watch over the non-quorum members' lease renewals in
// core-quorum mode: a member whose renewal is late is pinged every round,
// and declared failed when its pings go unanswered too often or when it
// answers them for too long without renewing.
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/DiskLease.h"
#include "cfgmgr/Pinger.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"

namespace {
// Group membership of a node (gpnStatus) and its pending change (gpnTrans).
constexpr int32_t gpsJoining = 1, gpsJoined = 2;
constexpr int32_t gptNone = 0;

// The failed nodes of one pass; only the lease thread makes the check.
int32_t failedNodes[MAX_NODES];

bool renewalLate(const NodeInfo* ni, HiResTime now)
{
  if (ni->leaseTime == realNever || now < ni->leaseTime)
    return false;
  return (now - ni->leaseTime).seconds > (unsigned)leaseRenewalTimeout;
}
}  // namespace

int ClusterConfiguration::checkForLeaseRenewalTimeouts()
{
  ASSERT(leaseOps.iAmGroupLeader() && "IamGroupLeader");
  int period = pingPeriod < 1 ? 1 : pingPeriod;
  int sentLimit = isMgr() && takeoverPending == 0 ? maxPingsSent : 600 / period;
  int missedLimit = 2 * maxPingsMissed;
  int nFailed = 0, pinged = 0;
  gpdMutex.acquire();
  nodeMutex.acquire();
  HiResTime now = leaseOps.now();
  for (int i = 0; i < nodeCount; i++) {
    NodeInfo* ni = nodeTable[i];
    if (!ni || (ni->gpnStatus != gpsJoining && ni->gpnStatus != gpsJoined) ||
        ni->gpnTrans != gptNone || ni->quorumNode != 0 || !renewalLate(ni, now))
      continue;
    int32_t node = ni->nodeAddr;
    if (ni->pingsSent > 0)
      ni->pingsMissed = pingerP && pingerP->receive(node) ? 0 : ni->pingsMissed + 1;
    else
      ni->pingsMissed = 0;
    if (ni->pingsSent < sentLimit && ni->pingsMissed < missedLimit) {
      if (pingerP)
        pingerP->send(node);   // an unsent ping counts as unanswered
      ni->pingsSent++;
      pinged = 1;
    } else {
      if (pingerP)
        pingerP->cancel(node);
      ni->pingsSent = 0;
      ni->pingsMissed = 0;
      failedNodes[nFailed++] = node;
    }
  }
  nodeMutex.release();
  gpdMutex.release();
  if (nFailed > 0)
    leaseOps.nodeFailed(nFailed, failedNodes);
  return pinged;
}
