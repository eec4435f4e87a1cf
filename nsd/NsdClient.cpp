// The network-shared-disk client (declared in disk/DiskNsd.h): a disk's
// client object holds its configuration entry and its active server; a
// transfer goes to the local device when this node sees it, else to the
// active server over service 16, and to the other server when that one has
// failed.  Also what the events exporter, the status command and the
// manager's node recovery ask of the layer.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "cfgmgr/SGMgrCalls.h"
#include "disk/DiskNsd.h"
#include "nsd/NsdConfig.h"
#include "nsd/NsdGroup.h"
#include "nsd/NsdInfo.h"
#include "nsd/NsdServer.h"
#include "classes/vrcomm/Vrc.h"
#include "tasking/DebugOutput.h"

class NsdClientDisk {
 public:
  NsdDiskConfig* cfgP = nullptr;
  int activeServer = 0;      // index into the configuration's servers
  int localFd = -1;
};

namespace {

// How long a client waits for a failed server's node to be recovered or
// replaced before the transfer fails, in rounds of waitMs.
constexpr int serverRounds = 3;
constexpr int waitMs = 2000;

bool sendFailed(const VrcReply& r)
{
  return r.status == VrcReply::send_failed || r.status == VrcReply::node_failed ||
         r.status == VrcReply::recv_failed;
}

Errno replyErrno(const VrcReply& r)
{
  if (r.status == VrcReply::success)
    return E_OK;
  return r.err != E_OK ? r.err : E_IO;
}

// Sends one request to the active server, moving to the other server when
// the active one cannot be reached; the reply, or E_IO when no server
// answers.
template <typename SendFn>
Errno toServer(NsdClientDisk* c, SendFn send)
{
  for (int round = 0; round < serverRounds; round++) {
    // Each round takes the servers as they stand; a re-read may change them.
    NsdDiskConfig cfg = nsdConfigCopy(c->cfgP);
    if (cfg.nServers == 0)
      return E_NODEV;
    int first = c->activeServer % cfg.nServers;
    for (int k = 0; k < cfg.nServers; k++) {
      nsdWaitForResume();
      int idx = (first + k) % cfg.nServers;
      int32_t node = cfg.serverAddr[idx];
      if (node == NSD_NO_SERVER || !nsdNodeMayUseDisks(node))
        continue;
      VrcReply reply;
      send(node, &reply);
      if (!sendFailed(reply)) {
        c->activeServer = idx;
        return replyErrno(reply);
      }
    }
    // Every server is down or leaving: the membership change may bring one
    // back (its recovery resumes I/O) before the transfer gives up.
    int32_t active = cfg.serverAddr[first];
    if (round + 1 < serverRounds)
      nsdWaitForNodeChange(active, nsdNodeState(active), waitMs);
  }
  return E_IO;
}

}  // namespace

Errno nsdOpen(const char* name, NsdClientDisk** clientPP)
{
  *clientPP = nullptr;
  NsdDiskConfig* cfg = nsdConfigAcquire(name);
  if (cfg == nullptr)
    return E_NODEV;
  NsdClientDisk* c = new (std::nothrow) NsdClientDisk;
  if (c == nullptr) {
    nsdConfigRelease(cfg);
    return E_NOMEM;
  }
  c->cfgP = cfg;
  *clientPP = c;
  return E_OK;
}

void nsdClose(NsdClientDisk* c)
{
  if (c == nullptr)
    return;
  if (c->localFd >= 0)
    close(c->localFd);
  nsdConfigRelease(c->cfgP);
  delete c;
}

namespace {

bool localServer(const NsdDiskConfig& cfg)
{
  return cfg.serverAddr[0] == NSD_NO_SERVER || cfg.localDev[0] != '\0';
}

}  // namespace

bool nsdLocalServer(NsdClientDisk* c) { return localServer(nsdConfigCopy(c->cfgP)); }

void nsdGetLocalDevName(NsdClientDisk* c, char* buf, int len)
{
  if (len <= 0)
    return;
  buf[0] = '\0';
  char path[4096];
  NsdDiskConfig cfg = nsdConfigCopy(c->cfgP);
  if (cfg.localDev[0] != '\0' && nsdResolveDevice(cfg.localDev, path))
    std::snprintf(buf, size_t(len), "%s", path);
}

Errno nsdGetNsdInfo(NsdClientDisk* c, int* totalSectors, int* maxRequestSectors,
                    unsigned int* hasTrackBoundaries, int* startPhysicalSector, int* sectorSize)
{
  unsigned char out[NSD_INFO_REPLY_LEN];
  NsdId id = c->cfgP->id;
  Errno rc = toServer(c, [&](int32_t node, VrcReply* reply) {
    reply->reply_data = out;
    reply->reply_len = sizeof out;
    vrcSendWithReplyBuf(NSD_SERVICE_WORD, nsdMsgGetInfo, 1, &node, reply, nullptr, 0,
                        int(sizeof id), &id, -1);
  });
  if (rc == E_OK) {
    NsdInfo info = decodeNsdInfo(out);
    *totalSectors = info.totalSectors;
    *maxRequestSectors = info.maxRequestSectors;
    *hasTrackBoundaries = info.hasTrackBoundaries;
    *startPhysicalSector = info.startPhysicalSector;
    *sectorSize = info.sectorSize;
  }
  return rc;
}

