// Subscriptions to groups the daemon watches but does not join: the
// adapter group "allAdapterMembership", which tells whether this node's
// adapter is part of the network (waited for at start-up; its loss ends
// the daemon or, in two-node operation, starts the adapter-down protocol),
// and on the parallel system the Mirl layer's group "ha.mirl", whose
// active state readiness waits for.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/Console.h"
#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/IpArray.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"
#include "quintal/GsNames.h"
#include "quintal/Quintal.h"
#include "quintal/TwoNode.h"
#include "quintal/QuintalCalls.h"

// Becomes 1 when a notification lists this node at its own address, which ends the loop in
// waitForAdapterGroup. Dropping the subscription clears it, as do the group-loss paths that let
// the daemon go on.
int AdapSubc;
const char* AdapterGroupName;
char* Myadapter_type;
// Starts as active. MirlSubCb looks at state values only while this is 0, so the wait has an
// effect only after something has cleared it.
int mirlactive = 1;
CfgCond MirlActiveCond("MirlActiveCondVar");
// -1 means that no adapter subscription is live.
zu_pt_token_t AdapSubToken = -1;
int adapterSubscriptionsLive;
int adapterSubscriptionsMade;

// The adapter code reaches the library through these pointers, so another implementation can be
// put in their place; the Mirl code below calls the library directly.
int (*adapterSubscribeFn)(zu_pt_token_t*, const zu_pt_subscribe_request_t*) = zu_pt_subscribe;
int (*adapterUnsubscribeFn)(zu_pt_token_t) = zu_pt_unsubscribe;
int (*adapterInfoFn)(const zu_pt_adapter_info_request_t*, zu_pt_adapter_info_answer_t*) =
    zu_pt_get_adapter_info_by_addr;

static zu_pt_token_t MirlSubToken = -1;
// Guards AdapSubToken and the counts of adapter subscriptions.
static CfgMutex adapterSubMutex("adapter subscription");

// In this mode the loss of the adapter group is not acted on at once: the callbacks clear AdapSubc
// and leave the decision to Tromirl events.
static bool twoNodeTromirl() { return useSingleNodeQuorum && wait4Tromirl && clusterType == 1; }

// Returns 0 only when an interface holding addr (network byte order) is found and is up. A failed
// socket or query, or an address that no interface has, counts as down.
int MyNetworkIsReallyDown(uint32_t addr)
{
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    qtrace("MyNetworkIsReallyDown: socket errno %d\n", errno);
    return 1;
  }
  int len = 4096;
  char* buf = nullptr;
  struct ifconf ifc{};
  // SIOCGIFCONF cuts the list short without an error when the buffer is too small, so success
  // alone does not prove it complete. The list is accepted only with more than 270 bytes to spare:
  // 3800 of 4096 bytes leaves 296 and passes, 3840 leaves 256 and is asked for again with 5120.
  for (;;) {
    buf = (char*)realloc(buf, len);
    ifc.ifc_len = len;
    ifc.ifc_buf = buf;
    if (buf == nullptr || ioctl(s, SIOCGIFCONF, &ifc) < 0) {
      qtrace("MyNetworkIsReallyDown: SIOCGIFCONF errno %d\n", errno);
      free(buf);
      close(s);
      return 1;
    }
    if (len - ifc.ifc_len > 270)
      break;
    len += 1024;
  }
  int down = 1;
  for (int off = 0; off + (int)sizeof(struct ifreq) <= ifc.ifc_len; off += sizeof(struct ifreq)) {
    struct ifreq* r = (struct ifreq*)(buf + off);
    if (r->ifr_addr.sa_family != AF_INET ||
        ((struct sockaddr_in*)&r->ifr_addr)->sin_addr.s_addr != addr)
      continue;
    // The flags share a union with the address in struct ifreq, so the query uses a fresh record
    // holding just the name and leaves the list entry intact.
    struct ifreq f{};
    memcpy(f.ifr_name, r->ifr_name, IFNAMSIZ);
    if (ioctl(s, SIOCGIFFLAGS, &f) == 0 && (f.ifr_flags & IFF_UP))
      down = 0;
    // The first entry with this address decides; if its flags cannot be read, the result stays
    // "down".
    break;
  }
  free(buf);
  close(s);
  return down;
}

static uint32_t myAddr()
{
  uint32_t a;
  memcpy(&a, llc_my_addr.b, 4);
  return a;
}

