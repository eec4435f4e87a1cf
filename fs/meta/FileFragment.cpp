// The commit of a changed last-block fragment: a flush of the file from
// the fragment's block on.  Apart from the flush itself, so that callers
// of the commit do not bring the flush into programs that give their own.
#include "fs/meta/FileMetadata.h"

Errno FileMetadata::commitFragmentChange(unsigned holdsFlushFlag)
{
  if (!fragmentChanged)
    return E_OK;
  int flags = FLUSH_INODE_COUNTS_WRITTEN | (holdsFlushFlag ? FLUSH_HOLDS_FLAG : 0);
  return flushFile(flags, lastDataBlock * dataBytesPerFileBlock, FLUSH_TO_END);
}
