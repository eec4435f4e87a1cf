// queue_collection: a fixed array of doubly linked queues of item pointers.
// A derived class chooses the queue of a key, compares items in searches and
// prints them in dumps; the collection owns its links, never its items.
#pragma once

#include <cstdint>

struct queue_item {
  void* item;
  queue_item* next;
  queue_item* prev;
};

struct queue_str {
  queue_item* head;
  queue_item* tail;
};

// Results of the inserting and deleting operations.
enum QueueResult : int {
  QC_OK = 0,
  QC_NULL_ITEM = -2,
  QC_NO_MEMORY = -3,
  QC_LIMIT = -4,
  QC_NOT_IN_QUEUE = -5,
};

class queue_collection {
 public:
  queue_collection(int nQueues, int limit);
  ~queue_collection();
  queue_collection(const queue_collection&) = delete;
  queue_collection& operator=(const queue_collection&) = delete;

  virtual int hash_func(int key);
  virtual int search_df(void* item, void* searchKey);
  virtual int display_df(void* item);

  int insert_tail(int key, void* item);
  int insert_head(int key, void* item);
  int search_insert_before(int key, void* searchKey, void* item);
  int delete_item(int key, void* item);
  void* delete_next_item(int key);
  void* get_next_item(int key);
  void* search(int key, void* searchKey);
  void* search_delete(int key, void* searchKey);
  void select_remove(int key, void* arg, int (*select)(void* item, void* arg),
                     void (*dispose)(void* item));
  bool isempty(int key);
  int cnt_alloc() const;
  bool cnt_alloc_OK() const { return cnt_alloc() == nItems; }
  void display(const char* title);

  int32_t nItems = 0;
  int32_t limit;
  int32_t nQueues;
  queue_str* queues;

 private:
  queue_str* queueOf(int key) { return &queues[hash_func(key)]; }
  int admit(void* item) const;
  void unlink(queue_str* q, queue_item* l);
  queue_item* find(queue_str* q, void* searchKey);
};

// The destination of the defragmenter's list dumps: the command's socket.
extern int dsock;
