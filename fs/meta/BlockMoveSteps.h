// The steps that the replica repair (restripe) and the defragmenter share
// when they move a file's block or indirect block: the file's flush flag
// held for a step, a block's current address, the write of an indirect
// block's new copies, the settling of a partial write as a missed update,
// and the parent's entry pointed at an indirect block's new place.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class FileMetadata;
class OpenFile;
class StripeGroup;
class fsDiskAddr;
struct indBlockDesc;

class FlushFlagHold {
 public:
  explicit FlushFlagHold(OpenFile* of) : ofP(of) {}
  Errno take();
  void drop();
  bool held = false;

 private:
  OpenFile* ofP;
};

// Data block b's address from its level-1 block; empty for a hole.
Errno fileDataBlockAddr(FileMetadata& md, int64_t b, fsDiskAddr* daP);
// A write that reached none of nWritten new copies (218) is a partial one
// (217) while an untouched good copy remains (nWritten < nAll); a partial
// write is recorded as a missed update of the file (`which`: the inode's
// data or metadata flag) and counts as done.
Errno settlePartialWrite(FileMetadata* md, Errno e, int nWritten, int nAll, uint32_t which);
// The log forced up to the new space's allocation record, so that no
// pointer names space whose allocation a failure could lose.
Errno forceAllocRecord(StripeGroup* sgP, long long lsn);
// Indirect block *dP (level, index k) moved to newDA: its buffer written to
// copyDA's replicas, the parent pointed at newDA once the allocation
// record at lsn is in the log, and freeDA freed.
Errno moveIndBlockTo(FileMetadata& md, indBlockDesc** dP, int level, int64_t k,
                     const fsDiskAddr& newDA, const fsDiskAddr& copyDA, const fsDiskAddr& freeDA,
                     long long lsn, int verifyFlag);
// Indirect block *dP of level `level` and index k: the parent's entry is
// pointed at newDA and the block taken again through it (*dP changes).
Errno relinkIndBlock(FileMetadata& md, indBlockDesc** dP, int level, int64_t k,
                     const fsDiskAddr& newDA, int verifyFlag);