Errno nsdDoIO(NsdClientDisk* c, DiskOperation op, int sector, int nBytes, Buffer*, char* dataP,
              cxiXmem_t*, int ioBufOffset)
{
  if (nBytes <= 0 || dataP == nullptr)
    return E_INVAL;
  char* p = dataP + ioBufOffset;
  char path[4096];
  if (c->localFd < 0) {
    NsdDiskConfig cfg = nsdConfigCopy(c->cfgP);
    if (cfg.localDev[0] != '\0' && nsdResolveDevice(cfg.localDev, path))
      c->localFd = open(path, O_RDWR | O_DSYNC | O_CLOEXEC);
  }
  if (c->localFd >= 0)
    return nsdLocalTransfer(c->localFd, op == diskWrite, off_t(sector) * 512, p, size_t(nBytes));
  unsigned char req[NSD_IO_REQ_LEN];
  encodeNsdIoReq(NsdIoReq{c->cfgP->id, sector, uint32_t(nBytes)}, req);
  return toServer(c, [&](int32_t node, VrcReply* reply) {
    if (op == diskWrite) {
      vrcSendWithSrcAddr(NSD_SERVICE_WORD, nsdMsgWrite, 1, &node, reply, p, uint32_t(nBytes),
                         NSD_IO_REQ_LEN, req, -1);
    } else {
      reply->reply_data = p;
      reply->reply_len = uint32_t(nBytes);
      vrcSendWithReplyBuf(NSD_SERVICE_WORD, nsdMsgRead, 1, &node, reply, nullptr, 0,
                          NSD_IO_REQ_LEN, req, -1);
    }
  });
}

int nsdServerCount(NsdClientDisk* c) { return nsdConfigCopy(c->cfgP).nServers; }
int nsdLocalDevType(NsdClientDisk* c) { return nsdConfigCopy(c->cfgP).localDevType; }

void nsdDump(NsdClientDisk* c)
{
  NsdDiskConfig cfg = nsdConfigCopy(c->cfgP);
  char id[NSD_ID_TEXT_LEN];
  nsdIdToText(cfg.id, id);
  dprintf("  NSD %s id %s local device %s servers", cfg.name, id,
          cfg.localDev[0] ? cfg.localDev : "(none)");
  for (int i = 0; i < cfg.nServers; i++)
    dprintf(" %d", cfg.serverNodeNo[i]);
  dprintf("\n");
  char active[16] = "(none)";
  if (cfg.nServers > 0 && !localServer(cfg))
    std::snprintf(active, sizeof active, "%d", cfg.serverNodeNo[c->activeServer % cfg.nServers]);
  dprintf("  Active NSD server: %s\n", active);
}

namespace {

void collectServers(NsdDiskConfig* c, void* arg)
{
  auto* s = static_cast<std::set<int32_t>*>(arg);
  for (int i = 0; i < c->nServers; i++)
    if (c->serverAddr[i] != NSD_NO_SERVER)
      s->insert(c->serverAddr[i]);
}

}  // namespace

// Every server node of a configured disk drops the failed nodes' requests;
// a server that failed itself has none left.
Errno nsdPurgeFailedNodes(const int32_t* nodes, int n)
{
  if (n <= 0)
    return E_OK;
  std::set<int32_t> servers;
  nsdConfigForEach(collectServers, &servers);
  std::vector<unsigned char> body(size_t(n) * 4);
  for (int i = 0; i < n; i++) {
    putBE32(&body[size_t(i) * 4], uint32_t(nodes[i]));
    servers.erase(nodes[i]);
  }
  nsdServerPurgeLocal(nodes, n);
  servers.erase(myNodeAddr);
  std::vector<int32_t> dests(servers.begin(), servers.end());
  if (dests.empty())
    return E_OK;
  std::vector<VrcReply> replies(dests.size());
  vrcSendVa(NSD_SERVICE_WORD, nsdMsgPurge, int(dests.size()), dests.data(), replies.data(),
            int(body.size()), body.data(), -1);
  Errno rc = E_OK;
  for (VrcReply& r : replies)
    if (!sendFailed(r) && r.status != VrcReply::success)
      rc = replyErrno(r);
  vrcFreeReplyData(int(replies.size()), replies.data());
  return rc;
}

void eeNsdDiskInfoDump(char* buf, const char* name, int size)
{
  int ioCount = 0, sizeMB = 0;
  const char* state = nsdServedDiskState(name, &ioCount, &sizeMB);
  char addr[2][20] = {"0.0.0.0", "0.0.0.0"};
  const char* st[2] = {"inactive", "inactive"};
  if (NsdDiskConfig* entry = nsdConfigAcquire(name)) {
    NsdDiskConfig cfg = nsdConfigCopy(entry);
    nsdConfigRelease(entry);
    for (int i = 0; i < cfg.nServers; i++) {
      std::snprintf(addr[i], sizeof addr[i], "%d", cfg.serverNodeNo[i]);
      st[i] = nsdServerStateName(cfg.serverAddr[i]);
    }
  }
  std::snprintf(buf, size_t(size),
                "_nsddisk_ _name_ %s _dstatus_ %s _iocnt_ %d _size_ %d _addrpri_ %s _statpri_ %s "
                "_addrbak_ %s _statbak_ %s\n",
                name, state, ioCount, sizeMB, addr[0], st[0], addr[1], st[1]);
}

Errno nsdPoolBlocksizeChange(int blockSize) { return nsdServerBlocksizeChange(blockSize); }
