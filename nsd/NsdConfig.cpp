// The table of configured network shared disks: read from the
// administration script (no shell, fixed argument words), each disk's local
// device found by its id, entries dropped by a re-read kept while clients
// use them, and the configuration part of the "nsd" dump.
#include "nsd/NsdConfig.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "classes/basic/Console.h"
#include "classes/basic/MutexNames.h"
#include "nsd/NsdGroup.h"
#include "nsd/NsdServer.h"
#include "quintal/QuintalCalls.h"
#include "tasking/DebugOutput.h"
#include "tasking/ThMutex.h"
#include "tasking/linux/Pipe.h"

// Keeps the table of configured disks in memory and hands its entries to clients. A re-read runs
// the script, parses its lines and finds devices and server addresses without the lock, then
// merges the result under configMutex and lets the serving side refresh once the lock is free. An
// entry with the same name and id is overwritten in place, so clients' pointers stay good; one
// that vanished is deleted, or parked in dropped until its last release. Users pair
// nsdConfigAcquire with nsdConfigRelease and read changing fields through nsdConfigCopy.
const char* nsdConfigScript = "/usr/ovk/karv/bin/qxcommon";

namespace {

int32_t clusterNodeAddr(int nodeNo)
{
  int32_t addr = -1;
  // With no cluster configuration yet the answer is -1, the value of NSD_NO_SERVER, so clients
  // skip that server.
  if (theClusterCfg == nullptr || clusterCfg().nodeAddr(nodeNo, &addr, 0) != E_OK)
    return -1;
  return addr;
}

StaticThMutex configMutex;
bool configMutexReady;
std::vector<NsdDiskConfig*> table;      // configured disks
std::vector<NsdDiskConfig*> dropped;    // stale, still open

void lockConfig()
{
  if (!configMutexReady) {
    configMutex.init(mtxNSDConfigMutex);
    configMutexReady = true;
  }
  configMutex.acquire();
}
void unlockConfig() { configMutex.release(); }

// The caller holds configMutex. The pointer outlives the lock for certain only if openCount was
// raised before unlocking.
NsdDiskConfig* findLocked(const char* name)
{
  for (NsdDiskConfig* c : table)
    if (std::strcmp(c->name, name) == 0)
      return c;
  return nullptr;
}

bool nameAcceptable(const char* s)
{
  size_t n = std::strlen(s);
  if (n == 0 || n >= size_t(NSD_NAME_LEN))
    return false;
  // The slash is not in the set, so a name like "../x" is refused. The cast matters because
  // isalnum is undefined for negative char values.
  for (size_t i = 0; i < n; i++)
    if (!std::isalnum((unsigned char)s[i]) && s[i] != '_' && s[i] != '-' && s[i] != '.')
      return false;
  return true;
}

// "-" or a node number.
bool parseServer(const char* s, int* nodeNo)
{
  if (std::strcmp(s, "-") == 0) {
    *nodeNo = -1;
    return true;
  }
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  // Trailing text such as "1x" is refused, and so is "-1", which leaves "-" as the one way to
  // write no server. An overflowing number comes back from strtol as LONG_MAX and fails the upper
  // bound.
  if (end == s || *end != '\0' || v < 0 || v > 65535)
    return false;
  *nodeNo = int(v);
  return true;
}

// The local device carrying the entry's id, when this node sees one.
void findLocalDevice(NsdDiskConfig* c)
{
  char dev[NSD_DEVNAME_LEN] = "";
  long size = 0;
  int reason = 0;
  // Cleared first, so a failed search leaves localDev empty, which servedHere takes as a device
  // not seen here.
  c->localDev[0] = '\0';
  c->sizeKB = 0;
  if (findDiskForPvid(dev, &c->id, &size, UDT_UNKNOWN, &reason) == E_OK) {
    std::memcpy(c->localDev, dev, sizeof c->localDev);
    c->sizeKB = size;
  }
}

void resolveServers(NsdDiskConfig* c)
{
  for (int i = 0; i < NSD_MAX_SERVERS; i++)
    c->serverAddr[i] = i < c->nServers ? nsdNodeAddrOf(c->serverNodeNo[i]) : NSD_NO_SERVER;
}

// The script's lines, parsed; a bad line is reported and skipped.
Errno readScript(std::vector<NsdDiskConfig>* out)
{
  const char* const argv[] = {nsdConfigScript, "getNsdData", nullptr};
  FILE* f = nullptr;
  int pid = pipeRunArgv(argv, &f, 2);
  if (pid < 0)
    return E_NOENT;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    line[std::strcspn(line, "\n")] = '\0';
    if (line[0] == '\0' || line[0] == '#')
      continue;
    NsdDiskConfig c;
    if (nsdParseConfigLine(line, &c))
      out->push_back(c);
    else
      consprintf(stderr, "Ignoring bad NSD configuration line: %.80s\n", line);
  }
  // This result decides whether the lines count: on anything but E_OK reReadConfig discards them
  // and the present table stays.
  return pipeRunClose(pid, f);
}

}  // namespace

int32_t (*nsdNodeAddrOf)(int nodeNo) = clusterNodeAddr;

