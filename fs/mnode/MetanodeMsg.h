// The bodies of the metanode's messages (service 7) as the wire has them:
// each record in host form with an encoder that appends it in this node's
// byte order and a decoder that reads it from a peer's body with bounds.
// A decoder that meets a short body or a value that cannot be (a count
// beyond what the body holds, an address no 6-byte form can hold) answers
// false and the handler refuses the message.
#pragma once

#include <cstdint>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "diskaddr/DiskAddr.h"
#include "fs/mnode/MNodeMsgs.h"
#include "lockmgr/ByteRange.h"
#include "lockmgr/CacheObj.h"

constexpr int MN_MSG_SLOTS = 18;

enum MnMsgType {
  mnMsgGetInode = 0, mnMsgPutInode = 1, mnMsgGetIndBlock = 2, mnMsgUpdateDataBlockDiskAddrs = 3,
  mnMsgFileSync = 4, mnMsgPushDiskAddrs = 5, mnMsgForceInodeFlags = 6, mnMsgGetMtime = 7,
  mnMsgRepairFile = 8, mnMsgDoubleUpdateDiskAddr = 9,   // 10-12 in MNodeMsgs.h
  mnMsgFindIndBlocksInRange = 13, mnMsgMevActiveMap = 14,
  mnMsgMevUnlockMap = 15, mnMsgMevSetFileSizes = 16, mnMsgMevRepairFile = 17,
};

// Body sizes.
constexpr uint32_t FILEKEY_LEN = 24, MNDA_LEN = 32, IU96_LEN = 40, AUXGET_LEN = 48,
                   INODE96_LEN = 136, INODE_IMAGE_LEN = 120, AUXPUT_LEN = 24, UPDDBDA_LEN = 64,
                   UPDDBDA_REPLY_LEN = 24, SYNC_REPLY_LEN = 20, MTIME_LEN = 32,
                   MTIME_OLD_LEN = 8, DOUBLEUPD_LEN = 176, SUBIND_LEN = 16, GETDBDA_LEN = 40;

// Whether this node writes its bodies most significant first.
bool mnBigEndian();

// The file named by a message: the file-system id travels unconverted.
struct FileKey {
  uint8_t fsId[8] = {};
  uint64_t inodeNum = 0;
  uint32_t snapId = 0;

  static FileKey of(const ObjKey& k);
  ObjKey objKey() const;
};
void mnPut(ByteWriter& w, const FileKey& k);
bool mnGet(ByteReader& r, FileKey* k);

// A replicated disk address with its subblock count, 32 bytes on the wire.
void mnPut(ByteWriter& w, const fsDiskAddr& da);
bool mnGet(ByteReader& r, fsDiskAddr* da);

// One new data-block address (IndirectUpdate96 on the wire).
struct IndirectUpdate {
  int64_t dataBlockNum = 0;
  fsDiskAddr addr;
};
void mnPut(ByteWriter& w, const IndirectUpdate& u);
bool mnGet(ByteReader& r, IndirectUpdate* u);

// The get-inode reply's leading part and its agents.
struct AuxGetInodeData {
  int64_t synchedFSize = 0;
  uint64_t flushVersion = 0;
  uint32_t syncedSnapId = 0;
  uint32_t assignedFlags = 0;
  int32_t dsMode = 0;
  uint8_t dsId[8] = {};
  int32_t dsPartitionSize = 0;
  std::vector<int32_t> agents;   // mnDSNumServers entries
};
void mnPut(ByteWriter& w, const AuxGetInodeData& a);
bool mnGet(ByteReader& r, AuxGetInodeData* a);

// The 120-byte inode image and its 16 reserved bytes.
void mnPutInodeImage(ByteWriter& w, const uint8_t image[INODE_IMAGE_LEN]);
bool mnGetInodeImage(ByteReader& r, uint8_t image[INODE_IMAGE_LEN]);

struct AuxPutInodeData {
  int64_t synchedFSize = 0;
  uint64_t flushVersionBefore = 0;
  uint64_t flushVersionAfter = 0;
};
void mnPut(ByteWriter& w, const AuxPutInodeData& a);
bool mnGet(ByteReader& r, AuxPutInodeData* a);

// The update request's fixed part; count updates follow it.
struct UpdateDBDA {
  FileKey key;
  int64_t senderSize = 0;
  int32_t senderSubblocks = 0;
  ByteRange range{0, 0};
  int32_t flags = 0;
  uint32_t count = 0;
};
void mnPut(ByteWriter& w, const UpdateDBDA& u);
bool mnGet(ByteReader& r, UpdateDBDA* u);
// The whole request: the fixed part and exactly count updates.
bool mnGetUpdates(ByteReader& r, UpdateDBDA* u, std::vector<IndirectUpdate>* ups);

struct FileSyncReply {
  uint64_t flushVersion = 0;
  int64_t synchedFSize = 0;
  uint32_t syncedSnapId = 0;
};
void mnPut(ByteWriter& w, const FileSyncReply& s);
bool mnGet(ByteReader& r, FileSyncReply* s);

struct MtimeAttrs {
  uint32_t mtime[2] = {}, atime[2] = {}, ctime[2] = {};   // seconds, nanoseconds
  uint64_t nBlocks = 0;
  bool oldForm = false;   // an 8-byte reply: the mtime only
};
void mnPut(ByteWriter& w, const MtimeAttrs& m);
bool mnGet(ByteReader& r, MtimeAttrs* m);

struct DoubleUpdParms {
  FileKey key;
  int64_t newSize = 0;
  int64_t block1 = 0, block2 = 0;
  fsDiskAddr old1, new1, old2, new2;
};
void mnPut(ByteWriter& w, const DoubleUpdParms& d);
bool mnGet(ByteReader& r, DoubleUpdParms* d);

struct SubIndirectBlock {
  uint64_t indBlockIndex = 0;
  int32_t firstDataBlock = 0, lastDataBlock = 0;
};
void mnPut(ByteWriter& w, const SubIndirectBlock& s);
bool mnGet(ByteReader& r, SubIndirectBlock* s);

struct GetDBDA {
  int64_t fileSize = 0;
  uint64_t synchedFSize = 0;
  uint64_t flushVersion = 0;
  int32_t lastBlockSubblocks = 0;
  uint32_t headerLen = 44, daSize = 0, nDiskAddrs = 0;
};
void mnPut(ByteWriter& w, const GetDBDA& g);
bool mnGet(ByteReader& r, GetDBDA* g);

// Whole request bodies that have a key and words after it.
struct ForceFlagsReq {
  FileKey key;
  int32_t flags = 0;
  uint32_t set = 0;   // normalised to 0 or 1
};
void mnPut(ByteWriter& w, const ForceFlagsReq& f);
bool mnGet(ByteReader& r, ForceFlagsReq* f);
struct FileSyncReq {
  int32_t lockMode = 0;
  FileKey key;
};
void mnPut(ByteWriter& w, const FileSyncReq& f);
bool mnGet(ByteReader& r, FileSyncReq* f);
