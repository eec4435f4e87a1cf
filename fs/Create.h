// Creating files in a directory and internal metadata files: KVLCreate
// (Create.cpp) and the restore and metadata-file creation (RestoreCreate.cpp),
// with what both share: the device number of a new device file, the
// directory entry's inode word and the creation kinds.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "fs/Inode.h"

class OpenFile;
class OpenInstance;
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
