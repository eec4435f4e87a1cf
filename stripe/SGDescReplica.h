// The replicated file-system descriptor: the helpers of comparing and
// merging descriptors, the state of one search for the current descriptor
// over the disks' copies, and the weight classes and write flags that the
// readers and writers of copies share.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "disk/DiskIOParms.h"
#include "stripe/StripeGroupDesc.h"

class Disk;
class StripeGroup;

// Shared-segment allocations that live as long as the file system.
constexpr int LongLived = 2;

// Flags of writeSGDesc and writeSome.
constexpr int SGDescWriteOrdinary = 0;   // promote class 1, write up to the quorum
constexpr int SGDescWriteAll = 1;        // every disk in parallel, weights ignored
constexpr int SGDescWriteKeepClasses = 2;
constexpr int SGDescWriteAllReplicas = 4;

// Outcome flags of readSGDesc.
constexpr int SGDescNotAllRead = 0x4;
constexpr int SGDescBelowWriteQuorum = 0x1;
constexpr int SGDescCopiesDiffer = 0x2;

// The catalog pseudo replica.
constexpr const char* CatalogDiskName = "catalog";
constexpr const char* CatalogDriverType = "Pseudo DriverType for Desc in Catalog Dir";

// Reports one differing member (trace class "fs"): widths 1, 2, 4 and 8 as
// numbers, -1 as strings, any other width as raw words.
void TraceSGDescDiff(const char* memberName, int width, const void* a, const void* b);
// strcmp with a null pointer taken as the empty string.
int strcmpn(const char* a, const char* b);
// Makes *target an owned (new[]) copy of value; 12 and no change without memory.
Errno replaceString(char** target, const char* value);
// Copies a disk item's configuration (not its fence state).
Errno copyDiskData(SGDiskData* to, SGDiskData* from);
// The names of a disk's status and availability, and of a snapshot's status
// ("???" when unknown).
const char* diskStatusName(int status);
const char* diskAvailabilityName(int availability);
const char* snapStatusName(int status);
// Trace records of a descriptor's replica set.
void TraceDescReplicaSet(const StripeGroupDesc& desc, void* drr);

// What one search knows of one disk.
struct DescReadResult {
  char* name;
  int32_t fenced;
  int32_t readDone;
  uint32_t configVersion;
  int32_t zero;
  Errno result;
  DescReadResult* next;
  Errno fenceRes;

  Errno read(StripeGroupDesc* desc, char* driverType, int sectorSize, StripeGroup* sg, int cmdFd);
};

class DescReadList {
 public:
  DescReadList(StripeGroup* sg, int cmdFd);
  ~DescReadList();
  DescReadList(const DescReadList&) = delete;
  DescReadList& operator=(const DescReadList&) = delete;

  Errno fenceDone(char* name);
  int isFenced(char* name);
  Errno fenceRes(const char* name, Errno res);
  void UpdatefenceRes(StripeGroup* sg);
  Errno read(StripeGroupDesc* desc, char* name, char* driverType, int sectorSize,
             DescReadResult** out);
  void discardReadResults();
  bool lastWasCached() const { return lastReadWasCached != 0; }

 private:
  DescReadResult* find(const char* name) const;
  DescReadResult* findOrAdd(const char* name);

  StripeGroup* sgP;
  DescReadResult* headP;
  int cmdFd;
  int32_t lastReadWasCached;
};

// What the descriptor layer asks of its neighbours; each entry point says
// what it answers until its subsystem is built.
// The manager node of the file system as its manager record holds it, let
// into the disks when they are fenced.
int sgMgrNodeAddr(StripeGroup* sg);
// Records that fencing was done for a pending manager takeover: the
// manager's hook, which it registers when it starts (none: no manager
// state to record it in).
extern void (*sgFenceDoneHook)(StripeGroup* sg);
// Gives the open inode file (inode 0) of the file system the new address
// of its inode.
void llSetInodeFileAddr(StripeGroup* sg, const RepDiskAddr& addr);
// Gives an open snapshot inode file its new address, or destroys it.
void llSetSnapFileAddr(LLOpenFile* f, const RepDiskAddr& addr);
void llDestroySnapFile(LLOpenFile* f);
// The manager writes the descriptor and sends it to the other nodes.
Errno sgWriteSGDescAndBcast(StripeGroup* sg, int flags);
// Prepares a file system's directory layout.
Errno dirLayoutInit(void* dirLayout, StripeGroupDesc* desc, int subblocksPerDirBlock);
// Whether this daemon has data-management support.
bool dmapiSupported();

// Parses the disks= option of a mount-options string into seeds (buf holds
// at least 1025 bytes and backs the names); the caller frees the array.
Errno parseMInfoForDisks(const char* options, char* buf, int* nP,
                         StripeGroupDesc::SeedDiskInfo** listP, int cmdFd);
