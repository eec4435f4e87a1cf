// A shared segment laid out as the daemon leaves it, for the tests and the
// benchmark of the module's lookups: a cached directory with one cached
// block and a cached child file, all with their tokens, and the directory's
// node.  Its definitions replace the stand-in of the module's file locking,
// so a program includes this header in one source file only.
#pragma once

#include <unistd.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bufmgr/Buffer.h"
#include "bufmgr/PageAllocator.h"
#include "fs/cache/BufferDesc.h"
#include "fs/names/Direct.h"
#include "fs/cache/OpenFile.h"
#include "kernext/KernelAttr.h"
#include "kernext/KernelBlocks.h"
#include "lockmgr/BRLock.h"
#include "platform/host/CxiIOBuffer.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelLookup.h"
#include "kernext/KernelNode.h"
#include "kernext/ModulePhase.h"
#include "kernext/MountRecord.h"
#include "lockmgr/ObjRegistry.h"
#include "lockmgr/SharedHashTab.h"
#include "platform/host/Host.h"
#include "stripe/StripeGroup.h"
#include "tasking/SharedSeg.h"
// The module's headers name the segment's base as a number; the test sees
// it as the record, so theirs is renamed out of the way.
#define SharedSegmentBase moduleSharedSegmentBase
#include "kernext/KernelOperation.h"
#undef SharedSegmentBase

extern "C" int init_module();
extern "C" void cleanup_module();

namespace lookupenv {
inline StripeGroup* envSg = nullptr;
inline LkObj::LockModeEnum lastHeldMode = LockModes::nl;
// The byte-range locks of a file of this node alone: every range is covered.
inline const BRFileOps envBrOps = {
    [](BRL*, const ByteRange&, int) -> Errno { return E_OK; },
    [](BRL*, const ByteRange&, const ByteRange&, int) -> Errno { return E_OK; },
    [](BRL*) -> int64_t { return 0; },
    [](BRL*) {},
    [](BRL*) { return false; },
    [](BRL*) { return false; },
    [](BRL*, ByteRange) -> Errno { return E_OK; },
    nullptr,
};
}  // namespace lookupenv

