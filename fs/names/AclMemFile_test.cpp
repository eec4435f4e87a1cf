// The in-memory ACL data file of the tests (see AclMemFile.h).
#include "fs/names/AclMemFile.h"

#include <cstring>

#include "classes/basic/ByteOrder.h"
#include "fs/names/AclDataFile.h"

// Keeps the ACL file in plain vectors and hands out pointers into them in place of cached blocks.
// One global object is shared by the functions below and the tests, so a test starts with reset()
// and then reads the counters and blocks that its calls left behind.
AclMemFile aclMemFile;

void AclMemFile::reset(int32_t d)
{
  dataBytes = d;
  blocks.assign(1, std::vector<uint8_t>((size_t)d, 0));
  writes = 0;
  lockedMode = 0;
  writeError = 0;
  gcRequests = 0;
  keptOpen = 0;
  uint8_t* p = blocks[0].data();
  putBE32(p, ACLDATA_MAGIC);
  putBE32(p + 4, ACLDATA_VERSION);
  int u = d & ~ACLDATA_ALIGNMASK;
  // Each 16-byte step gets the length from there to the end: with 4096 bytes, offset 32 says 4064
  // and offset 48 says 4048.
  for (int off = ACLDATA_HEADER; off < u; off += ACLDATA_ALIGN)
    AclRecord{AR_IS_FREE, 0, (uint32_t)(u - off)}.put(p + off);
}

Errno aclLockFile(AclDataFile*, int mode, int64_t* lastBlockP, int32_t* dataBytesP)
{
  aclMemFile.lockedMode = mode;
  *lastBlockP = (int64_t)aclMemFile.blocks.size() - 1;
  *dataBytesP = aclMemFile.dataBytes;
  return E_OK;
}
void aclUnlockFile(AclDataFile*) { aclMemFile.lockedMode = 0; }
void aclKeepFileOpen(AclDataFile*) { aclMemFile.keptOpen++; }
Errno aclAccessBlock(AclDataFile*, int64_t block, int, AclBlockRef* refP)
{
  if (block < 0 || block >= (int64_t)aclMemFile.blocks.size())
    return E_INVAL;
  refP->dataP = aclMemFile.blocks[(size_t)block].data();
  return E_OK;
}
Errno aclAppendBlock(AclDataFile*, int64_t block, AclBlockRef* refP)
{
  if (block != (int64_t)aclMemFile.blocks.size())
    return E_INVAL;
  // Growing the outer vector moves the inner ones but not their bytes, so a dataP handed out
  // earlier stays valid.
  aclMemFile.blocks.emplace_back((size_t)aclMemFile.dataBytes, 0);
  refP->dataP = aclMemFile.blocks.back().data();
  return E_OK;
}
Errno aclWriteBlock(AclDataFile*, AclBlockRef*, bool)
{
  // The bytes were already changed in place through dataP; a set writeError therefore fails the
  // call but leaves the change in the block.
  aclMemFile.writes++;
  return aclMemFile.writeError;
}
void aclReleaseBlock(AclDataFile*, AclBlockRef* refP) { refP->dataP = nullptr; }
void aclDiscardBlock(AclDataFile*, AclBlockRef* refP) { refP->dataP = nullptr; }
Errno aclFetchBuffer(AclDataFile*, int64_t, BufferDesc**) { return E_NOSYS; }
void aclHoldFlushFlag(AclDataFile*) {}
void aclDropFlushFlag(AclDataFile*) {}
// The other nodes and the manager are not there: what the ACL file tells
// them is wrapped (the tests' link options).
extern "C" void __wrap__Z20aclAskGarbageCollectP11StripeGroup(StripeGroup*)
{
  aclMemFile.gcRequests++;
}
extern "C" Errno __wrap__Z12aclSendStoreP11AclDataFileRK12AclStoreInfoPKhi(AclDataFile*,
                                                                           const AclStoreInfo&,
                                                                           const uint8_t*, int)
{
  return E_OK;
}
extern "C" Errno __wrap__Z18markAclsReferencedP11AclDataFilej(AclDataFile*, uint32_t)
{
  return E_OK;
}
