// WeightedBitmap: draws disks at random in proportion to per-disk weights,
// using one unit of the drawn disk's weight per draw; a cycle ends when no
// disk has a whole unit left, and the refill carries the fractions over.
// Used by the balanced random stripe method under its allocator's mutex.
#pragma once

#include "classes/basic/Bitmap.h"
#include "classes/basic/Errno.h"
#include "fs/alloc/StripeMethod.h"

class BaseAllocMap;

class WeightedBitmap {
 public:
  static constexpr int MaxDisks = 2048;

  WeightedBitmap(const Bitmap* base, const Bitmap* second);
  ~WeightedBitmap();
  WeightedBitmap(const WeightedBitmap&) = delete;
  WeightedBitmap& operator=(const WeightedBitmap&) = delete;

  // The map's weights for the method and kind of block, then a new cycle.
  Errno AssignWeights(BaseAllocMap* map, StripeMethod method, unsigned isData);
  // A new cycle from weights already in the initial array.
  void assignInitialWeights();
  void RefreshWeights();

  int findRandomOneBit(const Bitmap* excludeP) const;
  void decrementWeight(int index);
  Errno setToZero(int index);
  int testBit(int index) const;
  int numberOfOnes(const Bitmap* excludeP) const;
  int findIthOneBit(int i, const Bitmap* excludeP) const;
  void copyCurrentDiskmap(Bitmap* target) const;
  void display(const char* label) const;

  int getSize() const { return baseMapP->getSize(); }
  int getCycleLength() const { return cycleLength; }
  int getWeightVersion() const { return weightVersion; }
  float* initialWeights() { return initWeightP; }
  float currentWeight(int index) const { return currentWeightP[index]; }
  bool isValid() const;

 private:
  friend WeightedBitmap* copyWeightedBitmap(const WeightedBitmap* wb);
  bool drawable(int d, const Bitmap* excludeP) const;
  void recomputeCycleLength();

  const Bitmap* baseMapP;
  const Bitmap* secondMapP;
  Bitmap* currentBaseMapP;
  int cycleLength;
  int weightVersion;
  float* initWeightP;
  float* currentWeightP;
};

// Null when either source is missing, their sizes differ, or memory runs out.
WeightedBitmap* newWeightedBitmap(const Bitmap* base, const Bitmap* second);
WeightedBitmap* copyWeightedBitmap(const WeightedBitmap* wb);
// Dumps a missing object too.
void displayWeightedBitmap(const WeightedBitmap* wb, const char* label);
