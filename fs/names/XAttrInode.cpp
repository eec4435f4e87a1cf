// The inode bits of extended attributes (byte 34): the summary bit, which
// says the file has an attribute block, and the data-management bits.
#include "fs/meta/FileMetadata.h"
#include "fs/meta/FileMetadataCalls.h"
#include "fs/meta/InodeAttrs.h"
#include "fs/names/XAttrFile.h"

namespace {

bool hasAttrBlock(FileMetadata* mdP) { return (xattrInodeBits(mdP) & XATTR_SUMMARY_BIT) != 0; }

}  // namespace

uint8_t& xattrInodeBits(FileMetadata* mdP) { return mdP->inode.h.bytes32to39[2]; }

void setXAttrSummaryBit(FileMetadata* mdP, unsigned on, long long*)
{
  if (hasAttrBlock(mdP) == (on != 0))
    return;
  uint8_t& s = xattrInodeBits(mdP);
  s = on ? uint8_t(s | XATTR_SUMMARY_BIT) : uint8_t(s & ~(XATTR_SUMMARY_BIT | XATTR_DM_ATTRS_BIT));
  mdP->setInodeDirtyAndVerify(0);
  // The inode goes to disk before a record of the block can matter.
  if (on)
    (void)mdP->flushFile(0, 0, FLUSH_TO_END);
}

void setXAttrBits(FileMetadata* mdP, unsigned summary, int flags, long long*)
{
  uint8_t& s = xattrInodeBits(mdP);
  uint8_t was = s;
  if (flags & XB_DM_ATTRS)
    s |= XATTR_DM_ATTRS_BIT;
  if (flags & XB_BIT_08)
    s |= 0x08;
  if (flags & XB_BIT_10)
    s |= 0x10;
  if (flags & XB_BIT_20)
    s |= 0x20;
  if (flags & XB_EVENTS)
    s = uint8_t((s & 0x3F) | 0x40);
  if (summary)
    s |= XATTR_SUMMARY_BIT;
  bool stamped = (flags & XB_CTIME) && fileStampTimes(mdP, ST_CTIME) == E_OK;
  if (s == was && !stamped)
    return;
  mdP->setInodeDirtyAndVerify(0);
  (void)mdP->flushFile(0, 0, FLUSH_TO_END);
}
