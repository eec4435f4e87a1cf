// A directory file kept in memory in place of the operation context and
// the file cache, for the tests and the benchmark of the directory
// operations: the block-access entry points of fs/names/DirOps.h answered from
// md.  Its definitions replace the interim ones, so a program includes this
// header in one source file only.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/names/DirOps.h"

namespace dirtest {

constexpr int SUB = 512;
constexpr int SPB = 8;   // subblocks a block
constexpr int BLK = SUB * SPB;

// The locked directory as the operation context and the file cache keep it.
struct MemDir {
  DirLayout layout;
  std::map<int64_t, std::vector<char>> blocks;   // full-block buffers
  std::map<int64_t, int> lens;                   // bytes in use of each
  std::set<int64_t> locked, dirty, freed;
  int64_t lastBlock = 0;
  int lastBlockSubblocks = 0;
  int maxHashLevel = 3;
  DirLockMode lockmode = LockModes::wf;
  bool wholeRange = false;
  int flushFlag = 0, commits = 0, panics = 0, nlink = 2;
  FileUID fid{77, GenNum::of(0x10001), 0};
  MemDir() : layout{SUB, BLK, 1, 16, -16, 4, 0, 9, (1 << 21) - 1} {}
  std::map<std::string, FileUID> snapNames;
  // Where records 17 and 18 go: the log, the blocks' disk addresses.
  LogFile* logP = nullptr;
  std::map<int64_t, RepDiskAddr> addrs;
  RepDiskAddr inodeDA;

  int64_t fileSize() const { return lastBlock * BLK + (lastBlockSubblocks ? lastBlockSubblocks * SUB : BLK); }
  Direct view(int64_t b)
  {
    Direct d;
    d.dinitContig(&layout, nullptr, fid, b, blocks.at(b).data(), lens.at(b), 0);
    return d;
  }
};
inline MemDir* md = nullptr;

}  // namespace dirtest

using namespace dirtest;

Errno dirFileState(FSOperation*, DirFileState* s)
{
  *s = DirFileState{nullptr, &md->layout, md->fid, true, md->fileSize(), md->lastBlock,
                    md->maxHashLevel, md->lastBlockSubblocks, SPB, SUB, BLK, 1, md->nlink,
                    md->lockmode};
  return E_OK;
}
Errno dirChangeLock(FSOperation*, DirLockMode mode)
{
  // The conversion would wait: the caller upgrades through its lock table.
  return mode == md->lockmode ? E_OK : E_WOULDBLOCK;
}
Errno dirAcquireBlock(FSOperation*, int64_t b, unsigned, Buffer**, char** dataPP, int* lenP)
{
  auto it = md->blocks.find(b);
  if (it == md->blocks.end())
    return E_HOLE;
  // A block the operation holds already is handed out again.
  md->locked.insert(b);
  *dataPP = it->second.data();
  *lenP = md->lens[b];
  return E_OK;
}
void dirReleaseBlock(FSOperation*, int64_t b, unsigned, unsigned) { md->locked.erase(b); }
void dirReleaseAllBlocks(FSOperation*) { md->locked.clear(); }
Errno dirAcquireFlushFlag(FSOperation*)
{
  md->flushFlag++;
  return E_OK;
}
void dirReleaseFlushFlag(FSOperation*) { md->flushFlag--; }
Errno dirGrowFirstBlock(FSOperation*, int n, char** dataPP, int* lenP)
{
  md->lens[0] = n * SUB;
  *dataPP = md->blocks[0].data();
  *lenP = md->lens[0];
  return E_OK;
}
void dirFirstBlockGrown(FSOperation*, int newSize)
{
  md->lastBlockSubblocks = newSize / SUB == SPB ? 0 : newSize / SUB;
  md->dirty.insert(0);
}
Errno dirNewBlock(FSOperation*, int64_t b, int64_t n, unsigned copyOfB, char** dataPP, int* lenP)
{
  if (!md->wholeRange)
    return 240;
  md->blocks[n] = copyOfB ? md->blocks[b] : std::vector<char>(BLK, 0);
  md->lens[n] = BLK;
  md->locked.insert(n);
  md->lastBlock = std::max(md->lastBlock, n);
  md->dirty.insert(b);
  *dataPP = md->blocks[n].data();
  *lenP = BLK;
  return E_OK;
}
Errno dirCommitNewBlocks(FSOperation*, int64_t, int64_t)
{
  md->commits++;
  return E_OK;
}
Errno dirCommitBlockAddr(FSOperation*, int64_t, unsigned) { return E_OK; }
Errno dirNewBlockAddr(FSOperation*, int64_t b)
{
  md->dirty.insert(b);
  return E_OK;
}
Errno dirFreeBlock(FSOperation*, int64_t dead)
{
  md->blocks.erase(dead);
  md->freed.insert(dead);
  if (dead == md->lastBlock)
    while (md->lastBlock > 0 && md->blocks.count(md->lastBlock) == 0)
      md->lastBlock--;
  return E_OK;
}
void dirMarkDirty(FSOperation*, int64_t b) { md->dirty.insert(b); }
void dirSetTimes(FSOperation*, unsigned, bool) {}
void dirPanic(FSOperation*, Errno) { md->panics++; }
Errno dirLogTarget(FSOperation*, int64_t b, RepDiskAddr* blockDA, int* nSectors, int* dirInode,
                   RepDiskAddr* inodeDA, LogFile** lfPP)
{
  if (md->logP == nullptr)
    return E_NOSYS;
  *blockDA = md->addrs.at(b);
  *nSectors = md->lens.at(b) / md->layout.sectorSize;
  *dirInode = md->fid.inodeNum;
  *inodeDA = md->inodeDA;
  *lfPP = md->logP;
  return E_OK;
}
// The in-memory blocks have no descriptors and no spare buffers.
BufferDesc* dirBlockDesc(FSOperation*, int64_t) { return nullptr; }
Errno dirReleaseSpareBuffer(FSOperation*, int64_t, Buffer**, unsigned) { return E_OK; }
Errno dirLookupSnapName(FSOperation*, const char* name, FileUID* fidP)
{
  auto it = md->snapNames.find(name);
  if (it == md->snapNames.end())
    return E_NOENT;
  *fidP = it->second;
  return E_OK;
}

