// The file-system layer's verbs of the dump command, which the daemon
// installs among the dump's sections.
#pragma once

// "instance": the open instances of every open file system.
void KVLDumpInstances();
// "fs": the layer's global state and every file system's FileSystem.
void KVLDumpFS();
// The debug command's "resetstats": the steal, cleaner and stat-cache
// statistics start again from zero.
void KVLResetStatsFS();
// "file [inode]" and "files verbose": the cached files (all, or those with
// the inode number when inode >= 0) and the stat cache.
void KVLDumpFiles(unsigned verbose, int inode);
// "buffer": the cached buffers of every cached file.
void KVLDumpBuffers();
// "alloc [all]", "ialloc [all]", "allocmgr": the allocation maps and the
// allocation manager.
void KVLDumpAlloc(int all);
void KVLDumpIAlloc(int all);
void AllocMgrDump();
// "llfile": the low-level metadata files; "mmap": memory mapping;
// "sizes": the shared structures' sizes; "vcm ".
void KVLDumpLLFiles();
void KVLDumpMmap();
void dumpSizes();
void KVLDumpVCM(int);
