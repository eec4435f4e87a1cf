// Iteration over a mutex-protected list whose walker drops the mutex
// between elements while others remove elements.  The anchor knows the
// list's mutex, the successor of an element and every open iterator; whoever
// removes an element first calls fix(element, successor of element), which
// moves the iterators about to return it, so no iteration returns a removed
// element or loses its place.  Every operation needs the list's mutex held.
//
// The mutex type supplies the holder test as a free function
//   bool lockHeldByCaller(const Mutex&)
// (for ThMutex: the holder test of the lock word, passing for a thread
// without a thread object and while the daemon shuts down).
#pragma once

#include <cstddef>

#include "logger/Assert.h"
#include "tasking/ThMutex.h"

template <class Mutex> class IteratorAnchorT;

template <class Mutex>
class IteratorT {
 public:
  IteratorT() : anchorP(nullptr), currentP(nullptr), nextP(nullptr) {}
  IteratorT(IteratorAnchorT<Mutex>* anchor, void* current, IteratorT* next)
    : anchorP(anchor), currentP(current), nextP(next) {}
  // Iterators end only through end().
  ~IteratorT() { ASSERT(anchorP == NULL); }
  IteratorT(const IteratorT&) = delete;
  IteratorT& operator=(const IteratorT&) = delete;

  // The element the iterator stands on (NULL once the list is done); the
  // iterator moves on to its successor.
  void* getNext()
  {
    ASSERT(anchorP != __null);
    anchorP->checkHeld();
    void* element = currentP;
    if (element != nullptr)
      currentP = anchorP->successor(element);
    return element;
  }

  // Unlinks the iterator from its anchor and frees it.
  void end()
  {
    ASSERT(anchorP != __null);
    anchorP->checkHeld();
    IteratorT** iterPP = &anchorP->iterListP;
    while (*iterPP != NULL && *iterPP != this)
      iterPP = &(*iterPP)->nextP;
    ASSERT(*iterPP != NULL);
    *iterPP = nextP;
    anchorP = nullptr;
    delete this;
  }

 private:
  friend class IteratorAnchorT<Mutex>;

  IteratorAnchorT<Mutex>* anchorP;   // NULL once ended
  void* currentP;                    // the element returned next
  IteratorT* nextP;                  // next open iterator of the anchor
};

template <class Mutex>
class IteratorAnchorT {
 public:
  typedef void* (*SuccessorFn)(void* element);   // NULL at the end of the list

  IteratorAnchorT(Mutex* mutex, SuccessorFn successor)
    : mutexP(mutex), successor(successor), iterListP(nullptr) {}
  ~IteratorAnchorT() {}
  IteratorAnchorT(const IteratorAnchorT&) = delete;
  IteratorAnchorT& operator=(const IteratorAnchorT&) = delete;

  IteratorT<Mutex>* newIterator(void* first)
  {
    checkHeld();
    iterListP = new IteratorT<Mutex>(this, first, iterListP);
    return iterListP;
  }

  // Every open iterator standing on old is moved to replacement.
  void fix(void* old, void* replacement)
  {
    checkHeld();
    for (IteratorT<Mutex>* it = iterListP; it != nullptr; it = it->nextP)
      if (it->currentP == old)
        it->currentP = replacement;
  }

 private:
  friend class IteratorT<Mutex>;

  void checkHeld() const { ASSERT(lockHeldByCaller(*mutexP)); }

  Mutex* mutexP;
  SuccessorFn successor;
  IteratorT<Mutex>* iterListP;   // open iterators, newest first
};

// The lists of the daemon are protected by a ThMutex.
#ifdef KARV_KERNEL
inline bool lockHeldByCaller(const ThMutex& m) { return m.isLockedBySelf(); }
#else
// The holder test; it passes for a thread without a thread record and once
// the daemon shuts down (IteratorLock.cpp).
bool lockHeldByCaller(const ThMutex& m);
#endif
typedef IteratorAnchorT<ThMutex> IteratorAnchor;
typedef IteratorT<ThMutex> Iterator;
