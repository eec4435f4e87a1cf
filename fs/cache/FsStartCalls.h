// What the file-system layer's start-up asks of the parts of the layer and
// of its neighbours.
#pragma once

class SharedHashTab;

// Class initialisations of the allocation and inode maps, the buffer
// descriptors, the ACL data file, extended attributes, the prefetch
// machinery, the inode prefetches and the metanode manager.
// The block allocation map's (its log record types) is
// real, in fs/AllocRedo.cpp; the extended attributes' (log record 29) in
// fs/names/XAttrRedo.cpp.
void sgAllocMapClassInit();
void sgInodeMapClassInit();
void bufferDescClassInit();
void aclDataFileClassInit();
void InitXAttr();
void gblPrefetchInit();
void inodePrefetchClassInit();
void inodeScanClassInit();
void mnodeMgrInit();
// The hash tables of allocation segments, inode-allocation segments and
// data blocks, made by their owners.
SharedHashTab* newAllocHashTab();
SharedHashTab* newInodeAllocHashTab();
SharedHashTab* newBufferHashTab();
// The sync watchdog's body (FsSync.cpp): a sync of all file systems every
// syncInterval seconds in which none came.
void KVLSyncWatchdogMain(void* arg);
