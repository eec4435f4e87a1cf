// HashTab: a small chained hash table of objects by 32-bit key.  Objects
// embed a HashObj; the table links them but does not own them, allows
// duplicate keys and takes no lock (its users hold their own).
#pragma once

#include "classes/basic/Errno.h"

struct HashObj {
  unsigned int key;
  HashObj* next;
};

// (sum of the four bytes of key) modulo n.
unsigned int hash_func(unsigned int key, unsigned int n);

class HashTab {
 public:
  // n empty buckets, n at least 1; *err is 12 when the bucket array cannot
  // be allocated, else 0.
  HashTab(unsigned int n, Errno* err);
  ~HashTab();
  HashTab(const HashTab&) = delete;
  HashTab& operator=(const HashTab&) = delete;

  // Puts o at the head of its key's chain; returns the bucket index.
  unsigned int insert(HashObj* o);
  // The first object with the key, or null.
  HashObj* find(unsigned int key) const;
  // Unlinks the first object with the key and clears its next pointer:
  // 0, or -1 when there is none.
  int remove(unsigned int key);

  unsigned int getNBuckets() const { return nBuckets; }

 private:
  unsigned int nBuckets;
  HashObj** buckets;
};