namespace lookupenv {

constexpr int SUB = 512, BLK = 4096, DIR_INO = 3, CHILD_INO = 40;
constexpr uint32_t DIR_GEN = 0x10003, CHILD_GEN = 0x10040;

// A table of one class as the daemon lays it out.
struct Table {
  alignas(SharedHashTab) char mem[sizeof(SharedHashTab)];
  BaseCacheObj* buckets[7];
  SharedHashTab* init(int oclass)
  {
    std::memset(mem, 0, sizeof mem);
    std::memset(buckets, 0, sizeof buckets);
    auto* ht = reinterpret_cast<SharedHashTab*>(mem);
    ht->obj_class = oclass;
    ht->htMutex.init(45);
    ht->htCond.init(&ht->htMutex, 13);
    ht->nbuckets = 7;
    ht->buckets = buckets;
    for (int i = 0; i < nLruLists; i++) {
      ht->lruListHead[i].setClassByte(oclass, i);
      ht->lruListHead[i].lruNextP = ht->lruListHead[i].lruPrevP = &ht->lruListHead[i];
    }
    return ht;
  }
};

// Zeroed memory for a record whose constructor the module's build lacks;
// the test sets the fields that the lookup reads.
template <class T>
struct Raw {
  alignas(T) char mem[sizeof(T)];
  T* get() { return reinterpret_cast<T*>(mem); }
};

struct Cred {
  ext_cred_t c;
  uint32_t more[3];
};

// Object c of stripe group sg cached under key k as the daemon enters it.
inline void enterCached(SharedHashTab* ht, CacheObj* c, const ObjKey& k, int oclass,
                        StripeGroup* sg)
{
  c->key = k;
  c->setClassByte(oclass, lruNoList);
  c->cached = 1;
  c->holdCount = 1;   // an open instance's: the module's releases never reach the daemon
  c->sgP = sg;
  BaseCacheObj** b = &ht->buckets[k.bucketOf(ht->nbuckets)];
  c->hashNextP = *b;
  *b = c;
  ht->appendLRU(c, 0);
}

struct LookupEnv {
  // The operation every call of a test runs in, as kBegin leaves it.
  KernelOperation kop;
  // The module started once per program (true when this call started it).
  static bool startModule(const char* tag)
  {
    if (karvInitState != 0)
      return false;
    std::string path = std::string("/tmp/karv-") + tag + "-" + std::to_string(getpid()) + ".qd";
    unlink(path.c_str());
    host::setDevicePath(path);
    return init_module() == 0;
  }
  static void registerTypes()
  {
    // Every time: other tests of the program clear the registry.
    Raw<OpenFile> of;
    Raw<BufferDesc> bd;
    initObjTab(ocFile, otInode, (int)((char*)&of.get()->inodeLk - of.mem), 0);
    initObjTab(ocFile, otDMAPI, (int)((char*)&of.get()->dmapiLk - of.mem), 0);
    initObjTab(ocData, otData, (int)((char*)&bd.get()->lk - bd.mem), 0);
  }
  // The calling thread becomes a kernel thread; false when a step failed.
  bool setUp()
  {
    if (kxThreadInitOrTerm(2) != 0 || kxThreadInitOrTerm(0) != 0)
      return false;
    if (HashTabSize == 0 && kxInitializeNodeHashTab(0) != E_OK)
      return false;
    std::memset(segMem, 0, sizeof segMem);
    savedSeg = SharedSegmentBase;
    SharedSegmentBase = reinterpret_cast<SharedSeg*>(segMem);
    fileTab = files.init(ocFile);
    bufTab = bufs.init(ocData);
    SharedSegmentBase->SharedHashTables[ocFile] = fileTab;
    SharedSegmentBase->SharedHashTables[ocData] = bufTab;

    std::memset(sgRaw.mem, 0, sizeof sgRaw.mem);
    sg = sgRaw.get();
    envSg = sg;
    sg->localId = sg->mountId = 7;
    sg->sgDesc.subblockSize = SUB;
    sg->sgDesc.subblocksPerFullBlock = BLK / SUB;
    mount = zeltVfsData_t{};
    mount.osVfsP = &osVfs;
    mount.localId = 7;
    mount.fsId = 0x1234;
    mount.sgPtr = sg;
    kop.sgP = sg;
    kop.context = 1;
    mount.next = karv_mount_list;
    karv_mount_list = &mount;

    dirOf = cachedFile(dirRaw, DIR_INO, DIR_GEN, 040755, BLK);
    dirOf->metadata.dirLayoutP = &layout;
    dirOf->metadata.inode.h.lastBlockSubblocks = BLK / SUB;
    new (&dirOf->brl) BRL(dirOf, &envBrOps);
    dirOf->brl.multiNode = false;
    brKernelFileOps = &envBrOps;
    attachedBefore = cxiAttachedIOBuffers();   // other tests of the program may leave some
    // The buffers are on no queue, so the pool is never used, only present.
    savedPool = PagePoolP;
    PagePoolP = reinterpret_cast<PageAllocator*>(&poolStandIn);
    childOf = cachedFile(childRaw, CHILD_INO, CHILD_GEN, 0100640, 1000);
    if (!makeBlock())
      return false;
    cxiVattr_t va{};
    va.va_mode = 040755;
    va.va_gen = DIR_GEN;
    return zeltNode_t::findOrCreateLinux(nullptr, &mount, uidOf(DIR_INO, DIR_GEN), dirOf, &va,
                                         &dirOs, &dirNode) == E_OK;
  }
  // Every node of the mount goes; the OS inodes left (0 when none).
  int tearDown()
  {
    cxiPutOSNode(dirOs);
    zeltNode_t::invalidateAllOSNode(mount.localId, INV_DESTROY, -1, nullptr);
    zeltNode_t::unCache(nullptr, &mount);
    karv_mount_list = mount.next;
    SharedSegmentBase = savedSeg;
    brKernelFileOps = nullptr;
    PagePoolP = savedPool;
    return cxiCountOSNodes(&osVfs);
  }

