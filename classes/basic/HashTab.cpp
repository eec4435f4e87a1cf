// The small chained hash table.
#include "classes/basic/HashTab.h"

#include <new>

#include "logger/Assert.h"

// Adds the key's four bytes to choose a bucket, and keeps each bucket as a singly linked chain
// that runs through the objects themselves. New objects go in front, so find and remove meet the
// newest of equal keys first.
unsigned int hash_func(unsigned int key, unsigned int n)
{
  unsigned int sum = (key & 0xFF) + ((key >> 8) & 0xFF) + ((key >> 16) & 0xFF) + (key >> 24);
  return sum % n;
}

HashTab::HashTab(unsigned int n, Errno* err) : nBuckets(n), buckets(nullptr)
{
  ASSERT(n >= 1);
  buckets = new (std::nothrow) HashObj*[n]();
  *err = (buckets == nullptr) ? E_NOMEM : 0;
}

HashTab::~HashTab()
{
  delete[] buckets;
}

unsigned int HashTab::insert(HashObj* o)
{
  unsigned int b = hash_func(o->key, nBuckets);
  o->next = buckets[b];
  buckets[b] = o;
  return b;
}

HashObj* HashTab::find(unsigned int key) const
{
  for (HashObj* o = buckets[hash_func(key, nBuckets)]; o != nullptr; o = o->next)
    if (o->key == key)
      return o;
  return nullptr;
}

int HashTab::remove(unsigned int key)
{
  // pp points at the link itself, so unlinking the first object of a chain needs no separate case.
  for (HashObj** pp = &buckets[hash_func(key, nBuckets)]; *pp != nullptr; pp = &(*pp)->next) {
    if ((*pp)->key == key) {
      HashObj* o = *pp;
      *pp = o->next;
      o->next = nullptr;
      return 0;
    }
  }
  return -1;
}
