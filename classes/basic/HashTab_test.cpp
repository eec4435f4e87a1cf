// The small chained hash table and the random-number set-up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "classes/basic/HashTab.h"
#include "classes/basic/RandomInteger.h"

TEST(HashTab, HashFunction)
{
  EXPECT_EQ(hash_func(0x01020304, 7), 10u % 7);
  EXPECT_EQ(hash_func(0xFFFFFFFF, 1000), 20u);  // 4 * 255 = 1020
  EXPECT_EQ(hash_func(12345, 1), 0u);
}

TEST(HashTab, InsertFindRemoveWithCollisionsAndDuplicates)
{
  Errno err = -1;
  HashTab tab(4, &err);
  ASSERT_EQ(err, 0);
  // 0x0100 and 0x0001 share bucket 1; 0x0003 is a second object with key 3.
  HashObj a{0x0100, nullptr}, b{0x0001, nullptr}, c{0x0003, nullptr}, d{0x0003, nullptr};
  EXPECT_EQ(tab.insert(&a), 1u);
  EXPECT_EQ(tab.insert(&b), 1u);
  EXPECT_EQ(tab.insert(&c), 3u);
  EXPECT_EQ(tab.insert(&d), 3u);
  EXPECT_EQ(tab.find(0x0100), &a);
  EXPECT_EQ(tab.find(0x0001), &b);
  EXPECT_EQ(tab.find(0x0003), &d);  // the newest of equal keys comes first
  EXPECT_EQ(tab.find(0x0002), nullptr);

  EXPECT_EQ(tab.remove(0x0100), 0);  // from behind another object of its chain
  EXPECT_EQ(a.next, nullptr);
  EXPECT_EQ(tab.find(0x0100), nullptr);
  EXPECT_EQ(tab.find(0x0001), &b);

  EXPECT_EQ(tab.remove(0x0003), 0);
  EXPECT_EQ(tab.find(0x0003), &c);
  EXPECT_EQ(tab.remove(0x0003), 0);
  EXPECT_EQ(tab.remove(0x0003), -1);  // absent: nothing changes
  EXPECT_EQ(tab.find(0x0001), &b);
}

TEST(RandomInteger, SeedAndMutex)
{
  EXPECT_EQ(RandomInteger::seedOf(1000, 999999), 29917u);  // (999999000 >> 15) ^ 1000
  EXPECT_EQ(RandomInteger::seedOf(0xFFFFFFFF, 0), 0xFFFFFFFFu);
  EXPECT_NE(RandomInteger::mutex.mutexMagic, MUTEX_MAGIC);
  RandomInteger::classInit();
  ASSERT_EQ(RandomInteger::mutex.mutexMagic, MUTEX_MAGIC);
  EXPECT_EQ(RandomInteger::mutex.mutexName, mtxRandomInteger);
  RandomInteger::mutex.acquire();
  EXPECT_TRUE(RandomInteger::mutex.isLockedBySelf());
  (void)random();
  RandomInteger::mutex.release();
  EXPECT_FALSE(RandomInteger::mutex.isLockedBySelf());
}
