// The fault injector (command 28): what its command loop and its
// sub-menus share.  The injector reads the inode file through a low-level
// file of its own and writes changed blocks straight to disk.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "diskaddr/DiskAddr.h"

class Buffer;
class StripeGroup;

namespace inject {

constexpr int MaxLine = 1024;

// The inode image of a sub-menu with where it lies; read is false when the
// image could not be read, and nothing of it may then reach the disk.
struct InodeImage {
  Buffer* buf = nullptr;
  RepDiskAddr addr;
  bool read = false;
  uint8_t* p() const;
  ~InodeImage();
};

Errno readInode(int conn, int inode, StripeGroup* sg, InodeImage* img, bool quiet);
void DoInode(int conn, int inode, StripeGroup* sg, bool showMapState);
void prtInode(int conn, const uint8_t* inode, StripeGroup* sg);
void prtIndirect(int conn, const RepDiskAddr& addr, StripeGroup* sg, const uint8_t* block);
void DumpDiskAddrs(int conn, const uint8_t* slots, int n);
void prtBlock(int conn, const uint8_t* block, int offset, int length);
// Writes the whole inode image at each of its replicas.
void writeInodeImage(int conn, int inode, StripeGroup* sg, const InodeImage& img);
// The state of an inode in the inode allocation map of the file system
// open here, and its change in memory; 19 without a map.
Errno imapState(StripeGroup* sg, int inode, int* state);
Errno setImapState(StripeGroup* sg, int inode, int state);

void DoMetadata(int conn, int inode, StripeGroup* sg, const char* word, const char* rest);
void DoAddr(int conn, int inode, StripeGroup* sg, const char* word, const char* rest);
void DoData(int conn, StripeGroup* sg, int inode, const char* word, const char* rest);
void DoIMap(int conn, StripeGroup* sg);

// Reads a line after a prompt into line (MaxLine); false when the command
// connection fails.
bool prompt(int conn, const char* text, char* line);

}  // namespace inject
