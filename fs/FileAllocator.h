// FileAllocator: places the blocks of files on the disks of one file
// system.  Held here so far: what its stripe method reads of it, the stripe
// group, the allocation map and the two bitmaps of disks it may use.
#pragma once

class Bitmap;
class BaseAllocMap;
class StripeGroup;

class FileAllocator {
 public:
  StripeGroup* sgP = nullptr;
  BaseAllocMap* allocMapP = nullptr;
  int isDataAllocator = 1;
  // The disks that are available and take this kind of block.
  Bitmap* availDisksBitmapP = nullptr;
  // The disks the allocation map lets this allocator allocate on now.
  Bitmap* allocDisksBitmapP = nullptr;
};
