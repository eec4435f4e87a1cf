// Stripe methods: the policies that choose the disk of each new block and of
// each of its replicas for one file allocator, keeping the replicas of a
// block in different failure groups.  All run under the allocator's mutex
// and the stripe group's descriptor mutex.
#pragma once

#include "classes/basic/Bitmap.h"
#include "classes/basic/Errno.h"
#include "fs/alloc/Restripe.h"
#include "fs/alloc/StripeMethod.h"
#include "fs/alloc/WeightedBitmap.h"

class FileAllocator;

class BaseStripeMethod {
 public:
  explicit BaseStripeMethod(FileAllocator* fa) : faP(fa) {}
  virtual ~BaseStripeMethod();
  BaseStripeMethod(const BaseStripeMethod&) = delete;
  BaseStripeMethod& operator=(const BaseStripeMethod&) = delete;

  virtual Errno resetDisk() = 0;
  // failureGroups[0..replicaIndex-1] hold the groups of the replicas chosen
  // so far; entry replicaIndex gets the chosen disk's group (-1 for none).
  virtual int selectDisk(int replicaIndex, int* failureGroups) = 0;
  virtual void excludeDisk(int diskIndex) = 0;
  virtual int isRestrictedAlloc() const { return 0; }
  virtual StripeMethod getStripeMethod() const = 0;
  virtual void display() = 0;
  // Restripe: the disk for replica replicaIndex of a block now on
  // oldDiskIndex, seqLen blocks from the file's end (Restripe.cpp); -1 with
  // *errP on failure.
  virtual int reselectDisk(int oldDiskIndex, int seqLen, int replicaIndex, int* failureGroups,
                           Errno* errP) = 0;

  Errno resetBaseStripeMethod(StripeMethod method);
  Errno resetRestripeData(StripeMethod method);
  Errno getPerDiskAllocCounts();
  Errno initDiskProbability(StripeMethod method);
  int getRandomTargetDisk(unsigned useDiskProb, const Bitmap* candidates);
  void cleanStripeMethod();
  int getNDisks() const { return nDisks; }
  bool hasRestripeData() const { return resDataP != nullptr; }

 protected:
  void displayBase() const;
  // The disks of failure groups fgs[0..n-1] into target (cleared first).
  void unionOfGroups(const int* fgs, int n, Bitmap* target) const;

  FileAllocator* faP;
  int nDisks = 0;
  // A uniform draw in [0, 1).
  static double uniformDraw();
  // Whether fgs[0..n-1] holds the failure group of disk d.
  bool groupUsed(int d, const int* fgs, int n) const;
  RestripeData* resDataP = nullptr;   // the restripe data while restriping
};

// One of the two round-robin cycles: the group to try first and, per
// failure group, the position of its next disk among its disks in the cycle.
struct rr_cycle_struct {
  int nextFailureGroup = 0;
  int* nextDiskP = nullptr;
};

class RoundRobinStripeMethod : public BaseStripeMethod {
 public:
  explicit RoundRobinStripeMethod(FileAllocator* fa) : BaseStripeMethod(fa) {}
  ~RoundRobinStripeMethod() override;
  Errno resetDisk() override;
  int selectDisk(int replicaIndex, int* failureGroups) override;
  void excludeDisk(int diskIndex) override;
  StripeMethod getStripeMethod() const override { return StripeRoundRobin; }
  void display() override;
  int reselectDisk(int oldDiskIndex, int seqLen, int replicaIndex, int* failureGroups,
                   Errno* errP) override;

  // The first-replica cycle for replica 0, the replica cycle for the others.
  rr_cycle_struct* cycleFor(int replicaIndex)
  {
    return replicaIndex == 0 ? &originalCycle : &replicaCycle;
  }
  void resetAllocationCycle(rr_cycle_struct* cycle, unsigned refill);
  int getFirstDiskInAllocationCycle(rr_cycle_struct* cycle, int diskIndex);
  int getNextDiskInAllocationCycle(rr_cycle_struct* cycle, unsigned refill, int nExclude,
                                   int* excludeGroups);

 private:
  int positionInGroup(int fg, int diskIndex);
  // The moving subblocks and the allocation of the run of k disks that
  // starts at diskIndex in cycle order.
  void runSums(int diskIndex, int k, int64_t* movP, int64_t* allocP);
  int moveRun(int seqLen, int replicaIndex, int* failureGroups);
  int tryGroups(rr_cycle_struct* cycle, int nExclude, const int* excludeGroups);
  void positionReplicaCycle(int firstGroup);

  int nFailureGroups = 0;
  rr_cycle_struct originalCycle;
  rr_cycle_struct replicaCycle;
  Bitmap* choosableDisksBitmapP = nullptr;
  Bitmap* allocCycleBitmapP = nullptr;
};

class RandomStripeMethod : public BaseStripeMethod {
 public:
  explicit RandomStripeMethod(FileAllocator* fa) : BaseStripeMethod(fa) {}
  ~RandomStripeMethod() override;
  Errno resetDisk() override;
  int selectDisk(int replicaIndex, int* failureGroups) override;
  void excludeDisk(int) override {}
  StripeMethod getStripeMethod() const override { return StripeRandom; }
  void display() override;
  int reselectDisk(int oldDiskIndex, int seqLen, int replicaIndex, int* failureGroups,
                   Errno* errP) override;

 private:
  Bitmap* choosableDisksBitmapP = nullptr;
  Bitmap* replicaDisksBitmapP = nullptr;
};

class BalancedRandomStripeMethod : public BaseStripeMethod {
 public:
  BalancedRandomStripeMethod(FileAllocator* fa, StripeMethod m) : BaseStripeMethod(fa), method(m) {}
  ~BalancedRandomStripeMethod() override;
  Errno resetDisk() override;
  int selectDisk(int replicaIndex, int* failureGroups) override;
  void excludeDisk(int diskIndex) override;
  StripeMethod getStripeMethod() const override { return method; }
  void display() override;
  int reselectDisk(int oldDiskIndex, int seqLen, int replicaIndex, int* failureGroups,
                   Errno* errP) override;

  WeightedBitmap* primaryDiskmap() const { return primaryDiskmapP; }
  WeightedBitmap* replicaDiskmap() const { return replicaDiskmapP; }

 private:
  void freeMaps();

  StripeMethod method;
  WeightedBitmap* primaryDiskmapP = nullptr;
  WeightedBitmap* replicaDiskmapP = nullptr;
  Bitmap* tmpDisksBitmapP = nullptr;
};

class RestrictedStripeMethod : public BaseStripeMethod {
 public:
  RestrictedStripeMethod(FileAllocator* fa, int disk)
      : BaseStripeMethod(fa), restrictedAllocationDisk(disk) {}
  Errno resetDisk() override { return E_OK; }
  int selectDisk(int replicaIndex, int* failureGroups) override;
  void excludeDisk(int) override {}
  int isRestrictedAlloc() const override { return 1; }
  StripeMethod getStripeMethod() const override { return StripeRestricted; }
  void display() override;
  int reselectDisk(int, int, int, int*, Errno* errP) override
  {
    *errP = E_OK;
    return restrictedAllocationDisk;
  }

 private:
  // 0 when the disk may be allocated on, else why not (only traced).
  Errno whyNotAllocatable(int* availP, int* statusP, int* allocP) const;

  int restrictedAllocationDisk;
};

// Null for a method above 5 or when memory runs out.
BaseStripeMethod* newStripeMethod(FileAllocator* faP, StripeMethod method, unsigned isData,
                                  int restrictedAllocationDisk);