// When the adapter lookup fails, no token is recorded and waitForAdapterGroup tries again on a
// later pass. A refused subscription is not retried but ends in LOGSHUTDOWN.
void subscribeAdapterGroup()
{
  zu_pt_adapter_info_request_t in{myAddr()};
  zu_pt_adapter_info_answer_t out{};
  if (adapterInfoFn(&in, &out) != ZU_PT_OK) {
    qtrace("subscribeAdapterGroup: no adapter information for 0x%08X\n", ntohl(in.gs_address));
    return;
  }
  qtrace("subscribeAdapterGroup: IP 0x%08X interface (%s) net name (%s) net type (%s)\n",
         ntohl(in.gs_address), out.gs_interface_name ? out.gs_interface_name : "unknown",
         out.gs_network_name ? out.gs_network_name : "unknown",
         out.gs_network_type ? out.gs_network_type : "unknown");
  AdapterGroupName = ZU_PT_ADAPTER_GROUP;
  zu_pt_subscribe_request_t req{20, AdapterGroupName, AdapterSubCb};
  zu_pt_token_t token = -1;
  // The token is recorded before the first notification can be handled.
  adapterSubMutex.acquire();
  // UnsubscribeAdpG takes the same mutex, so a callback arriving during this call waits there
  // until the token is stored. Without that its token would not match and the subscription would
  // stay live.
  int rc = adapterSubscribeFn(&token, &req);
  if (rc == ZU_PT_OK) {
    AdapSubToken = token;
    adapterSubscriptionsLive++;
    adapterSubscriptionsMade++;
  }
  adapterSubMutex.release();
  if (rc != ZU_PT_OK) {
    char text[200];
    snprintf(text, sizeof text, CatGets(30, 9, "Failed to subscribe to %s group; rc = %s\n"),
             AdapterGroupName, GSRcName(rc));
    consprintf(stdout, "%s", text);
    LOGSPECIFIC(0, QUINTAL_ERROR_ID, 0, " Reason code %d Failure Reason %s", rc, text);
    LOGSHUTDOWN(0, rc);
  }
}

// Called both by the waiting loop and by AdapterSubCb. The token comparison under the mutex
// settles which of them drops the subscription; AdapSubc is cleared in either case.
void UnsubscribeAdpG(zu_pt_token_t token)
{
  adapterSubMutex.acquire();
  // A subscription already dropped (by the renewal or by its own callback)
  // is not dropped twice.
  if (token == AdapSubToken) {
    int rc = adapterUnsubscribeFn(token);
    ASSERT(rc == ZU_PT_OK);
    AdapSubToken = -1;
    adapterSubscriptionsLive--;
  }
  AdapSubc = 0;
  adapterSubMutex.release();
}

// Milliseconds the start-up waits for the adapter group before it gives up
// (300 s; 5 s times the limit with single-node quorum).  Tests shorten it.
int adapterGroupWaitMs = -1;
// Seconds between two tests of the local adapter.
int adapterTestIntervalMs = 5000;

// Tests limit + 1 times with limit pauses between them: at the default interval a limit of 2 tests
// at about 0, 5 and 10 seconds.
static bool waitForLocalAdapter(int limit)
{
  for (int i = 0; i <= limit; i++) {
    if (!MyNetworkIsReallyDown(myAddr()))
      return true;
    if (i == 0)
      consprintf(stdout, CatGets(30, 53, "Adapter %s is down.  Wait for %d sec.\n"),
                 Myadapter_type ? Myadapter_type : "", 5 * limit);
    if (i < limit)
      quintalSleepMs(adapterTestIntervalMs);
  }
  return false;
}

// Subscribes until this node's entry appears.  One subscription is live at
// a time: a subscription whose notification lacked this node is dropped by
// its callback, and one that has not been answered within a second is
// dropped here, before the next is made.
bool waitForAdapterGroup(int limit)
{
  // A negative setting selects the default, for example 10000 ms for a limit of 2 with single-node
  // quorum. A setting of 0 gives up before subscribing unless AdapSubc is already set.
  int waitMs = adapterGroupWaitMs >= 0 ? adapterGroupWaitMs
               : useSingleNodeQuorum ? 5000 * limit : 300000;
  bool told = false;
  int sinceSubscribe = 0;
  // Counts the pauses, not clock time, so time spent in the library calls comes on top of the
  // limit.
  for (int waited = 0; !AdapSubc; waited += 100) {
    if (waited >= waitMs)
      return false;
    // The callback may reset the token at the same time, so it is copied under the mutex. The
    // mutex is released before UnsubscribeAdpG, which acquires it itself.
    adapterSubMutex.acquire();
    zu_pt_token_t live = AdapSubToken;
    adapterSubMutex.release();
    if (live != -1 && sinceSubscribe >= 1000)
      UnsubscribeAdpG(live);
    // An unanswered subscription is replaced after ten pauses of 100 ms. One that its callback
    // dropped shows as -1 and is replaced on the next pass, without waiting out the second.
    if (live == -1 || sinceSubscribe >= 1000) {
      subscribeAdapterGroup();
      sinceSubscribe = 0;
      if (!told)
        consprintf(stdout, CatGets(30, 54, "Waiting for %s adapter group subscription\n"),
                   ZU_PT_ADAPTER_GROUP);
      told = true;
    }
    quintalSleepMs(100);
    sinceSubscribe += 100;
  }
  return true;
}

