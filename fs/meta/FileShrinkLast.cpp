// The shrinking of a small file's last block to the subblocks its data
// reaches, at the file's close.  Alone in its file, so that tests with a
// flush of their own keep it.
#include "fs/cache/BufferDesc.h"
#include "fs/cache/OpenFile.h"
#include "fs/meta/FileMetadataInterim.h"
#include "fs/names/FSOperation.h"
#include "logger/Assert.h"

// A small file's last block keeps only the subblocks its data reaches: the
// rest of the full block goes back to the map as the buffer is written.
Errno shrinkLastBuffer(OpenFile* ofP, FSOperation* opP)
{
  FileMetadata& m = ofP->metadata;
  int64_t last = __atomic_load_n(&m.lastDataBlock, __ATOMIC_ACQUIRE);
  if (last < 0)
    return E_OK;
  Errno e = opP->acquireBuffer(last, LkObj::lx, ofP, FSOP_VIA_OPENFILE);
  if (e != E_OK || opP->bgP == nullptr)
    return e;
  BufferDesc* bd = opP->bgP;
  ASSERT_TEXT(bd->bufferdataBlockNum == last, "bufP->dataBlockNum == lastDataBlock");
  int dataLen = bd->calcEOFOffset(0, 0);
  ASSERT_TEXT(m.dataBytesPerFileBlock > 0 && dataLen >= 0 && dataLen <= m.dataBytesPerFileBlock,
              "dataLen >= 0 && dataLen <= dataBytesPerFileBlock");
  int sbs = bd->subblockSize();
  int need = (dataLen + sbs - 1) / sbs;
  if (need >= 1 && need < bd->assigned.getNSubblocks() &&
      bd->makeBufferValid(opP, 0, 0, 0) == E_OK)
    e = bd->shrinkToFit();
  opP->releaseBuffer(1, LkObj::nl);
  return e;
}
