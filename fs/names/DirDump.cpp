// Debug output of directory blocks and layouts, written to a command's
// output channel: the header, the free list and the hash chains, or every
// item in place order.
#include <cstring>

#include "fs/names/Direct.h"
#include "tasking/DebugOutput.h"

namespace {

// Codes 1, 2 and 3 are file, directory and symbolic link, as direntType assigns them. The mask
// keeps the index inside the table, so a code of 5 prints as F.
char typeLetter(unsigned type)
{
  static const char letters[4] = {'?', 'F', 'D', 'S'};
  return letters[type & 3];
}

// The items in place order, stopping at the first that cannot be walked.
void dumpItems(int channel, Direct* d)
{
  dcprintf(channel, "  dir data (offset [length] <hash: or prev,next> inode/lev/gen name):\n");
  int T = d->hashTabOffset();
  int i = d->hdrSize();
  while (i < T) {
    int len = d->itemLen(i);
    // No item crosses a sector, so a longer length cannot be real, and following it would print
    // unrelated bytes as items.
    if (len > d->layoutP->sectorSize) {
      dcprintf(channel, "  invalid directory: len (%d) > sectorSize (%d)\n", len,
               d->layoutP->sectorSize);
      return;
    }
    if (len % d->alignment() != 0) {
      dcprintf(channel, "  invalid directory: len (%d) is not aligned\n", len);
      return;
    }
    if (d->isFree(i)) {
      dcprintf(channel, "   F");
      DEFree::dump(channel, d, i);
    } else {
      dcprintf(channel, "    ");
      DEGeneric::dump(channel, d, i);
    }
    i += len;
  }
  // The items must fill the space up to the hash table exactly; ending past T means the last one
  // runs into the table.
  if (i != T)
    dcprintf(channel, "  invalid directory: i (%d) != refToOffset(hashTabRef) (%d)\n", i, T);
}

void dumpCompact(int channel, Direct* d)
{
  int n = 0;
  // The count bounds the walk: pieces take up space below the hash table, so a sound list has
  // fewer of them than hashTabOffset(). A list that loops back on itself ends there too.
  for (int p = d->freeListHead(); p != 0 && n <= d->hashTabOffset(); p = d->refToOffset(d->get16(p + dirfree::nextFree))) {
    dcprintf(channel, " %5d [%3d]", p, d->freeLen(p));
    if (++n % 6 == 0)
      dcprintf(channel, "\n");
  }
  dcprintf(channel, "\n");
  n = 0;
  for (int s = 0; s < d->nHashTabEntries(); s++)
    for (int e = d->refToOffset(d->slotRef(s)); e != 0; e = d->entryNext(e)) {
      // A plus sign marks an entry that has a successor in its chain.
      dcprintf(channel, " %5d [%3d]%s", e, d->entryLen(e), d->entryNext(e) != 0 ? "+" : "");
      if (++n % 5 == 0)
        dcprintf(channel, "\n");
    }
  dcprintf(channel, "\n");
}

// Takes the chains slot by slot, so entries come out in hash order rather than by place; dumpItems
// gives the latter.
void dumpLists(int channel, Direct* d)
{
  dcprintf(channel, "  free list (offset [length] <prev,next>):\n");
  int n = 0;
  // The same bound as in dumpCompact against a looping free list.
  for (int p = d->freeListHead(); p != 0 && n++ <= d->hashTabOffset();
       p = d->refToOffset(d->get16(p + dirfree::nextFree)))
    DEFree::dump(channel, d, p);
  dcprintf(channel, "  directory entries (offset [length] <hash:next> inode/lev/gen name):\n");
  for (int s = 0; s < d->nHashTabEntries(); s++)
    for (int e = d->refToOffset(d->slotRef(s)); e != 0; e = d->entryNext(e))
      DEGeneric::dump(channel, d, e);
}

}  // namespace

void DEGeneric::dump(int channel, Direct* d, int off)
{
  int len = d->entryLen(off);
  // The hash is computed afresh from the name, so an entry hanging in the wrong chain can be
  // spotted. The range is inclusive: an entry of 32 bytes at 64 prints 64 to 95.
  dcprintf(channel, "%6d ...%6d [%3d] <%4d: %5d>: %4d/%02d/%-3X %c [%3d] \"%s\"\n", off,
           off + len - 1, len, d->hashInternal(foldName(d->entryName(off))), d->entryNext(off),
           d->entryInode(off), d->entryLevel(off), d->get16(off + dirent::genLow),
           typeLetter(d->entryWord(off) >> dirent::typeShift), d->entryNameLen(off),
           d->entryName(off));
}

void DEFree::dump(int channel, Direct* d, int off)
{
  // The sector is the one the piece starts in: offset 1100 with 512-byte sectors gives sector 2.
  int len = d->freeLen(off);
  dcprintf(channel, "%6d ...%6d [%3d] <%5d,%5d> (sector %3d)\n", off, off + len - 1, len,
           d->refToOffset(d->get16(off + dirfree::prevFree)),
           d->refToOffset(d->get16(off + dirfree::nextFree)), off / d->layoutP->sectorSize);
}

// Mode 0 prints the header alone, 1 the compact lists, 3 the items in place order, and other
// positive modes the full lists. A negative mode goes straight to the items and skips the header
// with its check.
void Direct::dump(int channel, int mode)
{
  if (mode >= 0) {
    dcprintf(channel, "\nDir Header:\n");
    dcprintf(channel, "  sg %d inode %d snap %d blockNum %d\n", 0, inodeNum, snapId,
             (int)blockNum);
    dcprintf(channel, "  magic %X, size %d, hashTabType %d\n", get32(dirhdr::magic),
             getBlockSize(), layoutP->hashTabType);
    dcprintf(channel, "  hashTreeLevel %d, overflowBlockNum %d\n", getHashTreeLevel(),
             (int)getOverflow());
    dcprintf(channel, "  nEntries %d, nHashTabEntries %d, hashTabRef %d (offset %d, size %d)\n",
             nEntries(), nHashTabEntries(), get16(dirhdr::hashTabRef), hashTabOffset(),
             nHashTabEntries() * slotWidth());
    dcprintf(channel, "  freeListHead %d\n", freeListHead());
    // The check comes before the body because the walks below follow the header's counts and
    // references.
    Errno code = checkHeader();
    if (code != 0) {
      dcprintf(channel, "  invalid directory header (check error %d)\n", code);
      return;
    }
    if (mode == 0)
      return;
  } else {
    mode = 3;
  }
  if (mode == 1)
    dumpCompact(channel, this);
  else if (mode == 3)
    dumpItems(channel, this);
  else
    dumpLists(channel, this);
}

void DirLayout::dump(const char* prefix) const
{
  // No newline is written, so the caller can continue the line.
  dprintf("%ssec %d blk %d pag %d align %d 0x%x %d hash %d slot %d", prefix, sectorSize,
          dirBlockSize, pages, alignment, alignMask, alignShift, hashTabType, slotShift);
  dprintf(" maxOv %d", maxOverflow);
}