// The same limit governs both stages: 2 gives about 10 seconds each, 60 about 300. The group is
// not subscribed to until the local adapter is up. If either stage fails, only a two-node cluster
// with single-node quorum goes on; otherwise, also when no cluster configuration is loaded, the
// daemon shuts down.
void VerifyAndResubscribeAdpG()
{
  int limit = useSingleNodeQuorum == 1 ? 2 : 60;
  if (waitForLocalAdapter(limit) && waitForAdapterGroup(limit)) {
    consprintf(stdout, CatGets(30, 51, "Successfully subscribed to %s group\n"), ZU_PT_ADAPTER_GROUP);
    return;
  }
  consprintf(stdout, CatGets(30, 52, "Check your network %s\n"), Myadapter_type ? Myadapter_type : "");
  if (theClusterCfg && theClusterCfg->nodeCount == 2 && useSingleNodeQuorum) {
    consprintf(stdout, CatGets(30, 59, "Attention: two-node nodeset, proceeding without %s\nadapter group subscription.\n"),
               ZU_PT_ADAPTER_GROUP);
    return;
  }
  LOGSHUTDOWN(0, REASON_ADAPTER);
}

// The two lists run in parallel: address i belongs to provider i, hence the check for equal
// counts. Node number and address must match in the same entry, so an entry for another address of
// this node does not count.
static bool ownEntryIn(const zu_pt_membership_t* m, const zu_pt_adapter_list_t* ips)
{
  if (m == nullptr)
    return false;
  ASSERT(ips && (ips->gs_count == m->gs_count));   // iplist->gs_count == memberlist->gs_count
  uint32_t me = myAddr();
  for (unsigned i = 0; i < m->gs_count; i++)
    if (m->gs_providers[i].gs_node_number == MyGSNumber && ips->gs_adapters[i].gs_address == me)
      return true;
  return false;
}

static void adapterLost()
{
  char text[200];
  if (!useSingleNodeQuorum) {
    snprintf(text, sizeof text, CatGets(30, 20, "My adapter %s has failed. Shutting down the daemon\n"),
             Myadapter_type ? Myadapter_type : "");
    quintalFatal(REASON_ADAPTER, "Reason Code %d, Failure Reason = %s", text);
  }
  if (twoNodeTromirl()) {
    consprintf(stdout, CatGets(30, 65, "The adapter %s group DELTA_LEAVE.  Wait for Tromirl events.\n"),
               ZU_PT_ADAPTER_GROUP);
    AdapSubc = 0;
    return;
  }
  // The proposal is made only when getKarvState reports up as 2; for other values the loss has no
  // further effect here.
  gs_state s;
  int up = 0;
  getKarvState(&s, &up);
  if (up == 2) {
    consprintf(stdout, "%s", CatGets(30, 62, "Local adapter failed.  Adapter down proposal initiated.\n"));
    adapter_down_proposal();
  }
}

// The order of the tests matters: two-node Tromirl operation takes both kinds of dissolution, then
// single-node quorum takes the single kind. What remains ends the daemon, even with single-node
// quorum on.
static void adapterGroupDissolved(int type)
{
  if (twoNodeTromirl()) {
    consprintf(stdout, CatGets(30, 64, "The adapter %s group dissolved.  Wait for Tromirl events.\n"),
               ZU_PT_ADAPTER_GROUP);
    AdapSubc = 0;
    return;
  }
  if ((type & ZU_PT_SUB_DISSOLVED_SINGLE) && useSingleNodeQuorum) {
    consprintf(stdout, CatGets(30, 67, "The adapter %s group dissolved.  Running single node quorum.\n"),
               ZU_PT_ADAPTER_GROUP);
    // adapterLost clears this flag only in the two-node Tromirl case, which was ruled out above,
    // so it is cleared here.
    AdapSubc = 0;
    adapterLost();
    return;
  }
  char text[200], line[300];
  snprintf(text, sizeof text, CatGets(30, 23, "The adapter %s group dissolved.  Shutting down the daemon."),
           ZU_PT_ADAPTER_GROUP);
  snprintf(line, sizeof line, "%s subscription type = %d rc = %d\n", text, type, 0);
  quintalFatal(0, " Reason code %d Failure Reason %s", line);
}

