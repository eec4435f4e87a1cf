// The traversal's dealings with the command: choosing the worker nodes that
// a command names, and printing the workers' reports of unreadable blocks
// (or of blocks found at searched addresses) on the command's connection.
#include <cstring>
#include <set>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/InodeTraverseFormat.h"
#include "cfgmgr/SGMgrData.h"
#include "classes/basic/ByteOrder.h"
#include "diskaddr/DiskAddr.h"
#include "stripe/StripeGroup.h"

namespace {

// Turns a command's choice of nodes into a list of node numbers, and prints the reports that
// workers send back. PIT_getNodes takes the list from the cluster configuration, from the mounting
// nodes or from names; names are split by splitWords and resolved by addNodes, whether they come
// from an argument or from prompted lines. printIOErrors walks a report within its length and
// writes a line per disk address, under the same mutex as the progress lines of DoneRange.
constexpr int MAX_NODE_NAMES = 1024;
constexpr int LINE_BYTES = 1024;

// The words of text split at any of seps, empty words dropped.
int splitWords(char* text, const char* seps, char** words, int max)
{
  // The words point into text, where strtok_r puts a NUL after each, so text must be writable and
  // outlive them. "a,,b" split at a comma gives a and b.
  int n = 0;
  for (char* save = nullptr, *w = strtok_r(text, seps, &save); w != nullptr && n < max;
       w = strtok_r(nullptr, seps, &save))
    words[n++] = w;
  return n;
}

// Adds the nodes named by words, skipping this node and repeats.
Errno addNodes(int clientFd, char** words, int n, int32_t* nodes, int* nNodesP,
               std::set<int32_t>* seen)
{
  ClusterConfiguration* cc = ClusterConfiguration::get();
  for (int i = 0; i < n; i++) {
    int32_t node = -1;
    Errno e = cc != nullptr ? cc->parseNodeAddr(words[i], &node, clientFd) : E_INVAL;
    // The first name that fails ends the call; nodes added before it stay in the list and the
    // count.
    if (e != E_OK)
      return e;
    // The manager runs its own worker, so its node must not be started a second time.
    if (node == myNodeAddr || !seen->insert(node).second)
      continue;
    // The caller's array needs room for MAX_NODE_NAMES entries; one more distinct node gives
    // E_2BIG.
    if (*nNodesP >= MAX_NODE_NAMES)
      return E_2BIG;
    nodes[(*nNodesP)++] = node;
  }
  return E_OK;
}

Errno PIT_getNodesStdin(int clientFd, int32_t* nodes, int* nNodesP)
{
  // Shared by all lines, so a node typed on two of them is added once.
  std::set<int32_t> seen;
  *nNodesP = 0;
  for (;;) {
    char line[LINE_BYTES] = {};
    Errno e = cgets(line, LINE_BYTES, clientFd, 0, 0, "host: ");
    // A failed read ends the input like an empty line does, and the nodes gathered so far are
    // kept.
    if (e != E_OK || line[0] == '\0')
      return E_OK;
    char* words[MAX_NODE_NAMES];
    int n = splitWords(line, " \t\n", words, MAX_NODE_NAMES);
    if ((e = addNodes(clientFd, words, n, nodes, nNodesP, &seen)) != E_OK)
      return e;
  }
}

}  // namespace

Errno ParseNodeList(int clientFd, const char* nodeList, int32_t* nodes, int* nNodesP)
{
  *nNodesP = 0;
  if (nodeList == nullptr)
    return E_INVAL;
  // Splitting writes into its text, so it works on a copy, which lives until addNodes has
  // returned.
  std::string copy(nodeList);
  char* words[MAX_NODE_NAMES];
  int n = splitWords(copy.data(), ",", words, MAX_NODE_NAMES);
  std::set<int32_t> seen;
  return addNodes(clientFd, words, n, nodes, nNodesP, &seen);
}