bool nsdParseConfigLine(const char* line, NsdDiskConfig* out)
{
  // The name buffer takes one character more than a valid name has, so a 64-character name is
  // refused by its length instead of being cut to a valid one. Missing server words keep their
  // "-", and extra catches a fifth word, which makes n 5.
  char name[NSD_NAME_LEN + 1], idText[40], s1[16] = "-", s2[16] = "-", extra[2];
  int n = std::sscanf(line, "%64s %39s %15s %15s %1s", name, idText, s1, s2, extra);
  if (n < 2 || n > 4 || !nameAcceptable(name) || !nsdIdFromText(idText, &out->id) ||
      out->id.isZero())
    return false;
  int nodes[NSD_MAX_SERVERS];
  if (!parseServer(s1, &nodes[0]) || !parseServer(s2, &nodes[1]))
    return false;
  if (nodes[0] < 0 && nodes[1] >= 0)
    return false;   // a backup without a primary
  std::memcpy(out->name, name, std::strlen(name) + 1);
  out->nServers = 0;
  // Packs the servers to the front: "3 -" gives nServers 1 with node 3 in slot 0, and "- -" gives
  // 0.
  for (int i = 0; i < NSD_MAX_SERVERS; i++)
    if (nodes[i] >= 0)
      out->serverNodeNo[out->nServers++] = nodes[i];
  return true;
}

bool NsdDiskConfig::servedHere() const
{
  if (localDev[0] == '\0')
    return false;
  for (int i = 0; i < nServers; i++)
    if (serverAddr[i] == myNodeAddr)
      return true;
  return false;
}

Errno NsdDiskConfig::reReadConfig()
{
  std::vector<NsdDiskConfig> fresh;
  Errno rc = readScript(&fresh);
  if (rc != E_OK)
    return rc;
  // One rewrite of the hint file for all the devices found.
  beginOpen();
  for (NsdDiskConfig& c : fresh) {
    findLocalDevice(&c);
    resolveServers(&c);
  }
  endOpen();
  lockConfig();
  std::vector<NsdDiskConfig*> next;
  for (NsdDiskConfig& c : fresh) {
    NsdDiskConfig* old = findLocked(c.name);
    // A reused name with another id is a different disk: it gets a new entry and the old one is
    // dropped below. For the same disk the use count is carried over, since the parsed copy holds
    // 0 and the clients' releases would then miss the count of 0 that frees a stale entry.
    if (old != nullptr && old->id == c.id) {
      // Same disk: its servers and device may have changed.
      c.openCount = old->openCount;
      *old = c;
      next.push_back(old);
      continue;
    }
    NsdDiskConfig* e = new (std::nothrow) NsdDiskConfig(c);
    if (e == nullptr) {
      unlockConfig();
      return E_NOMEM;
    }
    next.push_back(e);
  }
  // Entries are compared by address, as a kept one is the same object in both lists.
  for (NsdDiskConfig* c : table) {
    bool kept = false;
    for (NsdDiskConfig* k : next)
      kept |= k == c;
    if (kept)
      continue;
    if (c->openCount > 0) {
      c->stale = true;
      dropped.push_back(c);
    } else {
      delete c;
    }
  }
  // After the swap next holds the old pointers; its destructor frees the array but not the
  // entries, which were dealt with above.
  table.swap(next);
  unlockConfig();
  // The new table is already in force here, so an error from the refresh does not undo the
  // re-read.
  return nsdServerRefresh();
}

void NsdDiskConfig::cfgAllDump()
{
  dprintf("\nNSD configuration:\n\n");
  lockConfig();
  for (NsdDiskConfig* c : table) {
    char id[NSD_ID_TEXT_LEN];
    nsdIdToText(c->id, id);
    dprintf("  %-16s %s local device %s servers", c->name, id,
            c->localDev[0] ? c->localDev : "(none)");
    if (c->nServers == 0)
      dprintf(" (none)");
    for (int i = 0; i < c->nServers; i++)
      dprintf(" %d (%s)", c->serverNodeNo[i], nsdServerStateName(c->serverAddr[i]));
    dprintf("\n");
  }
  unlockConfig();
}

// The use is not counted, so a later re-read may free the entry; a caller that keeps the pointer
// needs nsdConfigAcquire.
NsdDiskConfig* nsdLookup(const char* name)
{
  lockConfig();
  NsdDiskConfig* c = findLocked(name);
  unlockConfig();
  return c;
}

NsdDiskConfig* nsdConfigAcquire(const char* name)
{
  lockConfig();
  NsdDiskConfig* c = findLocked(name);
  // Counted under the same lock as the search, so no re-read can delete the entry in between.
  if (c != nullptr)
    c->openCount++;
  unlockConfig();
  return c;
}

NsdDiskConfig nsdConfigCopy(const NsdDiskConfig* c)
{
  lockConfig();
  NsdDiskConfig copy = *c;
  unlockConfig();
  return copy;
}

void nsdConfigRelease(NsdDiskConfig* c)
{
  lockConfig();
  // A count of 0 alone frees nothing: an entry still in the table stays for the next client. Only
  // a stale one, which just dropped still lists, is deleted here.
  if (--c->openCount == 0 && c->stale) {
    for (size_t i = 0; i < dropped.size(); i++)
      if (dropped[i] == c) {
        dropped.erase(dropped.begin() + long(i));
        break;
      }
    delete c;
  }
  unlockConfig();
}

// The entry is sure to last only for the call, so fn should keep values from it, as collectServers
// does with the addresses, and not the pointer.
void nsdConfigForEach(void (*fn)(NsdDiskConfig*, void*), void* arg)
{
  lockConfig();
  for (NsdDiskConfig* c : table)
    fn(c, arg);
  unlockConfig();
}

void nsdConfigTerm()
{
  lockConfig();
  for (NsdDiskConfig* c : table)
    if (c->openCount == 0)
      delete c;
  table.clear();
  unlockConfig();
}
