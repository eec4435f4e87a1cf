// The scratch page arrays: the zero-filled backing file, the choice of the
// largest window that maps, and the moving of the window under the objects
// that threads hold.
#include "pagemgr/PageArray.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "classes/basic/CondvarNames.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/WaitReasons.h"
#include "logger/Assert.h"

// Lays a two-dimensional array of fixed-size objects over a temporary file and maps one window of
// it at a time. The dimensions are normally set first; createBackingFile then fills the file with
// zeros and maps the window at its start, and getIJthObject turns column and row into an object
// number and moves the window when that number lies outside it. If the window is smaller than the
// file and concurrent use was asked for, interest counts the objects held, and the window stays
// put until putIJthObject brings the count to zero. Otherwise nothing is locked or counted, and a
// later get may unmap an earlier pointer.
PageArray::PageArray() : mutex(mtxPageArrayMutex), cond(&mutex, cvPageArrayCond) {}

PageArray::~PageArray() { releaseBackingFile(); }

void PageArray::init()
{
  interest = waiters = 0;
  remappable = 0;
  fd = -1;
  mapAddr = nullptr;
  fileSize = bytesWritten = mapSize = 0;
  rowLength = nRows = objSize = 0;
  windowStart = -1;
  objsPerWindow = 0;
  nObjects = nObjectsRounded = 0;
}

int PageArray::setDim(int size, int row, int rows)
{
  objSize = size;
  rowLength = row;
  nRows = rows;
  nObjects = nObjectsRounded = row * rows;
  if (fd >= 0) {
    if (int64_t(nObjects) * objSize > fileSize)
      return -1;
    objsPerWindow = mapSize / objSize;
  }
  return nObjects;
}

int PageArray::setDimRow(int count, int size, int row)
{
  objSize = size;
  rowLength = row;
  nObjects = count;
  // With rows of 131, a count of 100 gives 131 and one row. An exact multiple gains a further row:
  // 262 gives 393, and 0 gives 131, so the file is not empty even then.
  nObjectsRounded = count + row - count % row;
  nRows = nObjectsRounded / row;
  if (fd >= 0) {
    if (int64_t(nObjectsRounded) * objSize > fileSize)
      return -1;
    objsPerWindow = mapSize / objSize;
  }
  return nObjectsRounded;
}

Errno PageArray::clearBackingFile()
{
  if (fd < 0)
    return E_NOENT;
  struct stat st;
  if (fstat(fd, &st) != 0)
    return errno;
  size_t block = st.st_blksize > 0 ? size_t(st.st_blksize) : 4096;
  char* zeros = static_cast<char*>(std::calloc(1, block));
  if (zeros == nullptr)
    return E_NOMEM;
  bytesWritten = 0;
  // Whole blocks are written, so bytesWritten can end above fileSize: 1048 bytes with 4096-byte
  // blocks end at 4096. Writing real zeros makes a full disk show up here as an error, not later
  // as a signal on a store into the mapping.
  while (bytesWritten < fileSize) {
    ssize_t n = ::write(fd, zeros, block);
    if (n <= 0)
      break;
    bytesWritten += int32_t(n);
  }
  std::free(zeros);
  return bytesWritten < fileSize ? E_NOSPC : E_OK;
}

bool PageArray::mapAt(int64_t offset, int length)
{
  void* p = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
  if (p == MAP_FAILED)
    return false;
  mapAddr = static_cast<char*>(p);
  return true;
}

// Windows are whole pages holding whole objects, so each starts at a page
// boundary of the file.
Errno PageArray::chooseWindow(int asked)
{
  const int page = int(sysconf(_SC_PAGESIZE));
  // The smallest number of whole pages that holds whole objects: with 4096-byte pages, 8-byte
  // objects give 4096 and 24-byte objects give 12288.
  int unit = page;
  if (objSize > 0)
    while (unit % objSize != 0)
      unit += page;
  auto whole = [unit](int64_t len) { return int(len / unit * unit); };
  int first = asked > 0 ? whole(asked) : whole(bytesWritten + unit - 1);
  if (first > 0 && mapAt(0, first)) {
    mapSize = first;
    return E_OK;
  }
  // Binary search in steps of unit: lo is the largest length that has mapped, hi one that has not.
  // Trial mappings are undone at once, so the winner is mapped again at the end.
  int lo = 0, hi = first;
  while (hi - lo > unit) {
    int mid = whole((int64_t(lo) + hi) / 2);
    if (mid <= lo)
      break;
    if (mapAt(0, mid)) {
      munmap(mapAddr, size_t(mid));
      mapAddr = nullptr;
      lo = mid;
    } else {
      hi = mid;
    }
  }
  if (lo == 0 || !mapAt(0, lo))
    return E_INVAL;
  mapSize = lo;
  return E_OK;
}