  static FileUID uidOf(int ino, uint32_t gen) { return FileUID{ino, GenNum::of(gen), 0}; }
  ObjKey fileKey(int ino)
  {
    ObjKey k{};
    std::memcpy(&k.w[0], &sg->uid, 8);
    k.w[2] = (uint32_t)ino;
    return k;
  }
  void enter(SharedHashTab* ht, CacheObj* c, const ObjKey& k, int oclass)
  {
    enterCached(ht, c, k, oclass, sg);
  }
  OpenFile* cachedFile(Raw<OpenFile>& raw, int ino, uint32_t gen, uint32_t mode, int64_t size)
  {
    std::memset(raw.mem, 0, sizeof raw.mem);
    OpenFile* of = raw.get();
    new (static_cast<CacheObj*>(of)) CacheObj(47);
    for (LkObj* lk : {&of->inodeLk, &of->dmapiLk}) {
      new (lk) LkObj(of, lk == &of->inodeLk ? otInode : otDMAPI);
      lk->status = LkObj::valid;
      lk->eff_token_mode = LkObj::xw;
    }
    // The node holds the oplock and share tokens an open needs.
    new (&of->smbOpLkLk) SMBOpLkLkObj(of, otSMBOpLk);
    of->smbOpLkLk.eff_token_mode = LkObj::wf;
    new (&of->smbOpenLk) LkObjSMB(of, otSMBOpen);
    of->smbOpenLk.eff_token_mode = 0x7F;
    FileMetadata& md = of->metadata;
    md.inode.h.mode = mode;
    md.inode.h.setStatus(1);
    md.inode.h.generation = GenNum::of(gen);
    md.inode.h.nlink = 1;
    md.inode.h.uid = 10;
    md.inode.h.gid = 20;
    md.inode.h.fileSize = size;
    md.inode.h.mtime = {5000, 0};
    md.inode.h.dirHashLevel = 0;
    md.inode.hdrComplete = 1;
    md.subblocksPerFileBlock = BLK / SUB;
    md.dataBytesPerFileBlock = BLK;
    md.fragmentSubblocks = BLK / SUB;
    md.ipState.inodePrefetchIndex = -1;
    enter(fileTab, of, fileKey(ino), ocFile);
    return of;
  }
  // The directory's block 0 with the child's entry, valid in the cache.
  bool makeBlock()
  {
    std::memset(blockData, 0, sizeof blockData);
    Direct d;
    if (d.dinitContig(&layout, nullptr, uidOf(DIR_INO, DIR_GEN), 0, blockData, BLK, 0) != E_OK)
      return false;
    d.init(0, BLK);
    if (!addEntry("child", uidOf(CHILD_INO, CHILD_GEN)))
      return false;

    cacheBlock(bdRaw, bufRaw, dirOf, DIR_INO, 0, blockData);
    return true;
  }
  // Block `block` of file `of` cached with the data at `data`, valid and
  // with its token; without data, a block not made yet (a hole).
  void cacheBlock(Raw<BufferDesc>& bdR, Raw<Buffer>& bufR, OpenFile* of, int ino, int64_t block,
                  char* data)
  {
    std::memset(bdR.mem, 0, sizeof bdR.mem);
    std::memset(bufR.mem, 0, sizeof bufR.mem);
    BufferDesc* bd = bdR.get();
    new (static_cast<CacheObj*>(bd)) CacheObj(47);
    new (&bd->lk) LkObj(bd, otData);
    bd->lk.status = LkObj::valid;
    bd->lk.eff_token_mode = LkObj::xw;
    if (data != nullptr) {
      bd->dataValid = 1;
      bd->validBufferLength = bd->initializedDataLength = BLK;
      bd->assigned.nValidDiskAddrs = 1;   // on disk: not a hole
      Buffer* b = bufR.get();
      b->iob.dataLen = BLK;
      b->iob.dataAddr = data;
      bd->dataBufP = b;
    }
    bd->ofP = of;
    bd->sgP = sg;
    LocalFileId lfid = makeLocalFileId(sg->cacheKeyNumber(), 0, ino);
    enter(bufTab, bd,
          ObjKey{{lfid.word0, lfid.word1, (uint32_t)((uint64_t)block >> 32), (uint32_t)block}},
          ocData);
  }
  // An entry of block 0 for name.
  bool addEntry(const char* name, FileUID fid)
  {
    Direct d;
    if (d.dinitContig(&layout, nullptr, uidOf(DIR_INO, DIR_GEN), 0, blockData, BLK, 0) != E_OK)
      return false;
    int off;
    short rest;
    int len = DEGeneric::entryLength((int)std::strlen(name), d.alignment());
    if (d.allocEntry(len, &off, &rest, Direct::allocFirstFit, 0) == 0)
      return false;
    DEGeneric::init(&d, off, name, fid, DIR_S_IFREG, d.getHashTreeLevel());
    d.insert(d.hashInternal(foldName(name)), off);
    return true;
  }
  // Nothing is held or locked by the module once a call is over.
  bool nothingHeld()
  {
    for (CacheObj* c : {static_cast<CacheObj*>(dirOf), static_cast<CacheObj*>(childOf),
                        static_cast<CacheObj*>(bdRaw.get())})
      if (c->holdCount != 1)
        return false;
    const BRLockList& ll = dirOf->brl.ll;
    return dirOf->inodeLk.lock_state == 0 && childOf->inodeLk.lock_state == 0 &&
           bdRaw.get()->lk.lock_state == 0 && ll.heldListHeadPP[BRLock::ro] == nullptr &&
           cxiAttachedIOBuffers() == attachedBefore;
  }

  alignas(SharedSeg) char segMem[sizeof(SharedSeg)];
  SharedSeg* savedSeg = nullptr;
  int poolStandIn = 0;
  PageAllocator* savedPool = nullptr;
  int attachedBefore = 0;
  Table files, bufs;
  SharedHashTab* fileTab = nullptr;
  SharedHashTab* bufTab = nullptr;
  Raw<StripeGroup> sgRaw;
  StripeGroup* sg = nullptr;
  zeltVfsData_t mount{};
  int osVfs = 0;
  DirLayout layout{SUB, BLK, 1, 16, -16, 4, 0, 9, (1 << 21) - 1};
  Raw<OpenFile> dirRaw, childRaw;
  OpenFile* dirOf = nullptr;
  OpenFile* childOf = nullptr;
  Raw<BufferDesc> bdRaw;
  Raw<Buffer> bufRaw;
  alignas(64) char blockData[BLK];
  void* dirOs = nullptr;
  zeltNode_t* dirNode = nullptr;
  Cred user{{11, 99, 0, 0, {0}}, {}};
};

}  // namespace lookupenv
