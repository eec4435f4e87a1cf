// The file-system manager of the log tests: the disks' fitness for a log
// replica, spare log files handed out in order, and the replica changes
// and disk failures it is told of, all kept in the test's file system.
#include <gtest/gtest.h>

#include <algorithm>

#include "log/LogFileTestSupport.h"

using namespace logtest;

// Answers the log's calls to the file-system manager from plain lists in fsP->mgr, so a test can
// set what the manager says and afterwards look up what it was told. A disk reported as failed
// joins the unavailable list and is unfit from then on. Spares are handed out in the order
// addSpare made them, and their sizes are looked up in the same item list that addLogItems fills
// for a log's replicas.
LogDiskFitness sgLogDiskFitness(StripeGroup*, int disk, int* failureGroupP)
{
  // A disk without an entry forms a failure group of its own, so disk 3 is in group 3.
  auto g = fsP->mgr.failureGroup.find(disk);
  *failureGroupP = g == fsP->mgr.failureGroup.end() ? disk : g->second;
  if (sgLogDiskUnavailable(nullptr, disk))
    return logDiskUnfit;
  auto f = fsP->mgr.fitness.find(disk);
  return f == fsP->mgr.fitness.end() ? logDiskFit : f->second;
}

bool sgLogDiskUnavailable(StripeGroup*, int disk)
{
  const std::vector<int>& u = fsP->mgr.unavailable;
  return std::find(u.begin(), u.end(), disk) != u.end();
}

int sgLogDefaultReplicas(StripeGroup*) { return fsP->mgr.defaultReplicas; }
bool sgLogMgrIsRemote(StripeGroup*) { return false; }

int sgLogItemSectors(StripeGroup*, const DiskAddr48& da)
{
  for (const auto& item : fsP->mgr.items)
    if (item.first == da)
      return item.second;
  // An address that was never added to the items has no known size.
  return -1;
}

Errno sgLogDiskFailed(StripeGroup*, int disk, Errno)
{
  fsP->mgr.failedDisks.push_back(disk);
  fsP->mgr.unavailable.push_back(disk);
  return E_OK;
}

Errno sgLogGetSpare(StripeGroup*, unsigned, unsigned, unsigned, const DiskAddr48&, DiskAddr48* spareP)
{
  TestFS::Mgr& m = fsP->mgr;
  // Counts each request, including those made when no spare is left. Such a request still returns
  // E_OK, with a default DiskAddr48 as the answer.
  m.spareAsks++;
  *spareP = m.nextSpare < m.spares.size() ? m.spares[m.nextSpare++] : DiskAddr48();
  return E_OK;
}

Errno sgLogReleaseSpare(StripeGroup*, const DiskAddr48& spare)
{
  fsP->mgr.released.push_back(spare);
  return E_OK;
}

Errno sgLogChangeGroup(StripeGroup*, const DiskAddr48& oldLog, const DiskAddr48& newLog)
{
  fsP->mgr.changes.emplace_back(oldLog, newLog);
  return E_OK;
}

namespace logtest {

DiskAddr48 addSpare(int nBlocks, int disk)
{
  DiskAddr48 first = makeLog(nBlocks, {disk}).extract(0);
  LogReplicaLayout layout;
  // The layout is computed from the same nBlocks the log was made with, so the recorded size
  // agrees with the file.
  EXPECT_EQ(layout.init(BLOCK, S, INODE, nBlocks), E_OK);
  fsP->mgr.items.emplace_back(first, layout.nDataSectors());
  fsP->mgr.spares.push_back(first);
  return first;
}

void addLogItems(LogFile* lf)
{
  for (int r = 0; r < lf->nReplicas; r++)
    fsP->mgr.items.emplace_back(lf->inodeAddr.extract(r), lf->dataSectors[r]);
}

}  // namespace logtest
