// Replica repair of whole files: by identity on this node (the scans, the
// metanode's repair request, the console), and the block-tree search that
// the same entry runs for a search request.
#pragma once

#include "classes/basic/Errno.h"
#include "fs/meta/Inode.h"

class BrokenAddrMsg;
class FileMetadata;
class FSOperation;
class StripeGroup;

// 0; 2 when the file does not exist or is no longer the same file; 208 when
// the file system is not mounted here; else the repair's result.
Errno KVLRepairFile(StripeGroup* sgP, FileUID fileId, int whatToFix, unsigned* inodeFlagsOk,
                    BrokenAddrMsg* msgP);
// The search of the file's fragment and block tree for the sought disk
// addresses (FileIdSearch.cpp); each match goes to msgP.
Errno fileTraverseIndBlock(FileMetadata* mdP, int whatToFix, FSOperation* opP,
                           unsigned* inodeFlagsOk, BrokenAddrMsg* msgP);
