// A compacted file: what a file that fell out of the file cache keeps of
// itself in its table's chain, so that its tokens survive: its identity, the
// compact copy of its cached inode header and the state of each token.  It
// lies in the shared segment and the kernel module reads it, so the fields
// keep their order; the compact header's bytes keep the compacted file's own
// numbering (CompactHeaderMap.h).
#pragma once

#include <cstdint>

#include "lockmgr/CacheObj.h"
#include "lockmgr/CompactHeaderMap.h"

// A lock object's token: its effective mode and the compact client token
// (token mode << 8 | flag byte).
struct LkTokenState {
  uint16_t effMode;
  uint16_t token;
};
// A range token's compact word.
typedef uint16_t BrTokenState;

class CompactOpenFile : public BaseCacheObj {
 public:
  uint8_t hdr[compactHeaderEnd - compactHeaderStart];   // compact bytes 44-163
  int32_t mnodeAddr;           // the metanode address of the file's MNodeToken
  LkTokenState dmapi;
  LkTokenState inode;
  LkTokenState mnode;
  BrTokenState br;
  BrTokenState fcntl;
  LkTokenState smbOpen;
  LkTokenState smbOpLk;

  // The compact header by the compacted file's byte numbers.
  uint8_t* compactBytes() { return hdr - compactHeaderStart; }
  const uint8_t* compactBytes() const { return hdr - compactHeaderStart; }
  int getHdrComplete() const { return compactBytes()[compactStateByte] >> compactStateShift; }
  void setHdrComplete(int state);
  bool isDirectory() const
  {
    uint32_t mode;
    __builtin_memcpy(&mode, compactBytes() + compactModeByte, sizeof mode);
    return (mode & inodeTypeMask) == inodeTypeDir;
  }
  // A new compact form: the header part zero, the metanode address unknown.
  void initCompact();
#ifdef KARV_KERNEL
  // Whether the kept DMAPI and inode token modes permit the operation's
  // DMAPI mode (by its operation lock mode) and inode lock mode lm.
  bool tokensPermit(class KernelOperation* kop, int olm, int lm) const;
#endif
};

#ifndef KARV_KERNEL
// The token part of the file table's compaction (its inode header goes with
// compactHeaderPack): every lock object's and range token's state into c.
void compactFileTokens(CacheObj* cP, CompactOpenFile* c);
// The file table's expansion of a compacted file into cP, whose cached
// inode header is at inodeHeaderP; the first range-token error stops it.
Errno expandCompactFile(CompactOpenFile* c, CacheObj* cP, uint8_t* inodeHeaderP);
#endif
