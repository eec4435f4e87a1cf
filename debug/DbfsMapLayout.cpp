// The debugger's change of the layout of the two allocation maps between
// scattered and clustered.  Only the descriptor changes; the file system is
// marked as needing repair until the checker has rebuilt the map.
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/SGMgrData.h"
#include "debug/Dbfs.h"
#include "fs/alloc/InodeAllocMap.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroup.h"

namespace dbfs {

namespace {

// Checks that a layout change is needed, allowed by the format version and made while no node has
// the file system mounted, then sets the layout words in the descriptor and broadcasts it.
// patchMapLayout drives this: fsInUse looks at the local mount and the manager's list, and
// setImapLayout works out the inode-map words, taking the segment sizes of the clustered form from
// computeClusterLayout. The block map needs only its type word. openCloseLock is held from the use
// check to the write, with sgMutex taken inside it.
constexpr int MinFmtVersion = 700;
constexpr uint32_t NeedsRepair = 0x1;

// Needs a >= 0 and b > 0: ceilDiv(2450, 128) is 2577 / 128 = 20.
long long ceilDiv(long long a, long long b) { return (a + b - 1) / b; }

}  // namespace

// Works out how many map bits a segment and a subsegment get in the clustered form. With R = 4, P
// = 2, T = 10000, I = 128 and 4096 bits per block, b starts at 2500 and rounds to 2560; one such
// subsegment fits a segment, and its 2560 bits exceed the 1250 needed. *outP is written only on
// success.
bool computeClusterLayout(int regions, int segsPerRegion, int totalInodes, int nBitsPerBlock,
                          int perInodeBlock, IMapClusterLayout* outP)
{
  const int R = regions, P = segsPerRegion, T = totalInodes, I = perInodeBlock;
  if (R < 1 || P < 1 || I < 1 || T < 0 || nBitsPerBlock < 32 || I > nBitsPerBlock)
    return false;
  int b = (T + R / 2) / R;
  b = b < 32 ? 32 : b > nBitsPerBlock ? nBitsPerBlock : b;
  // Subsegments line up with inode blocks: above I, b goes to the nearest multiple of I; otherwise
  // it moves to a divisor of I, so 300 with I = 512 falls to 256.
  if (b > I) {
    b = (I / 2 + b) / I * I;
    if (b > nBitsPerBlock)
      b -= I;
  } else {
    while (I % b != 0)
      b += b < 129 ? 1 : -1;
    if (b < 32)
      b = 32;
  }
  int sub = b;
  long long perSeg = (long long)(nBitsPerBlock / b) * b;
  long long needed = ceilDiv(T, (long long)R * P);
  // Rounding b can leave the segments too small to hold T. With R = 2, P = 1, T = 4900 and I =
  // 128, b drops from 2450 to 2432, so needed (2450) is rounded up to 2560 instead.
  if (perSeg < needed) {
    if (P < 2) {
      long long x = ceilDiv(needed, I) * I;
      sub = (int)(x > nBitsPerBlock ? needed : x);
    } else {
      long long y = (long long)(nBitsPerBlock / I) * I;
      sub = (int)(y < needed ? nBitsPerBlock : y);
    }
    perSeg = (long long)(nBitsPerBlock / sub) * sub;
  }
  long long surplus = perSeg * R * P - T;
  if (b > nBitsPerBlock || needed > nBitsPerBlock || perSeg < needed || perSeg > nBitsPerBlock ||
      sub > nBitsPerBlock || surplus < 0)
    return false;
  outP->nBitsPerSegment = (int32_t)perSeg;
  outP->nBitsPerSubsegment = sub;
  return true;
}

bool fsInUse(StripeGroup* sg)
{
  if (sg->isMounted())
    return true;
  SGMgrData* m = SGMgrData::of(sg);
  m->mountListMutex.acquire();
  bool mounted = m->mounts.getNByFlag(MountFlagMounted) > 0;
  m->mountListMutex.release();
  return mounted;
}

namespace {

// The new inode-map words in the descriptor (its mutex held); false when
// the layout cannot be computed from it.
bool setImapLayout(StripeGroupDesc& d, bool cluster)
{
  int R = d.imapLayout.nRegions, P = d.nSegmentsPerIRegion, T = d.nInodes;
  int nBitsPerBlock =
      SGInodeMap::calcInodesPerSegment(d.subblockSize * d.subblocksPerIAllocMapBlock);
  IMapClusterLayout l{nBitsPerBlock, 0};
  if (cluster) {
    int perInodeBlock = d.inodeSize > 0 ? d.subblockSize * d.subblocksPerFullBlock / d.inodeSize : 0;
    if (!computeClusterLayout(R, P, T, nBitsPerBlock, perInodeBlock, &l))
      return false;
  } else if ((long long)nBitsPerBlock * R * P < T) {
    return false;
  }
  // All checks are above this point, so a false return leaves the descriptor as it was.
  d.imapLayout.imType = cluster ? imCluster : imScatter;
  d.imapLayout.nBitsPerSegment = l.nBitsPerSegment;
  d.imapLayout.nBitsPerSubsegment = l.nBitsPerSubsegment;
  d.imapBits = l.nBitsPerSegment * R;
  d.imapSubsegBits = l.nBitsPerSubsegment * R;
  d.surplusInodes = l.nBitsPerSegment * R * P - T;
  d.calcActiveInodesPerISegment();
  return true;
}

}  // namespace

void patchMapLayout(int conn, StripeGroup* sg, bool inodeMap, bool cluster)
{
  StripeGroupDesc& d = sg->sgDesc;
  int want = cluster ? 1 : 0;
  int have = inodeMap ? d.imapLayout.imType : d.blockMapType;
  const char* what = inodeMap ? "inode" : "allocation";
  if (have == want) {
    out(conn, inodeMap ? "No imap format change necessary\n"
                       : "No allocation map format change necessary\n");
    return;
  }
  if (d.curFmtVersion < MinFmtVersion) {
    out(conn, "File system format version %d does not support alternate %s map format.\n",
        d.curFmtVersion, what);
    out(conn, "Run qxchfs -V to enable new format first.\n");
    return;
  }
  sg->openCloseLock().acquireExclusive();
  // Every node that has it mounted reads the maps by the old layout, and
  // would get the new descriptor by broadcast: the manager's list counts
  // them all, this node's mount included.
  if (fsInUse(sg)) {
    sg->openCloseLock().releaseExclusive();
    out(conn, inodeMap ? "Can't change imap format: file system in use\n"
                       : "Can't change allocation map format: file system in use\n");
    return;
  }
  sg->sgMutex.acquire();
  bool ok = true;
  if (inodeMap)
    ok = setImapLayout(d, cluster);
  else
    d.blockMapType = want;
  Errno rc = E_OK;
  if (ok) {
    // Set before the one descriptor write, so the repair mark and the new layout go out together.
    d.sgState |= NeedsRepair;
    rc = sgWriteSGDescAndBcast(sg, 0);
  }
  sg->sgMutex.release();
  sg->openCloseLock().releaseExclusive();
  if (!ok) {
    out(conn, "The inode map layout cannot be computed from the descriptor; nothing changed.\n");
    return;
  }
  if (rc != E_OK) {
    printErrnoMsg(conn, rc, sg);
    return;
  }
  out(conn, inodeMap ? "The inode map format was changed.\n"
                     : "The allocation map format was changed.\n");
  out(conn, "You must now run qxfsck and allow it to correct the %s.\n",
      inodeMap ? "inode allocation map" : "block allocation map");
}

}  // namespace dbfs
