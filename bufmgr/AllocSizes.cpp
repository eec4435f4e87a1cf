// The size classes of buffer memory and the conversions between a size and
// its class; in a file of their own, since the stripe group's descriptor and
// the status listing ask for them without the page pool.
#include "bufmgr/Buffer.h"
#include "logger/Assert.h"

const AllocSizeRow AllocSizeTableArray[NumSizeClasses] = {
  {4096, 4096, 0},     {8192, 8192, 1},     {16384, 16384, 2},
  {32768, 32768, 3},   {65536, 65536, 4},   {131072, 131072, 5},
  {262144, 262144, 6}, {524288, 524288, 7}, {1048576, 1048576, 8},
};

void AllocSizeToIndex(int* bytes, int* index)
{
  int i = 0;
  while (i < NumSizeClasses && AllocSizeTableArray[i].maxRequest < *bytes)
    i++;
  ASSERT(i < 9);
  *bytes = AllocSizeTableArray[i].allocBytes;
  *index = AllocSizeTableArray[i].index;
}

int IndexToAllocSize(int i)
{
  ASSERT(i >= 0 && i < 9);
  return AllocSizeTableArray[i].allocBytes;
}
