// The hashed queue collection: keyed insertion, search and removal in one
// queue each, and the dump of all queues to the debug destination.
#include "defrag/QueueCollection.h"

#include <new>

#include "tasking/DebugOutput.h"
#include "tasking/Trace.h"

// Keeps item pointers in doubly linked queues: hash_func picks the queue, and nItems counts the
// items of all queues together against the limit. Insertions pass admit first; removals go through
// unlink, which leaves nItems to its caller, so a new removal path must lower the count too.
// Searches compare through search_df, which lets a derived class match by content. Nothing here
// takes a lock, so callers that share a collection must serialise their calls.
int dsock = -1;

queue_collection::queue_collection(int n, int lim) : limit(lim), nQueues(n)
{
  // The empty parentheses zero the heads and tails, so the queues start empty. A count below one
  // still allocates one queue, which keeps index 0, hash_func's answer in that case, inside the
  // array.
  queues = new (std::nothrow) queue_str[n > 0 ? n : 1]();
}

// Frees links only; items still queued are left to their owner. The null test covers an allocation
// that failed in the constructor.
queue_collection::~queue_collection()
{
  for (int q = nQueues - 1; q >= 0 && queues != nullptr; q--) {
    for (queue_item* l = queues[q].head; l != nullptr;) {
      queue_item* next = l->next;
      delete l;
      l = next;
    }
  }
  delete[] queues;
}

// Keys with the same remainder share a queue: with 7 queues, keys 3 and 10 both give 3, so a
// search under one key also meets items inserted under the other.
int queue_collection::hash_func(int key) { return nQueues < 1 ? 0 : key % nQueues; }

int queue_collection::search_df(void* item, void* searchKey) { return item == searchKey; }

int queue_collection::display_df(void*)
{
  dcprintf(dsock, "display_df\n");
  return 0;
}

int queue_collection::admit(void* item) const
{
  // A limit of -1 means unlimited. The limit is tested before the item, so a full collection
  // answers QC_LIMIT even for a null item.
  if (limit != -1 && nItems >= limit)
    return QC_LIMIT;
  return item == nullptr ? QC_NULL_ITEM : QC_OK;
}

int queue_collection::insert_tail(int key, void* item)
{
  int r = admit(item);
  if (r != QC_OK)
    return r;
  queue_str* q = queueOf(key);
  queue_item* l = new (std::nothrow) queue_item{item, nullptr, q->tail};
  if (l == nullptr)
    return QC_NO_MEMORY;
  // An empty queue has a null tail, and then the new link becomes the head as well.
  if (q->tail != nullptr)
    q->tail->next = l;
  else
    q->head = l;
  q->tail = l;
  nItems++;
  return QC_OK;
}

int queue_collection::insert_head(int key, void* item)
{
  int r = admit(item);
  if (r != QC_OK)
    return r;
  queue_str* q = queueOf(key);
  queue_item* l = new (std::nothrow) queue_item{item, q->head, nullptr};
  if (l == nullptr)
    return QC_NO_MEMORY;
  if (q->head != nullptr)
    q->head->prev = l;
  else
    q->tail = l;
  q->head = l;
  nItems++;
  return QC_OK;
}

// Inserts ahead of the first match, or at the tail when nothing matches. Admission comes first, so
// a full collection refuses without searching.
int queue_collection::search_insert_before(int key, void* searchKey, void* item)
{
  int r = admit(item);
  if (r != QC_OK)
    return r;
  queue_str* q = queueOf(key);
  queue_item* at = find(q, searchKey);
  if (at == nullptr)
    return insert_tail(key, item);
  queue_item* l = new (std::nothrow) queue_item{item, at, at->prev};
  if (l == nullptr)
    return QC_NO_MEMORY;
  // A match without a predecessor was the head, so the new link takes over that place.
  if (at->prev != nullptr)
    at->prev->next = l;
  else
    q->head = l;
  at->prev = l;
  nItems++;
  return QC_OK;
}

