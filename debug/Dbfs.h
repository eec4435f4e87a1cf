// The file-system debugger (command 15) inside the daemon: the state of one
// run, the inode-file table, and the routines that the command loop, the
// displays and the patch commands share.  Everything here is the debugger's
// own; the fault injector (Inject.cpp) has routines of the same names.
#pragma once

#include <cstdint>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"

class Buffer;
class LLOpenFile;
class StripeGroup;
class StripeGroupDesc;

namespace dbfs {

constexpr int MaxInode0Files = 32;
constexpr int MaxSnapItems = MaxInode0Files - 1;
constexpr int MaxLine = 1024;
// A copy or compare moves at most this much at once.
constexpr int MaxRawBytes = 1 << 20;

enum Kind {
  kSector = 0, kEdit, kInode, kLs, kVinode, kIndirect, kData, kDirectory, kLsdir, kQuota,
  kCompare, kCopy, kLog, kAseg, kAsegsum
};

// One inode file of the run: the active file system's (snapshot 0) or a
// snapshot's.
struct inode0_file_info {
  int32_t snapId = -1;          // -1 a free entry
  LLOpenFile* fileP = nullptr;
  bool owned = false;           // opened by the run, deleted at its end
  RepDiskAddr addr;
};

struct Inode0Table {
  inode0_file_info e[MaxInode0Files];
  int n = 0;
};

// Prints on the command program's standard output.
int out(int conn, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints each line of a help text with its newline.
template <int N>
void printLines(int conn, const char* const (&lines)[N])
{
  for (const char* l : lines)
    out(conn, "%s\n", l);
}
// The command-line error of a handler given no file system: true when it
// was printed (the handler then returns 19).
bool noDevice(int conn, StripeGroup* sg, int argc, char** argv);
// The "  flags set:" line of an inode whose flags are not all clear.
void printFlags(int conn, const uint8_t* inode);
// The size, replication and time lines of an inode.
void printSizesAndTimes(int conn, const uint8_t* inode);

// Numbers typed to the debugger: hexadecimal after "0x", else decimal.  A
// missing text leaves the target alone; so does text that is no number.
void getInt(const char* text, int32_t* v);
void getInt64(const char* text, int64_t* v);
// "+n" and "-n" are relative (isDelta set), a plain number absolute.
void getDelta(const char* text, int32_t* v, bool* isDelta);
void getDelta64(const char* text, int64_t* v, bool* isDelta);

int initInode0Files(int conn, StripeGroup* sg, Inode0Table* t);
LLOpenFile* getInode0FileP(Inode0Table* t, int conn, StripeGroup* sg, int snapId);
void freeInode0Files(Inode0Table* t);
Errno ReadInode(int conn, StripeGroup* sg, int inodeNum, int snapId, bool quiet, Buffer* buf,
                RepDiskAddr* addrOut, Inode0Table* t);
Errno WriteInode(int conn, StripeGroup* sg, int inodeNum, int snapId, Buffer* buf,
                 Inode0Table* t);

// Raw sectors.  An address whose disk the file system lacks, or a range
// that runs past the disk's end, is refused before any transfer: writing
// past the end of a file disk would grow the file.
Errno checkRange(StripeGroup* sg, const DiskAddr48& da, int nSectors);
Errno readSectors(StripeGroup* sg, const DiskAddr48& da, int nSectors, Buffer* buf);
Errno writeSectors(StripeGroup* sg, const DiskAddr48& da, int nSectors, Buffer* buf);
int dumpCprintf(void* conn, const char* format, ...);
void DoDesc(int conn, StripeGroup* sg);
void DoSector(int conn, const DiskAddr48& addr, StripeGroup* sg, int width);
void DoCopy(int conn, const DiskAddr48& from, const DiskAddr48& to, int count, StripeGroup* sg);
void DoCompare(int conn, const DiskAddr48& a, const DiskAddr48& b, int count, StripeGroup* sg);
// The disk number as the displays print it: -1 for a special value.
int diskOf(const DiskAddr48& da);
DiskAddr48 addSectors(const DiskAddr48& da, int n);
DiskAddr48 makeAddr(int32_t diskField, int32_t sector);

// Displays (DbfsDisplay.cpp).
void pmode(uint32_t mode, char out[11]);
bool checksumOf(const uint8_t* inode, int inodeSize, uint32_t* computed);
void DumpDiskAddrs(int conn, const uint8_t* slots, int n, bool terse);
void printLevelStatus(int conn, const uint8_t* inode);
void DumpInode(int conn, int inodeNum, int snapId, const StripeGroupDesc& desc, bool terse,
               const uint8_t* inode, const RepDiskAddr& addr);
void DoInode(int conn, int inodeNum, int snapId, const DiskAddr48& addr, StripeGroup* sg,
             bool terse, Inode0Table* t);
void DoVinode(int conn, int32_t* first, int snapId, StripeGroup* sg, bool terse, int maxInode,
              bool summary, Inode0Table* t);
void DoIndirect(int conn, const DiskAddr48& addr, StripeGroup* sg, bool terse);
void DoBlock(int conn, const DiskAddr48& addr, int subblocks, StripeGroup* sg);
void DoDirectory(int conn, const DiskAddr48& addr, StripeGroup* sg, bool terse);
void DoLSDirectory(int conn, StripeGroup* sg, int inodeNum, int snapId, Inode0Table* t);
void DoQuota(int conn, StripeGroup* sg, int inodeNum, int snapId, Inode0Table* t);
void DumpQuota(int conn, const uint8_t* buffer, int nBytes);
void DoLog(int conn, int inodeNum, StripeGroup* sg, bool terse, Inode0Table* t);
void DoASeg(int conn, StripeGroup* sg, int region, int segment, bool terse, int flags);
void DoASegSum(int conn, StripeGroup* sg, int first, int last, bool terse);

// Patches (DbfsPatch.cpp, DbfsMapLayout.cpp).
void DoPatch(int conn, StripeGroup* sg, int snapId, const char* sub, const char* const a[5],
             Inode0Table* t);
void DoPatchHelp(int conn);
void DoEdit(int conn, const DiskAddr48& addr, StripeGroup* sg);
void patchMapLayout(int conn, StripeGroup* sg, bool inodeMap, bool cluster);
// The new inode-map layout words for a clustered map; false when an
// invariant of the computation fails.
struct IMapClusterLayout {
  int32_t nBitsPerSegment, nBitsPerSubsegment;
};
bool computeClusterLayout(int regions, int segsPerRegion, int totalInodes, int nBitsPerBlock,
                          int inodesPerInodeBlock, IMapClusterLayout* outP);
// Pointers per array at a level of an inode's block tree, and the slots
// that one pointer there takes.
int getIndFanout(const StripeGroupDesc& d, const uint8_t* inode, int level);
int getNReplicas(const uint8_t* inode, int level);
void printRepDA(const RepDiskAddr& rda, char* text);
// Whether any node has the file system mounted, as the manager knows it.
bool fsInUse(StripeGroup* sg);

}  // namespace dbfs
