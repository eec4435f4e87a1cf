// What the console's test subcommands ask of the file layer's buffers, the extended
// attributes, the inode prefetch and scans, and the parent-directory
// arrays.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"

class StripeGroup;
class CacheObj;

// Extended attributes of attribute class cls on a locked file: n groups of
// key, key length, value, value length (-1 removes; on get, the length
// returned, negative when not set); n at most 3 (fs/names/XAttrFile.cpp).
Errno FileMetadataSetAttrs(CacheObj* ofP, int cls, int flags, int n, const char* const* keys,
                           const int* keyLens, const char* const* values, const int* valueLens);
Errno FileMetadataGetAttrs(CacheObj* ofP, int cls, int n, const char* const* keys,
                           const int* keyLens, char* const* values, int* valueLens);
// The inode prefetch depth (fs/cache/InodePrefetch.cpp).
int getInodePrefetchDepth();
void setInodePrefetchDepth(int depth);
// The inode scans' prefetch and their dump (fs/cache/InodeScan.cpp).
void InodeScanSetPrefetch(int n, int m);
void InodeScanDumpAll();
// The ACL data file's garbage collection.
Errno AclGarbageCollect(StripeGroup* sgP);