// Joins the neighbours, then moves head or tail if the link stood at an end. For a sole link both
// become null, which is the empty state that the insertions test for.
void queue_collection::unlink(queue_str* q, queue_item* l)
{
  if (l->next != nullptr)
    l->next->prev = l->prev;
  if (l->prev != nullptr)
    l->prev->next = l->next;
  if (q->head == l)
    q->head = l->next;
  if (q->tail == l)
    q->tail = l->prev;
  delete l;
}

queue_item* queue_collection::find(queue_str* q, void* searchKey)
{
  for (queue_item* l = q->head; l != nullptr; l = l->next)
    if (search_df(l->item, searchKey))
      return l;
  return nullptr;
}

// Compares the pointers themselves, not through search_df, and removes the first occurrence only;
// an item queued twice stays queued once.
int queue_collection::delete_item(int key, void* item)
{
  if (item == nullptr)
    return QC_NULL_ITEM;
  queue_str* q = queueOf(key);
  for (queue_item* l = q->head; l != nullptr; l = l->next)
    if (l->item == item) {
      unlink(q, l);
      nItems--;
      return QC_OK;
    }
  return QC_NOT_IN_QUEUE;
}

void* queue_collection::delete_next_item(int key)
{
  queue_str* q = queueOf(key);
  if (q->head == nullptr)
    return nullptr;
  // The item is read first because unlink frees the link that holds it.
  void* item = q->head->item;
  unlink(q, q->head);
  nItems--;
  return item;
}

void* queue_collection::get_next_item(int key)
{
  queue_str* q = queueOf(key);
  return q->head != nullptr ? q->head->item : nullptr;
}

void* queue_collection::search(int key, void* searchKey)
{
  queue_item* l = find(queueOf(key), searchKey);
  return l != nullptr ? l->item : nullptr;
}

void* queue_collection::search_delete(int key, void* searchKey)
{
  queue_str* q = queueOf(key);
  queue_item* l = find(q, searchKey);
  if (l == nullptr)
    return nullptr;
  void* item = l->item;
  unlink(q, l);
  nItems--;
  return item;
}

void queue_collection::select_remove(int key, void* arg, int (*select)(void*, void*),
                                     void (*dispose)(void*))
{
  queue_str* q = queueOf(key);
  int removed = 0;
  for (queue_item* l = q->head; l != nullptr;) {
    // The successor is saved before unlink frees this link.
    queue_item* next = l->next;
    if (select(l->item, arg)) {
      void* item = l->item;
      // The link gives up its pointer before dispose runs, so the queue no longer refers to an
      // item that dispose may destroy.
      l->item = nullptr;
      if (dispose != nullptr)
        dispose(item);
      unlink(q, l);
      removed++;
      TRACE_X(TRACE_MEVROLA, 6, 0x19134001, "select_remove: removed item %p\n", item);
    }
    l = next;
  }
  // The count drops once, after the loop, so select and dispose still see the old nItems while
  // they run.
  nItems -= removed;
  TRACE_X(TRACE_MEVROLA, 6, 0x19134002, "select_remove: %d removed, %d items\n", removed, nItems);
}

bool queue_collection::isempty(int key) { return queueOf(key)->head == nullptr; }

// Counts by walking the links rather than reading nItems, which makes it an independent check for
// cnt_alloc_OK.
int queue_collection::cnt_alloc() const
{
  int n = 0;
  for (int q = 0; q < nQueues; q++)
    for (queue_item* l = queues[q].head; l != nullptr; l = l->next)
      n++;
  return n;
}

void queue_collection::display(const char* title)
{
  dcprintf(dsock, "%s\n", title != nullptr ? title : "");
  int counted = 0;
  for (int q = 0; q < nQueues; q++) {
    int len = 0;
    for (queue_item* l = queues[q].head; l != nullptr; l = l->next)
      len++;
    if (len == 0)
      continue;
    dcprintf(dsock, "[%2d] %d elems: ", q, len);
    for (queue_item* l = queues[q].head; l != nullptr; l = l->next)
      display_df(l->item);
    counted += len;
  }
  // The first number comes from walking the queues and the second from nItems; a difference means
  // that the count and the links have drifted apart.
  dcprintf(dsock, "  total counted = %d, total allocated = %d\n", counted, nItems);
}