Errno PageArray::createBackingFile(int size, const char* dir, unsigned concurrent, int asked)
{
  if (std::strlen(dir) >= 53)
    return E_NAMETOOLONG;
  char path[80];
  std::snprintf(path, sizeof path, "%s/fidoXXXXXX", dir);
  fd = mkstemp(path);
  if (fd < 0)
    return errno;
  // The name goes at once, but the file lives on through its descriptor and mapping, so nothing is
  // left in dir if the process dies.
  unlink(path);
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    Errno e = errno;
    releaseBackingFile();
    return e;
  }
  fileSize = size;
  Errno e = clearBackingFile();
  // Without dimensions the file counts as 4-byte objects, one per row. This must precede
  // chooseWindow and the division by objSize below.
  if (objSize <= 0) {
    objSize = 4;
    rowLength = 1;
    nRows = nObjects = nObjectsRounded = fileSize / 4;
  }
  if (e == E_OK)
    e = chooseWindow(asked);
  if (e != E_OK) {
    releaseBackingFile();
    return e;
  }
  windowStart = 0;
  remappable = mapSize < bytesWritten && concurrent;
  objsPerWindow = mapSize / objSize;
  return E_OK;
}

void PageArray::releaseBackingFile()
{
  ASSERT(interest == 0);
  if (mapAddr != nullptr)
    munmap(mapAddr, size_t(mapSize));
  if (fd >= 0)
    close(fd);
  init();
}

void* PageArray::getIJthObject(int i, int j)
{
  // i is the place within a row and j the row: with rows of 131, i = 5 and j = 2 give object 267.
  int64_t n = int64_t(j) * rowLength + i;
  if ((n + 1) * objSize > fileSize)
    return nullptr;
  if (remappable)
    mutex.acquire();
  void* result = nullptr;
  while (mapAddr != nullptr) {
    if (n >= windowStart && n < int64_t(windowStart) + objsPerWindow) {
      result = mapAddr + (n - windowStart) * objSize;
      if (remappable)
        interest++;
      break;
    }
    // Another thread still holds a pointer into this window. After the wait the loop tests again
    // from the top, since the window may have moved meanwhile, perhaps to where n lies.
    if (interest != 0 && remappable) {
      waiters++;
      cond.wait(wrWaitingToRemapPageArray, "Waiting to remap PageArray.");
      waiters--;
      continue;
    }
    munmap(mapAddr, size_t(mapSize));
    mapAddr = nullptr;
    // Rounds down to a window boundary: with 512 objects per window, object 1300 gives start 1024,
    // which for 8-byte objects is file offset 8192, a page boundary as mmap requires.
    windowStart = int32_t(n / objsPerWindow * objsPerWindow);
    if (!mapAt(int64_t(windowStart) * objSize, mapSize)) {
      // mapAddr stays null, which ends the loop; this call and later ones return null.
      windowStart = -1;
      objsPerWindow = 0;
    }
  }
  if (remappable)
    mutex.release();
  return result;
}

void PageArray::putIJthObject(int, int)
{
  if (!remappable)
    return;
  mutex.acquire();
  // The arguments are ignored, as one count covers the whole window. Waiters may want different
  // windows, so they are all woken and each checks again.
  if (--interest == 0 && waiters > 0)
    cond.broadcast(0);
  mutex.release();
}

Errno dotdotArray::init(int row, int count, const char* dir, int* sizeP, unsigned concurrent,
                        int asked)
{
  int n = setDimRow(count, 8, row);
  int size = n < 0 ? 0 : n * 8;
  *sizeP = size;
  if (n < 0)
    return E_INVAL;
  return createBackingFile(size, dir, concurrent, asked);
}

Errno dotdotArrayTest(const char* dir, int nInodes, unsigned long* firstElementAddr)
{
  // The record kind of the test's rows, and a window as large as asked.
  constexpr int testRowLength = 131, wholeFileWindow = 0;
  if (nInodes < 0)
    return E_INVAL;
  dotdotArray a;
  int bytes = 0;
  Errno e = a.init(testRowLength, nInodes, dir, &bytes, 1, wholeFileWindow);
  if (e != E_OK)
    return e;
  *firstElementAddr = reinterpret_cast<unsigned long>(a.getIJthObject(0, 0));
  // Gives the object back before the destructor runs, because releaseBackingFile asserts that none
  // is held. The destructor also unmaps the window, so the caller's address is a number to report,
  // not a pointer to follow.
  a.putIJthObject(0, 0);
  return E_OK;
}
