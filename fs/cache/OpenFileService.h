// The open-file RPC service (service 15): the other nodes that hold a
// file's tokens are asked whether the file is memory-mapped there, or told
// to flush it; and the kernel's question whether a file is mapped on any
// node.  The sender of "syncFile" is OpenFile::broadcastSyncMsg.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class OpenFile;
struct RpcContext;
struct NodeChar;

constexpr int OPEN_FILE_SERVICE = 15;
constexpr uint32_t OPEN_FILE_SERVICE_WORD = OPEN_FILE_SERVICE << 16 | 1;
constexpr int fileMsgCheckMapping = 0, fileMsgSyncFile = 1;
constexpr int OPEN_FILE_MAX_DESTS = 1024;

// Registers the service (a failure is traced).
void openFileServiceInit();
// Whether the file (its inode lock held) is mapped on this or another
// node; *mappedP stays 1 when a node's answer is an error.
Errno KVLIsFileMapped(OpenFile* ofP, unsigned* mappedP);
Errno mhCheckMapping(RpcContext* ctx, char* msg);
Errno mhSyncFile(RpcContext* ctx, char* msg);

// A received key: the file system's raw id, the inode's low word and the
// snapshot, in this node's order; false when the message is short.
struct FileKeyFields {
  uint8_t fsId[8];
  uint32_t inodeNum;
  int32_t snapId;
};
bool decodeFileKey(const void* msg, uint32_t len, const NodeChar* ncP, FileKeyFields* kP);
