// Creating files in a directory and internal metadata files: KVLCreate
// (Create.cpp) and the restore and metadata-file creation (RestoreCreate.cpp),
// with what both share: the device number of a new device file, the
// directory entry's inode word and the creation kinds.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"

class OpenFile;
class OpenInstance;
class SGInodeMap;
class StripeGroup;
class TriggerPoint;
struct ext_cred_t;
struct zelt_iattr;

// The creation kinds (the new inode's status).
constexpr int CREATE_USERFILE = 1, CREATE_METAFILE = 3, CREATE_DISK_METAFILE = 5;
// The mode flag that marks a mode handed to the inode layer by a create.
constexpr uint32_t MODE_CREATE_MARK = 0x2000000;
// createFlags of KVLCreate: the kernel's NFS-server request forces the log.
constexpr int CREATE_FORCE_LOG = 0x4;

extern TriggerPoint tpCreateAfterAlloc, tpCreateForceAndKill, tpCreateMetaFileAfterAlloc,
    tpCreateMetaFileAfterForce, tpCreateMetaFileAfterInodeWr;

// The device number of a device file as the inode keeps it (major in bits
// 8-15, minor in bits 0-7): 22 for a number that does not fit, which
// would otherwise name another device.
Errno packDeviceNumber(unsigned long long rdev, uint16_t* devP);
// The directory entry's first word (host order): the inode number with the
// file type code of the mode in the top three bits.
uint32_t dirEntryInodeWord(int inodeNum, uint32_t mode);

// The inode that a create, symlink or mkdir makes: allocated with the LSN
// of its allocation, charged once to its owner's quotas, given back when
// the operation fails.
struct NewInode {
  StripeGroup* sg = nullptr;
  SGInodeMap* map = nullptr;
  int ino = -1;
  long long allocLsn = 0;
  bool quotaCharged = false;
  bool keepInode = false;   // the map and the inode file disagree: leave it
  uint32_t uid = 0, gid = 0;

  // 28 when the map has no free inode.
  Errno allocate();
  // The owner (the caller, with the directory's group when the directory
  // has the set-group-id bit) and the quota charge, once per operation.
  Errno charge(const OpenFile* dirOfP, const ext_cred_t* credP);
  // 214, with error 112 logged and the inode kept, when the inode read for
  // the new file is in use.
  Errno checkFree(OpenFile* ofP);
  // The quota credited and the inode freed.
  void giveBack();
};

Errno KVLCreate(StripeGroup* sgP, FileUID dirFileId, const char* name, int openFlags,
                ext_cred_t* credP, int createKind, unsigned int mode, unsigned int umask,
                unsigned long long rdev, FileUID* newFileIdP, OpenFile** ofPP,
                OpenInstance** oiPP, int createFlags, int recordSize, unsigned int* existedP);

// Restore (RestoreCreate.cpp).
Errno KVLCreateInode(StripeGroup* sgP, int flags, int createKind, zelt_iattr* iattrP,
                     char* linkText, unsigned int traceOnly);
Errno KVLCreateDirEntry(StripeGroup* sgP, FileUID dirFileId, char* name, zelt_iattr* iattrP);
Errno KVLCreateMetaFile(StripeGroup* sgP, int disk, int blockSize, FileUID* fileIdP,
                        OpenInstance** oiPP);
// Whether a restore may touch the inode: 22 for the reserved numbers and
// for an internal metadata file in use other than a node's log file.
Errno restoreMayUseInode(StripeGroup* sgP, int inodeNum, int status);
