// The manager's write of the descriptor to its replicas and its broadcast,
// with the event line of a changed replication state (alone in its file:
// the snapshot tests give their own).
#include <cstdio>
#include <cstring>

#include "cfgmgr/ExporterEvents.h"
#include "cfgmgr/SGMgrData.h"
#include "cfgmgr/SGMgrCalls.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"
#include "stripe/StripeGroupTable.h"

namespace {

const char* stateWord(int v) { return v == 0 ? "none" : v == 1 ? "some" : v == 2 ? "all" : "??"; }

// The replication state last reported to the events exporter, per file
// system (by table slot).
struct ReportedState {
  StripeGroup* sg;
  int32_t v[6];
};
ReportedState reported[MaxStripeGroups];

void reportStateChange(StripeGroup* sg)
{
  const StripeGroupDesc& d = sg->sgDesc;
  int32_t now[6] = {d.userFilesUnbalanced,    d.metaFilesUnbalanced, d.userFilesIllReplicated,
                    d.metaFilesIllReplicated, d.userFilesExposed,    d.metaFilesExposed};
  ReportedState* slot = nullptr;
  for (auto& r : reported)
    if (r.sg == sg || (slot == nullptr && r.sg == nullptr))
      slot = &r;
  if (slot == nullptr)
    return;
  bool fresh = slot->sg != sg;
  bool changed = fresh ? now[0] | now[1] | now[2] | now[3] | now[4] | now[5]
                       : std::memcmp(slot->v, now, sizeof now) != 0;
  if (changed && eventsExporterRunning()) {
    char line[512];
    snprintf(line, sizeof line,
             "_event_ fsstatechange _fs_ %s _unbalanced_ _user_ %s _meta_ %s _illreplicated_ "
             "_user_ %s _meta_ %s _exposed_ _user_ %s _meta_ %s\n",
             sg->nameP, stateWord(now[0]), stateWord(now[1]), stateWord(now[2]), stateWord(now[3]),
             stateWord(now[4]), stateWord(now[5]));
    appendExporterEvent(line);
  }
  slot->sg = sg;
  std::memcpy(slot->v, now, sizeof now);
}

}  // namespace

Errno sgWriteSGDescAndBcast(StripeGroup* sg, int commitFlags)
{
  // Opening a file system completes an interrupted rename before any
  // manager is known: that node writes its copy without a broadcast.
  if (!SGMgrData::of(sg)->iAmMgr())
    return sg->sgDesc.writeSGDesc(sg, 0);
  sg->sgDesc.configVersion++;
  Errno e = sg->sgDesc.writeSGDesc(sg, 0);
  if (e == E_OK)
    e = sgBcastDescUpdate(sg, commitFlags);
  if (e != E_OK) {
    sg->SGPanic(__FILE__, __LINE__, e, 0, 0);
    return E_PANIC;
  }
  reportStateChange(sg);
  return E_OK;
}
