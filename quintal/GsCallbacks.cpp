// What every group of the daemon shares over the group-services library
// (the daemon's own and the disk servers'): the join record, a callback's
// entry and exit, the callbacks that only trace, and the reading of a
// membership as node addresses.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "logger/Assert.h"
#include "quintal/GsNames.h"
#include "quintal/Quintal.h"
#include "quintal/QuintalCalls.h"
#include "tasking/Cleanup.h"
#include "tasking/Thread.h"

// Puts a common frame around the daemon's dealings with group services and turns provider lists
// into node addresses or text. Callbacks run between callbackEnter and callbackExit, which hold
// SIGUSR1 off and mark the thread as running, so a callback that returns to the library has to
// call both. ParseGSMembership and FormatMemberList translate group-services numbers through
// addrOfGS, which finds nothing until the cluster configuration is loaded.
void gsSetSigusr1(int how)
{
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGUSR1);
  pthread_sigmask(how, &s, nullptr);
}

// The finished request points into gr, at its attributes and at its own copy of the group name, so
// gr must stay in place for as long as the request is used.
void fillJoinRecord(KarvGroupRec* gr, const char* groupName, const char* localName, int phases,
                    zu_pt_n_phase_callback_t* np, zu_pt_approved_callback_t* ap,
                    zu_pt_rejected_callback_t* rp, zu_pt_announcement_callback_t* an,
                    zu_pt_merge_callback_t* mg)
{
  // Asserted because a cut group name would name a different group; the local name below is simply
  // cut to fit.
  ASSERT(strlen(groupName) <= MAX_GROUP_NAME);
  zu_pt_group_attributes_t& a = gr->attributes;
  a = zu_pt_group_attributes_t{0, 1, 0, 3, phases, 0, 3, 0, 0, nullptr, 0};
  zu_pt_join_request_t& r = gr->request;
  r = zu_pt_join_request_t{};
  r.gs_group_attributes = &a;
  r.gs_provider_instance_number = 1;
  snprintf(r.gs_provider_local_name, sizeof r.gs_provider_local_name, "%s", localName);
  r.gs_n_phase_protocol_callback = np;
  r.gs_protocol_approved_callback = ap;
  r.gs_protocol_rejected_callback = rp;
  r.gs_announcement_callback = an;
  r.gs_merge_callback = mg;
  snprintf(r.gs_group_name, sizeof r.gs_group_name, "%s", groupName);
  a.gs_group_name = r.gs_group_name;
}

void callbackEnter()
{
  gsSetSigusr1(SIG_BLOCK);
  Thread::setStatus(statRunning);
  // The thread ends here: it is parked for good, as the daemon is on its
  // way out (unwinding it through the library's frames is not safe).
  while (DaemonShuttingDown)
    pause();
}

void callbackExit()
{
  // The reverse order of callbackEnter: the status is idle again before the signal can arrive.
  Thread::setStatus(statIdle);
  gsSetSigusr1(SIG_UNBLOCK);
}

void DummyNPhaseCb(const zu_pt_n_phase_notification_t* n)
{
  callbackEnter();
  qtrace("DummyNPhaseCb: protocol %s\n", GSProtocolName(n->gs_protocol_type));
  callbackExit();
}

void DummyRejectCb(const zu_pt_rejected_notification_t* n)
{
  callbackEnter();
  qtrace("DummyRejectCb: protocol %s summary %s\n", GSProtocolName(n->gs_protocol_type),
         GSSummaryName(n->gs_summary_code));
  callbackExit();
}

void DummyAnnounceCb(const zu_pt_announcement_notification_t* n)
{
  callbackEnter();
  qtrace("DummyAnnounceCb: summary %s\n", GSSummaryName(n->gs_summary_code));
  callbackExit();
}

void DummyMergeCb(const zu_pt_merge_notification_t* n)
{
  callbackEnter();
  qtrace("DummyMergeCb: summary %s\n", GSSummaryName(n->gs_summary_code));
  callbackExit();
}

static int32_t addrOfGS(int gs, int* nodeNo)
{
  // nodeNo is written only on success, so a value preset by the caller, like the -1 in
  // FormatMemberList, survives a failed lookup.
  int32_t addr = -1;
  int nn = -1;
  if (theClusterCfg == nullptr || clusterCfg().nodeByGSNumber(gs, &addr, &nn) != E_OK)
    return -1;
  if (nodeNo)
    *nodeNo = nn;
  return addr;
}

bool gsInMembership(const zu_pt_membership_t* m, int gs)
{
  for (unsigned i = 0; m && i < m->gs_count; i++)
    if (m->gs_providers[i].gs_node_number == gs)
      return true;
  return false;
}

void ParseGSMembership(const void* currentP, const void* changingP, NodeArray* rest,
                       NodeArray* changed)
{
  auto* cur = (const zu_pt_membership_t*)currentP;
  auto* chg = (const zu_pt_membership_t*)changingP;
  // The split needs both a changing list and a place to put it. With current 1, 2, 3 and changing
  // 3, changed gets the node of 3 and rest those of 1 and 2; without changed, rest gets all three.
  // Numbers with no known address are dropped.
  bool split = chg && changed;
  for (unsigned i = 0; split && i < chg->gs_count; i++) {
    int32_t a = addrOfGS(chg->gs_providers[i].gs_node_number, nullptr);
    if (a >= 0)
      changed->add(a, 0, 1);
  }
  for (unsigned i = 0; cur && i < cur->gs_count; i++) {
    int gs = cur->gs_providers[i].gs_node_number;
    int32_t a = addrOfGS(gs, nullptr);
    if (a >= 0 && !(split && gsInMembership(chg, gs)))
      rest->add(a, 0, 1);
  }
}

char* FormatMemberList(const zu_pt_membership_t* m)
{
  if (m == nullptr || m->gs_count == 0)
    return nullptr;
  size_t size = 2048, used = 0;
  char* buf = (char*)malloc(size);
  ASSERT(buf != nullptr);
  buf[0] = '\0';
  for (unsigned i = 0; i < m->gs_count; i++) {
    char one[300];
    int gs = m->gs_providers[i].gs_node_number, nn = -1;
    int32_t a = addrOfGS(gs, &nn);
    const char* name = a >= 0 ? theClusterCfg->getNodeName(a) : nullptr;
    // A number without a known node appears as GSN and a node without a name as NN, so no member
    // vanishes from the text.
    if (a < 0)
      snprintf(one, sizeof one, "GSN=%d", gs);
    else if (name == nullptr || name[0] == '\0')
      snprintf(one, sizeof one, "NN=%d", nn);
    else
      snprintf(one, sizeof one, "%.250s", name);
    // The 2 covers the blank and the terminator. With 2040 used and a name of 10, need is 2052 and
    // the buffer grows to 4096.
    size_t need = used + strlen(one) + 2;
    while (need > size) {
      size += 2048;
      buf = (char*)realloc(buf, size);
      ASSERT(buf != nullptr);
    }
    used += (size_t)sprintf(buf + used, "%s%s", i ? " " : "", one);
  }
  return buf;
}