namespace dirtest {

// A new directory whose block 0 is a fragment of one subblock, in 4096-byte
// blocks with 16-byte alignment.
inline void newMemDirectory(int maxLevel)
{
  md->layout = DirLayout{SUB, BLK, 1, 16, -16, 4, 0, 9, (1 << 21) - 1};
  md->maxHashLevel = maxLevel;
  md->blocks[0] = std::vector<char>(BLK, 0);
  md->lens[0] = SUB;
  md->lastBlock = 0;
  md->lastBlockSubblocks = 1;
  Direct d = md->view(0);
  d.dmkdir(SUB, FileUID{2, GenNum::of(1), 0});
}

// An insert as a namespace operation makes it: bucket, lookup, prepare
// and apply, repeated with a stronger lock after 41 and with the whole
// directory's range after 240.
inline Errno insertName(const std::string& name, int ino, std::vector<DirLockMode>* upgrades)
{
  DirOperation ops(nullptr);
  uint32_t f = foldName(name.c_str());
  for (int attempt = 0; attempt < 10; attempt++) {
    DirLockMode needed = LockModes::nl;
    int64_t b;
    DirUpdateDesc dud;
    FileUID fid;
    Errno rc = ops.accessHashBucket(f, &b, &needed);
    if (rc == E_OK)
      rc = ops.lookupDirEntry(name.c_str(), f, b, &fid, &needed, nullptr);
    if (rc == E_OK)
      return E_EXIST;
    if (rc == E_NOENT)
      rc = ops.prepInsertDir(name.c_str(), f, b, &dud, &needed, 0);
    if (rc == E_WOULDBLOCK) {
      if (upgrades != nullptr)
        upgrades->push_back(needed);
      md->lockmode = needed;
      continue;
    }
    if (rc == 240) {
      md->wholeRange = true;
      continue;
    }
    if (rc != E_OK)
      return rc;
    uint32_t word;
    putBE32(reinterpret_cast<unsigned char*>(&word), (uint32_t)ino | 1u << dirent::typeShift);
    dud.entryWord = word;
    dud.entryGen = GenNum::of(0x10002);
    rc = ops.applyInsertDir(&dud, nullptr, 0);
    md->locked.clear();   // the operation's end releases its buffers
    md->lockmode = LockModes::wf;
    return rc;
  }
  return E_INVAL;
}
inline Errno lookupName(const std::string& name, FileUID* fid)
{
  DirOperation ops(nullptr);
  uint32_t f = foldName(name.c_str());
  for (int attempt = 0; attempt < 5; attempt++) {
    DirLockMode needed = LockModes::nl;
    int64_t b;
    Errno rc = ops.accessHashBucket(f, &b, &needed);
    if (rc == E_OK)
      rc = ops.lookupDirEntry(name.c_str(), f, b, fid, &needed, nullptr);
    if (rc == E_WOULDBLOCK) {
      md->lockmode = needed;
      continue;
    }
    md->lockmode = LockModes::wf;
    return rc;
  }
  return E_INVAL;
}

}  // namespace dirtest
