// The object-type registry (ObjRegistry.h), one source for the daemon and
// the kernel module.
#include "lockmgr/ObjRegistry.h"

#include <cstring>

#include "logger/Assert.h"

// Zero-initialised arrays hold each registered type's class, byte-range flag and record offset,
// and per-class lists hold the same offsets grouped for walking. initObjTab writes both views
// together and clearObjTab zeroes both, which keeps them in step. No lock is taken here, so
// callers must order registration against readers themselves.
const char* const ObjClassNameTab[objClassMax] = {
  "None", "Test", "File", "Data", "Alloc", "InodeAlloc", "IndBlock", "AllocRegion"};
const char* const ObjTypeNameTab[objTypeMax] = {
  "None", "Test", "Inode", "Mnode", "DMAPI", "SMBOpen", "SMBOpLk", "BR", "Fcntl",
  "Data", "Alloc", "InodeAlloc", "IndBlock"};

uint16_t ObjTypeClassTab[objTypeMax];
uint8_t ObjTypeIsBRTab[objTypeMax];
int32_t ObjTypeOffsetTab[objTypeMax];
int32_t LkObjCountTab[objClassMax];
int32_t LkObjOffsetsTab[objClassMax][objTypeMax];
int32_t BrObjCountTab[objClassMax];
int32_t BrObjOffsetsTab[objClassMax][objTypeMax];

void initObjTab(unsigned short oclass, unsigned short otype, int offset, unsigned int isBR)
{
  ASSERT(oclass > 0 && oclass < 8);
  ASSERT(otype > 0 && otype < 13);
  uint8_t br = isBR ? 1 : 0;
  if (ObjTypeClassTab[otype] != 0) {
    ASSERT(ObjTypeClassTab[otype] == oclass);
    ASSERT(ObjTypeIsBRTab[otype] == br);
    ASSERT(ObjTypeOffsetTab[otype] == offset);
    return;
  }
  ObjTypeClassTab[otype] = oclass;
  ObjTypeIsBRTab[otype] = br;
  ObjTypeOffsetTab[otype] = offset;
  // The early return above lets a type append at most once between clears, so no list can outgrow
  // its objTypeMax slots. Two lock types of one class registered at offsets 16 and 48 leave the
  // list 16, 48 and a count of 2.
  if (br)
    BrObjOffsetsTab[oclass][BrObjCountTab[oclass]++] = offset;
  else
    LkObjOffsetsTab[oclass][LkObjCountTab[oclass]++] = offset;
}

void clearObjTab()
{
  std::memset(ObjTypeClassTab, 0, sizeof ObjTypeClassTab);
  std::memset(ObjTypeIsBRTab, 0, sizeof ObjTypeIsBRTab);
  std::memset(ObjTypeOffsetTab, 0, sizeof ObjTypeOffsetTab);
  std::memset(LkObjCountTab, 0, sizeof LkObjCountTab);
  std::memset(LkObjOffsetsTab, 0, sizeof LkObjOffsetsTab);
  std::memset(BrObjCountTab, 0, sizeof BrObjCountTab);
  std::memset(BrObjOffsetsTab, 0, sizeof BrObjOffsetsTab);
}