// The type is a set of bits. Dissolution is tested first and so takes precedence over membership
// bits in the same notification.
void AdapterSubCb(const zu_pt_subscription_notification_t* n)
{
  callbackEnter();
  int type = n->gs_subscription_type;
  if (type & (ZU_PT_SUB_DISSOLVED_SINGLE | ZU_PT_SUB_DISSOLVED)) {
    adapterGroupDissolved(type);
  } else if (type & (ZU_PT_SUB_MEMBERSHIP | ZU_PT_SUB_DELTA_JOIN)) {
    bool found = (type & ZU_PT_SUB_MEMBERSHIP)
                     ? ownEntryIn(n->gs_current_membership, n->gs_current_adapters)
                     : ownEntryIn(n->gs_changing_membership, n->gs_changing_adapters);
    if (found)
      AdapSubc = 1;
    else
      UnsubscribeAdpG(n->gs_subscriber_token);
  } else if ((type & ~ZU_PT_SUB_STATE_VALUE) == ZU_PT_SUB_DELTA_LEAVE) {
    // The state-value bit was masked off before the comparison, so a leave is recognised with or
    // without it. Leaves of other nodes are ignored.
    if (ownEntryIn(n->gs_changing_membership, n->gs_changing_adapters))
      adapterLost();
  }
  callbackExit();
}

void subscribeMirlGroup()
{
  zu_pt_subscribe_request_t req{twoNodeTromirl() ? 15 : 1, "ha.mirl", MirlSubCb};
  int rc = zu_pt_subscribe(&MirlSubToken, &req);
  if (rc != ZU_PT_OK) {
    char text[256];
    snprintf(text, sizeof text, CatGets(30, 9, "Failed to subscribe to %s group; rc = %s\n"),
             "ha.mirl", GSRcName(rc));
    quintalFatal(rc, "Reason Code %d, Failure Reason = %s", text);
  }
}

// Outside two-node Tromirl operation the subscription is dropped once the Mirl layer is active. In
// that mode it is kept, because a later leave of this node must end the daemon.
void MirlSubCb(const zu_pt_subscription_notification_t* n)
{
  callbackEnter();
  if (n->gs_notification_type != ZU_PT_SUBSCRIPTION_NOTIFICATION)
    ASSERT(twoNodeTromirl() && "Invalid subscription notification type");
  int type = n->gs_subscription_type;
  if ((type & ZU_PT_SUB_STATE_VALUE) && !mirlactive) {
    const zu_pt_state_value_t* v = n->gs_state_value;
    // The flag changes and the broadcast is sent under Mutex, so a thread that tests mirlactive
    // under it before waiting cannot miss the wake-up.
    Mutex.acquire();
    // The lowest bit of the first four bytes, read big-endian, decides: 00 00 00 01 is active, 00
    // 00 00 02 is not. A missing or shorter value leaves the flag unchanged.
    if (v && v->gs_length >= 4 && v->gs_value)
      mirlactive = (getBE32((const unsigned char*)v->gs_value) & 1) != 0;
    if (mirlactive)
      MirlActiveCond.broadcast();
    Mutex.release();
    if (mirlactive && twoNodeTromirl())
      consprintf(stdout, CatGets(30, 51, "Successfully subscribed to %s group\n"), "ha.mirl");
    else if (mirlactive) {
      int rc = zu_pt_unsubscribe(n->gs_subscriber_token);
      ASSERT(rc == ZU_PT_OK);
    }
  }
  // Tested separately from the state value, since one notification can carry both bits.
  if ((type & ZU_PT_SUB_DELTA_LEAVE) && twoNodeTromirl() && gsInMembership(n->gs_changing_membership, MyGSNumber)) {
    char text[200];
    snprintf(text, sizeof text, "%s", CatGets(30, 63, "Local Tromirl has failed. Shutting down the daemon.\n"));
    quintalFatal(REASON_TROMIRL, "Reason Code %d, Failure Reason = %s", text);
  }
  callbackExit();
}