Errno PIT_getNodes(StripeGroup* sg, int whichNodes, int* nNodesP, int32_t* nodes,
                   const char* nodeList, int clientFd)
{
  *nNodesP = 0;
  if (whichNodes == PITAllNodes) {
    ClusterConfiguration* cc = ClusterConfiguration::get();
    // With no configuration the list stays empty and the call still succeeds; the manager's own
    // worker then does all the work.
    if (cc != nullptr)
      cc->getBcastDests(nodes, nNodesP);
    return E_OK;
  }
  if (whichNodes == PITMountNodes) {
    SGMgrData::of(sg)->getMountDests(nodes, nNodesP);
    // Closes the gap in place: kept never passes i, so no entry is overwritten before it is read.
    int kept = 0;
    for (int i = 0; i < *nNodesP; i++)
      if (nodes[i] != myNodeAddr)
        nodes[kept++] = nodes[i];
    *nNodesP = kept;
    return E_OK;
  }
  // Only the exact text "-" asks the user; a null list goes on to ParseNodeList, which returns
  // E_INVAL.
  if (nodeList != nullptr && std::strcmp(nodeList, "-") == 0)
    return PIT_getNodesStdin(clientFd, nodes, nNodesP);
  return ParseNodeList(clientFd, nodeList, nodes, nNodesP);
}

void InodeScanStat::printIOErrors(const uint8_t* p, uint32_t len, uint32_t nLists, bool big)
{
  if (clientFd < 0)
    return;
  int64_t blockSize = sgP->sgDesc.fullBlockSize;
  // Held over the whole report, so progress lines and other reports cannot come between its lines.
  mutex.acquire();
  uint32_t off = 0;
  // The counts come from the sender, so both loops also stop where the next header or record would
  // pass len.
  for (uint32_t l = 0; l < nLists && off + PIT_LIST_HEADER <= len; l++) {
    int64_t inode = (int64_t)getOrdered64(p + off, big);
    int32_t snap = (int32_t)getOrdered32(p + off + 8, big);
    uint32_t nBlocks = getOrdered32(p + off + 12, big);
    int32_t kind = (int32_t)getOrdered32(p + off + 16, big);
    off += PIT_LIST_HEADER;
    for (uint32_t b = 0; b < nBlocks && off + PIT_BLOCK_RECORD <= len; b++, off += PIT_BLOCK_RECORD) {
      const uint8_t* rec = p + off;
      int64_t block = (int64_t)getOrdered64(rec, big);
      // The replica count is capped, which bounds the reads within the record whatever byte 9
      // holds.
      int nAddrs = rec[9] <= MAX_DISKADDR_REPLICAS ? rec[9] : MAX_DISKADDR_REPLICAS;
      for (int a = 0; a < nAddrs; a++) {
        DiskAddr96 wide;
        std::memcpy(&wide, rec + 12 + 12 * a, DISKADDR96_SIZE);
        // The low 12 bits are the disk number, which starts at 1, while diskItem counts from 0.
        int disk = (int)(wide.getDiskNumWord() & 0xFFF);
        // Widened before the shift, or the high part would be lost: high 1 and low 5 give
        // 4294967301.
        long sector = (long)((uint64_t)wide.getSectorHigh() << 32 | wide.getSectorLow());
        if (!addressSearch) {
          const SGDiskData* d = sgP->diskItem(disk - 1);
          // The last offset is inclusive: block 3 with blocks of 262144 bytes runs from 786432 to
          // 1048575.
          eprintf(clientFd, 1, 239,
                  "  Unable to read offsets %lld to %lld for inode %d snap %d, from disk %s, "
                  "sector %ld\n",
                  (long long)(block * blockSize), (long long)((block + 1) * blockSize - 1),
                  (int)inode, snap, d != nullptr && d->devNameHintP ? d->devNameHintP : "?",
                  sector);
        } else if (inode == 4) {
          cprintf(clientFd, 1, 253, "Address %ld is contained in the ACL Data file (inode %d, snapId %d)\n",
                  sector, 4, snap);
        } else if (kind == PIT_KIND_LOG_FILE) {
          cprintf(clientFd, 1, 254, "Address %ld is contained in the Log File (inode %lld, snapId %d)\n",
                  sector, (long long)inode, snap);
        } else {
          cprintf(clientFd, 1, 252, "%lld %ld %d\n", (long long)inode, sector, snap);
        }
      }
    }
  }
  mutex.release();
}
