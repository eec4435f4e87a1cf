// The per-inode records of the directory passes and their holds on the
// scratch array.
#include "pfsck/DirCheckArray.h"

// Counts references without a lock and ties the hold on an array entry to a scope, giving it back
// when the scope ends.
bool DirCheckEntry::addLink()
{
  uint32_t old = __atomic_load_n(&word0, __ATOMIC_RELAXED);
  for (;;) {
    // At 65535 one more would carry into the high half.
    if ((old & 0xFFFF) == MaxLinks)
      return false;
    if (__atomic_compare_exchange_n(&word0, &old, old + 1, true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_RELAXED))
      return true;
  }
}

DirCheckRef::DirCheckRef(PageArray* a, int iNum) : arrayP(a)
{
  // Inode 250 with rows of 100 gives i = 50, j = 2; a zero row length counts as 1.
  int row = a->rowLength > 0 ? a->rowLength : 1;
  i = iNum % row;
  j = iNum / row;
  e = iNum >= 0 && iNum < a->nObjects ? static_cast<DirCheckEntry*>(a->getIJthObject(i, j))
                                      : nullptr;
}

DirCheckRef::~DirCheckRef()
{
  if (e != nullptr)
    arrayP->putIJthObject(i, j);
}
