// Large arrays of fixed-size objects kept in an unlinked, memory-mapped
// scratch file, with a window of the file moved on demand when the whole
// file cannot be mapped; the checker keeps its per-directory parents here.
#pragma once

#include <cstdint>

#include "classes/basic/Errno.h"
#include "tasking/ThMutex.h"

class PageArray {
 public:
  PageArray();
  ~PageArray();
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;

  void init();
  int setDim(int objSize, int rowLength, int nRows);
  int setDimRow(int count, int objSize, int rowLength);
  Errno createBackingFile(int size, const char* dir, unsigned concurrent, int mapSize);
  Errno clearBackingFile();
  void releaseBackingFile();
  void* getIJthObject(int i, int j);
  void putIJthObject(int i, int j);

  ThMutex mutex;
  ThCond cond;
  int32_t interest = 0;
  int32_t waiters = 0;
  uint32_t remappable = 0;
  int fd = -1;
  char* mapAddr = nullptr;
  int32_t fileSize = 0;
  int32_t bytesWritten = 0;
  int32_t mapSize = 0;
  int32_t rowLength = 0;
  int32_t nRows = 0;
  int32_t objSize = 0;
  int32_t windowStart = -1;
  int32_t objsPerWindow = 0;
  int32_t nObjects = 0;
  int32_t nObjectsRounded = 0;

 private:
  Errno chooseWindow(int asked);
  bool mapAt(int64_t offset, int length);
};

// The parent recorded for each directory: 8 bytes per inode.
class dotdotArray : public PageArray {
 public:
  Errno init(int rowLength, int count, const char* dir, int* sizeP, unsigned concurrent,
             int mapSize);
};

// The console's test of a pageable array: nInodes parent entries in dir,
// its first element mapped (its address out) and released, the array gone.
Errno dotdotArrayTest(const char* dir, int nInodes, unsigned long* firstElementAddr);
