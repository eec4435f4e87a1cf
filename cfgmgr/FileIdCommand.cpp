// The file-identification command (44) on the file system's manager: the
// program's descriptor file of "DiskName:PhysAddr1-PhysAddr2" lines becomes
// a search packet, and the parallel search over every node prints the files
// that own those sectors.  No command program sends it; a test client does.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cfgmgr/CmdHandlers.h"
#include "cfgmgr/CmdLineMsg.h"
#include "cfgmgr/CmdOutput.h"
#include "cfgmgr/InodeTraverse.h"
#include "cfgmgr/InodeTraverseFormat.h"
#include "cfgmgr/OptionValidate.h"
#include "cfgmgr/RunRequester.h"
#include "cfgmgr/SGMgrData.h"
#include "fs/meta/FileIdSearch.h"
#include "stripe/StripeGroup.h"

namespace {

constexpr int MsgSet = 8;
constexpr int MaxNodes = 1024;

void usageFileIDCmd(int sock, char* prog)
{
  eprintf(sock, MsgSet, 155,
          "Usage: %s Device {-d \"Nodename:DiskName:PhysAddr1-PhysAddr2\"|-F DescFile}\n"
          "       [-o outFile] [-f num]\n",
          usageProgramName(prog));
}

char* skipBlanks(char* p)
{
  while (*p == ' ' || *p == '\t')
    p++;
  return p;
}

// A sector of the disk: a decimal number from 0 to the disk's last sector.
// The search compares 32-bit sectors, which every disk's size fits.
bool parseSector(int sock, const char* text, const char* what, int32_t nSectors, int64_t* outP)
{
  // The end pointer separates "no digits at all" from a real zero, and blanks after the number are
  // accepted. errno is cleared first because strtoll sets it on overflow but does not reset it on
  // success.
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *skipBlanks(end) != '\0' || errno != 0) {
    printCLEM(sock, CLEM_BAD_VALUE, text, what);
    return false;
  }
  // The upper bound is exclusive: a disk of 1000 sectors takes 0 to 999, and the message names
  // 999.
  if (v < 0 || v >= nSectors) {
    printCLEM(sock, CLEM_VALUE_RANGE64, text, what, 0LL, (long long)nSectors - 1);
    return false;
  }
  *outP = v;
  return true;
}

// One descriptor line into the packet's next entry; 22 after its message.
Errno parseLine(int sock, StripeGroup* sg, char* line, PIT_workerPacket* packet)
{
  // The line is cut up in place: NULs written over the colon and the dash turn name, first and
  // last into strings inside it. " d1: 100-200" gives "d1", "100" and "200". Blanks before the
  // colon stay part of the name.
  char* name = skipBlanks(line);
  char* colon = std::strchr(name, ':');
  if (colon == nullptr || colon == name) {
    printCLEM(sock, CLEM_BAD_VALUE, "", "DiskName");
    return E_INVAL;
  }
  *colon = '\0';
  char* first = skipBlanks(colon + 1);
  // The search starts after the colon, so a dash inside the disk name does not split the range. A
  // dash in first position, as in "d1:-5-9", counts as a missing PhysAddr1.
  char* dash = std::strchr(first, '-');
  if (*first == '\0' || dash == first) {
    printCLEM(sock, CLEM_BAD_VALUE, "", "PhysAddr1");
    return E_INVAL;
  }
  if (dash == nullptr) {
    printCLEM(sock, CLEM_BAD_VALUE, first, "PhysAddr2");
    return E_INVAL;
  }
  *dash = '\0';
  char* last = skipBlanks(dash + 1);
  if (*last == '\0') {
    printCLEM(sock, CLEM_BAD_VALUE, first, "PhysAddr2");
    return E_INVAL;
  }
  // Entries not in use or without a name cannot match; the first match ends the loop.
  int disk = -1;
  for (int d = 0; d < sg->getNDisks() && disk < 0; d++) {
    const SGDiskData* dd = sg->diskItem(d);
    if (dd != nullptr && dd->status != DiskNotInUse && dd->devNameHintP != nullptr &&
        std::strcmp(dd->devNameHintP, name) == 0)
      disk = d;
  }
  if (disk < 0) {
    printCLEM(sock, CLEM_BAD_DISK, name);
    return E_INVAL;
  }
  int32_t nSectors = sg->diskItem(disk)->nSectors;
  // The entry is filled in place but counts only once nDiskAddr is raised at the end, so a refused
  // line adds nothing to the packet.
  auto& a = packet->diskAddr[packet->nDiskAddr];
  if (!parseSector(sock, first, "PhysAddr1", nSectors, &a.physAddr1) ||
      !parseSector(sock, last, "PhysAddr2", nSectors, &a.physAddr2))
    return E_INVAL;
  // Equal addresses pass and describe a single sector.
  if (a.physAddr1 > a.physAddr2) {
    printCLEM(sock, CLEM_VALUE_RANGE64, last, "PhysAddr2", (long long)a.physAddr1,
              (long long)nSectors - 1);
    return E_INVAL;
  }
  // The packet numbers disks from 1, the stripe group from 0: disk item 0 is stored as 1.
  a.disk = disk + 1;
  packet->nDiskAddr++;
  return E_OK;
}

