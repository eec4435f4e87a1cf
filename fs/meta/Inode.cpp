// The inode record's conversions, checksum and write form (see Inode.h).
#include "fs/meta/Inode.h"

#include <cstring>

#include "classes/basic/Checksum.h"
#include "fs/ll/BlockValidate.h"
#include "logger/Assert.h"

const int FileBlockSizes[MAX_FILE_BLOCK_SIZES] = {1, 2, 4, 8, 16, 32, 64, 128};

// A linear search of the table: 32 subblocks give code 5, while 3 or 256 give E_INVAL and leave
// *code untouched.
Errno GetFblockSize(int subblocks, int* code)
{
  for (int k = 0; k < MAX_FILE_BLOCK_SIZES; k++)
    if (FileBlockSizes[k] == subblocks) {
      *code = k;
      return E_OK;
    }
  return E_INVAL;
}

Errno Inode::validateInode(const char* record, void* inodeSize)
{
  // The leading :: selects the free function; without it the method would call itself.
  return ::validateInode(record, inodeSize);
}

void Inode::seal(int inodeSize)
{
  // Covers inodeSize bytes of the record, so a field set afterwards leaves the stored word stale.
  setChecksum(CalcChecksum(p, inodeSize, inode_off::checksum));
}

namespace {

uint8_t* bytesOf(uint32_t& w) { return reinterpret_cast<uint8_t*>(&w); }
const uint8_t* bytesOf(const uint32_t& w) { return reinterpret_cast<const uint8_t*>(&w); }

// Both directions of the header walk one list of fields, so that the two
// conversions cannot drift apart.
template <typename Bytes, typename Header, typename Op>
void mapHeader(Bytes rec, Header& h, Op op)
{
  namespace o = inode_off;
  // The constness of rec and h goes with the direction of op. The fields listed cover bytes 0 to
  // 103 without a gap, so an export leaves no header byte unset.
  op.i64(rec + o::objectVersion, h.objectVersion);
  op.raw(rec + o::statusLevel, &h.statusLevel, 1);
  op.raw(rec + o::dirHashLevel, &h.dirHashLevel, 1);
  op.raw(rec + o::flagsBlockSize, &h.flagsBlockSize, 1);
  op.raw(rec + o::lastBlockSubblocks, &h.lastBlockSubblocks, 1);
  op.u32(rec + o::checksum, h.checksum);
  op.i64(rec + o::fileSize, h.fileSize);
  op.i64(rec + o::nFullBlocks, h.nFullBlocks);
  // Copies bytes 32 to 39 as a block, which includes the replica counts at 33, 35, 37 and 39.
  op.raw(rec + o::dmOpaque, h.bytes32to39, 8);
  op.u32(rec + o::atime, h.atime.sec);
  op.u32(rec + o::atime + 4, h.atime.nsec);
  op.u32(rec + o::mtime, h.mtime.sec);
  op.u32(rec + o::mtime + 4, h.mtime.nsec);
  op.u32(rec + o::ctime, h.ctime.sec);
  op.u32(rec + o::ctime + 4, h.ctime.nsec);
  // Copied raw because GenNum keeps the disk order in memory; u32 would swap it on a little-endian
  // host.
  op.raw(rec + o::generation, bytesOf(h.generation.raw), 4);
  op.u32(rec + o::mode, h.mode);
  op.u32(rec + o::uid, h.uid);
  op.u32(rec + o::gid, h.gid);
  op.u32(rec + o::dataRate, h.dataRate);
  op.u16(rec + o::nlink, h.nlink);
  op.u16(rec + o::carried86, h.carried86);
  op.u32(rec + o::fileModifiedSnapId, h.fileModifiedSnapId);
  op.u32(rec + o::dataCopiedSnapId, h.dataCopiedSnapId);
  op.u32(rec + o::extendedAcl, h.extendedAcl);
  op.u32(rec + o::defaultAcl, h.defaultAcl);
}

// Has the same method names and argument order as ToDisk, which is what lets mapHeader take either
// one.
struct FromDisk {
  void i64(const uint8_t* b, int64_t& v) const { v = (int64_t)getBE64(b); }
  void u32(const uint8_t* b, uint32_t& v) const { v = getBE32(b); }
  void u16(const uint8_t* b, uint16_t& v) const { v = getBE16(b); }
  void raw(const uint8_t* b, uint8_t* v, int n) const { std::memcpy(v, b, n); }
};

// Takes the values by copy, since the header is const in this direction.
struct ToDisk {
  void i64(uint8_t* b, int64_t v) const { putBE64(b, (uint64_t)v); }
  void u32(uint8_t* b, uint32_t v) const { putBE32(b, v); }
  void u16(uint8_t* b, uint16_t v) const { putBE16(b, v); }
  void raw(uint8_t* b, const uint8_t* v, int n) const { std::memcpy(b, v, n); }
};

}  // namespace

void importInodeHeader(const uint8_t* rec, InodeHeader* h) { mapHeader(rec, *h, FromDisk{}); }

void exportInodeHeader(const InodeHeader& h, uint8_t* rec) { mapHeader(rec, h, ToDisk{}); }

Errno produceInodeRecord(const InodeHeader& h, const InodeBody& body, uint8_t* out, int outLen,
                         int inodeSize, int diskAddrSize)
{
  if (outLen < inodeSize)
    return E_NOMEM;
  // Clears only what follows the header, which the export fills completely. Bytes the branches
  // below do not write, such as those after the last whole address, thus go out as zeros.
  std::memset(out + INODE_HEADER_SIZE, 0, inodeSize - INODE_HEADER_SIZE);
  exportInodeHeader(h, out);
  Inode ino(out);
  int nDAs = nInodeDAs(inodeSize, diskAddrSize);
  // The header is exported first and then overridden, so a deleted inode keeps its other fields,
  // such as the generation.
  if (h.status() == INODE_DELETED) {
    ino.setIndirectionLevel(INDIRECTION_INODE);
    ino.setFileSize(0);
    ino.setNFullBlocks(0);
    ino.setLastBlockSubblocks(0);
    for (int i = 0; i < nDAs; i++)
      std::memcpy(ino.diskAddrs() + i * diskAddrSize, DiskAddr48::invalidDiskAddrP, sizeof(DiskAddr48));
  } else if (h.indirectionLevel() >= INDIRECTION_DIRECT) {
    // Addresses are packed in body.addrs but placed diskAddrSize apart. With 6-byte addresses a
    // 512-byte inode has (512 - 104) / 6 = 68 of them, and the body must supply them all.
    for (int i = 0; i < nDAs; i++)
      std::memcpy(ino.diskAddrs() + i * diskAddrSize, &body.addrs[i], sizeof(DiskAddr48));
  } else {
    ASSERT_TEXT(isDeviceMode(h.mode), "a live inode without disk pointers is a device");
    // The device number and the two carried words take bytes 104 to 115, where the addresses would
    // begin.
    putBE32(ino.diskAddrs(), body.devNum);
    putBE32(ino.diskAddrs() + 4, body.devCarried[0]);
    putBE32(ino.diskAddrs() + 8, body.devCarried[1]);
  }
  // Replaces the checksum word that came from the header, which belonged to an earlier state of
  // the record.
  ino.seal(inodeSize);
  return E_OK;
}
