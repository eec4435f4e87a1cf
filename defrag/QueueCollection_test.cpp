// The hashed queue collection: limits, refusals, ordering of insertions
// and removals, and the item count against the queues' real lengths.
#include "defrag/QueueCollection.h"

#include <gtest/gtest.h>

namespace {

// Exercises the collection through pointers into one shared array, checking results, head and tail
// links and the item count. Most cases use the default pointer comparison; MatchValue compares the
// pointed-to integers instead, so that two different items can match one key. The array and the
// disposal counter are shared by the tests, so each test sets the values it depends on.
int item[8];

class MatchValue : public queue_collection {
 public:
  MatchValue(int n, int limit) : queue_collection(n, limit) {}
  int search_df(void* it, void* key) override { return *static_cast<int*>(it) == *static_cast<int*>(key); }
};

int selectAll(void*, void*) { return 1; }
int disposed = 0;
void countDispose(void*) { disposed++; }

}  // namespace

TEST(QueueCollection, LimitRefusesUntilAnItemLeaves)
{
  queue_collection q(7, 2);
  EXPECT_EQ(q.insert_tail(1, &item[0]), QC_OK);
  EXPECT_EQ(q.insert_head(1, &item[1]), QC_OK);
  // Two items meet the limit of 2, and the refusal holds for both kinds of insertion even though
  // item[0] would match.
  EXPECT_EQ(q.insert_tail(1, &item[2]), QC_LIMIT);
  EXPECT_EQ(q.search_insert_before(1, &item[0], &item[2]), QC_LIMIT);
  EXPECT_EQ(q.nItems, 2);
  EXPECT_EQ(q.delete_next_item(1), &item[1]) << "the head comes first";
  // The removal brought nItems down to 1, below the limit, so there is room again.
  EXPECT_EQ(q.insert_tail(1, &item[2]), QC_OK);
  queue_collection unlimited(1, -1);
  // With a single queue all keys hash to 0. The 8 pointers recur 125 times each, which shows that
  // duplicates are accepted.
  for (int i = 0; i < 1000; i++)
    ASSERT_EQ(unlimited.insert_tail(i, &item[i % 8]), QC_OK);
  EXPECT_TRUE(unlimited.cnt_alloc_OK());
}

TEST(QueueCollection, RefusalsLeaveTheCollectionAsItWas)
{
  queue_collection q(7, -1);
  EXPECT_EQ(q.insert_tail(3, nullptr), QC_NULL_ITEM);
  EXPECT_EQ(q.delete_item(3, &item[0]), QC_NOT_IN_QUEUE) << "empty queue";
  ASSERT_EQ(q.insert_tail(3, &item[0]), QC_OK);
  EXPECT_EQ(q.delete_item(3, &item[1]), QC_NOT_IN_QUEUE) << "an item the queue does not hold";
  EXPECT_EQ(q.delete_item(3, nullptr), QC_NULL_ITEM);
  EXPECT_EQ(q.delete_next_item(4), nullptr);
  EXPECT_EQ(q.nItems, 1);
  EXPECT_EQ(q.delete_item(3, &item[0]), QC_OK);
  // Removing the sole link must clear both ends; a stale tail would make the next insert_tail
  // write through a freed link.
  EXPECT_EQ(q.queues[3].head, nullptr);
  EXPECT_EQ(q.queues[3].tail, nullptr);
  EXPECT_TRUE(q.isempty(3));
}

TEST(QueueCollection, SearchesAndInsertionsBeforeAMatch)
{
  MatchValue q(7, -1);
  // item[1] and item[3] hold the same value, so only their order in the queue decides which one a
  // search for 20 finds.
  item[0] = 10, item[1] = 20, item[2] = 30, item[3] = 20;
  ASSERT_EQ(q.insert_tail(3, &item[0]), QC_OK);
  ASSERT_EQ(q.insert_tail(3, &item[1]), QC_OK);
  int key = 99;
  ASSERT_EQ(q.search_insert_before(3, &key, &item[2]), QC_OK);
  EXPECT_EQ(q.queues[3].tail->item, &item[2]) << "no match: appended";
  key = 10;
  ASSERT_EQ(q.search_insert_before(3, &key, &item[3]), QC_OK);
  EXPECT_EQ(q.get_next_item(3), &item[3]) << "the head matched: the new item leads";
  // The queue now reads item[3], item[0], item[1], item[2], with values 20, 10, 20, 30.
  key = 20;
  EXPECT_EQ(q.search(10, &key), &item[3]) << "keys 3 and 10 share queue 3; the first match wins";
  EXPECT_EQ(q.search_delete(10, &key), &item[3]);
  EXPECT_EQ(q.search(3, &key), &item[1]);
  EXPECT_EQ(q.nItems, 3);
  EXPECT_TRUE(q.cnt_alloc_OK());
}

TEST(QueueCollection, SelectRemoveDisposesOfEveryChosenItem)
{
  queue_collection q(2, -1);
  for (int i = 0; i < 5; i++)
    ASSERT_EQ(q.insert_tail(0, &item[i]), QC_OK);
  // This item sits in the other queue and must survive: 6 inserted less 5 removed leaves 1.
  ASSERT_EQ(q.insert_tail(1, &item[5]), QC_OK);
  disposed = 0;
  q.select_remove(0, nullptr, selectAll, countDispose);
  EXPECT_EQ(disposed, 5);
  EXPECT_TRUE(q.isempty(0));
  EXPECT_EQ(q.nItems, 1);
  EXPECT_TRUE(q.cnt_alloc_OK());
}