// The descriptor text, its lines joined with ';'.
Errno parseDescriptor(int sock, StripeGroup* sg, const char* text, PIT_workerPacket* packet)
{
  // strtok_r and parseLine both write into the text, so they work on a copy and the caller's
  // string stays whole.
  char* copy = strdup(text);
  if (copy == nullptr)
    return E_NOMEM;
  Errno e = E_OK;
  char* save = nullptr;
  for (char* line = strtok_r(copy, ";", &save); line != nullptr && e == E_OK;
       line = strtok_r(nullptr, ";", &save)) {
    // Comment and blank lines are passed over before the limit is tested, so they use up none of
    // the allowed addresses.
    if (*skipBlanks(line) == '#' || *skipBlanks(line) == '\0')
      continue;
    if (packet->nDiskAddr >= MAX_FIDU_DISK_ADDRESSES) {
      eprintf(sock, MsgSet, 156, "qxfileid can only handle a maximum of %d disk addresses.\n",
              MAX_FIDU_DISK_ADDRESSES);
      e = E_INVAL;
    } else {
      e = parseLine(sock, sg, line, packet);
    }
  }
  std::free(copy);
  return e;
}

// Options are read in pairs from argv[2] on. The word after -F is not used here; the text itself
// comes from getDiskDesc. The caller frees *textP whatever the result.
Errno fetchDescriptor(int sock, int argc, char** argv, int pid, char** textP)
{
  unsigned seenF = 0;
  for (int a = 2; a < argc; a += 2) {
    if (std::strcmp(argv[a], "-F") != 0) {
      printCLEM(sock, CLEM_BAD_PARAMETER, argv[a]);
      usageFileIDCmd(sock, argv[0]);
      return E_INVAL;
    }
    Errno e = dup_opt_chk(sock, &seenF, argv[a], usageFileIDCmd, argv[0], argc - a);
    if (e != E_OK)
      return e;
    // Releases the text of an earlier round before the pointer is overwritten.
    std::free(*textP);
    *textP = nullptr;
    if ((e = getDiskDesc(sock, pid, textP)) != E_OK) {
      printCLEM(sock, CLEM_BAD_VALUE, "", "-F");
      usageFileIDCmd(sock, argv[0]);
      return e;
    }
  }
  // Reached with a null pointer when there was no -F, and with an empty string when the descriptor
  // had no text.
  if (*textP == nullptr || (*textP)[0] == '\0') {
    printCLEM(sock, CLEM_BAD_VALUE, "", "-F");
    usageFileIDCmd(sock, argv[0]);
    return E_SECTOR_SIZE_MISMATCH;   // 216: no descriptor given
  }
  return E_OK;
}

}  // namespace

Errno runVRFileIDCmd(int sock, StripeGroup* sg, int argc, char** argv, int pid)
{
  if (sg == nullptr) {
    usageFileIDCmd(sock, argv[0]);
    return E_INVAL;
  }
  char* text = nullptr;
  Errno e = fetchDescriptor(sock, argc, argv, pid, &text);
  if (e != E_OK) {
    std::free(text);
    return e;
  }
  // Permission is taken only after the descriptor has been fetched, so the returns above have
  // nothing to give back. Every path below runs on to relPermissionToRun.
  if ((e = sg->getPermissionToRun(sock, RRFileID)) != E_OK) {
    std::free(text);
    return e;
  }
  SGMgrData* mgr = SGMgrData::of(sg);
  // Kept apart from e because endFIDU must follow a successful beginFIDU even when a later step
  // fails, and must not follow a refused one.
  Errno begun = mgr->beginFIDU(sock);
  auto* packet = new (std::nothrow) PIT_workerPacket{};
  e = begun != E_OK ? begun : packet == nullptr ? E_NOMEM : E_OK;
  if (e == E_OK)
    e = parseDescriptor(sock, sg, text, packet);
  if (e == E_OK)
    e = chk_for_client_term(sock);
  int32_t nodes[MaxNodes];
  int nNodes = 0;
  if (e == E_OK)
    e = PIT_getNodes(sg, PITAllNodes, &nNodes, nodes, nullptr, sock);
  if (e == E_OK)
    e = KVLCheckFS(sg, PIT_ADDRESS_SEARCH, sock, nodes, nNodes, packet);
  // Also right after a failed allocation, since deleting a null pointer does nothing.
  delete packet;
  std::free(text);
  if (begun == E_OK)
    mgr->endFIDU();
  else if (begun == E_ALREADY_REGISTERED)
    eprintf(sock, MsgSet, 154, "qxfileid already in progress for \"%s\"\n", sg->nameP);
  sg->relPermissionToRun(sock, RRFileID);
  return e;
}
