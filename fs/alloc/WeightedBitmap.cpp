// The weighted disk bitmap: cycles of weighted draws without replacement
// over the disks that both source bitmaps allow.
#include "fs/alloc/WeightedBitmap.h"

#include <new>

#include "classes/basic/RandomInteger.h"
#include "fs/alloc/BaseAllocMap.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"

// Draws disks at random in proportion to weights, each draw costing one unit. The current bitmap
// is the AND of the two sources minus the disks without a whole unit left, so a set bit means a
// weight of at least 1. Weights come in through AssignWeights or the initial array, then
// findRandomOneBit picks a disk and decrementWeight charges for it, until -1 calls for
// RefreshWeights. The source bitmaps are borrowed and must outlive the object. Nothing here takes
// a lock, so callers have to serialize access.
WeightedBitmap::WeightedBitmap(const Bitmap* base, const Bitmap* second)
    : baseMapP(base), secondMapP(second), currentBaseMapP(nullptr), cycleLength(0),
      weightVersion(0), initWeightP(nullptr), currentWeightP(nullptr)
{
  ASSERT_TEXT(baseMapP != nullptr, "baseMapP != __null");
  ASSERT_TEXT(baseMapP->getSize() <= MaxDisks, "baseMapP->getSize() <= 2048");
  int n = baseMapP->getSize();
  currentBaseMapP = newBitmap(n, ZeroBit);
  // The parentheses zero the array, so no disk can be drawn before weights are assigned.
  initWeightP = new (std::nothrow) float[n]();
  currentWeightP = new (std::nothrow) float[n]();
}

WeightedBitmap::~WeightedBitmap()
{
  delete currentBaseMapP;
  delete[] initWeightP;
  delete[] currentWeightP;
}

// The constructor cannot return an error, so a failed allocation shows up here as a null pointer
// or an invalid bitmap.
bool WeightedBitmap::isValid() const
{
  return currentBaseMapP != nullptr && currentBaseMapP->isValid() && initWeightP != nullptr &&
         currentWeightP != nullptr;
}

WeightedBitmap* newWeightedBitmap(const Bitmap* base, const Bitmap* second)
{
  if (base == nullptr || second == nullptr || base->getSize() != second->getSize())
    return nullptr;
  WeightedBitmap* wb = new (std::nothrow) WeightedBitmap(base, second);
  // Deleting a half-built object works because delete accepts the null members.
  if (wb != nullptr && !wb->isValid()) {
    delete wb;
    return nullptr;
  }
  return wb;
}

// The copy takes over the cycle at the point it has reached, with its own weights and current
// bits. Both objects still refer to the same sources, so a change there reaches each of them at
// its next refill.
WeightedBitmap* copyWeightedBitmap(const WeightedBitmap* wb)
{
  WeightedBitmap* c = newWeightedBitmap(wb->baseMapP, wb->secondMapP);
  if (c == nullptr)
    return nullptr;
  Bitmap::COPY(wb->currentBaseMapP, c->currentBaseMapP);
  c->cycleLength = wb->cycleLength;
  c->weightVersion = wb->weightVersion;
  for (int d = 0; d < wb->getSize(); d++) {
    c->initWeightP[d] = wb->initWeightP[d];
    c->currentWeightP[d] = wb->currentWeightP[d];
  }
  return c;
}

Errno WeightedBitmap::AssignWeights(BaseAllocMap* map, StripeMethod method, unsigned isData)
{
  Errno err = map->getAllocWeights(method, isData, initWeightP, &weightVersion);
  // On an error the running cycle keeps its current weights and bits.
  if (err == E_OK)
    assignInitialWeights();
  return err;
}

// Unlike a refill this overwrites the current weights, so earlier remainders are lost. A disk with
// an initial weight below 1 starts at 0, not at its fraction: 0.5 gives 0 now, 0.5 after one
// refill and 1.0, a draw, after the second.
void WeightedBitmap::assignInitialWeights()
{
  Bitmap::AND(baseMapP, secondMapP, currentBaseMapP);
  Bit old;
  for (int d = 0; d < getSize(); d++) {
    if (currentBaseMapP->testBit(d) && initWeightP[d] >= 1.0f) {
      currentWeightP[d] = initWeightP[d];
    } else {
      currentWeightP[d] = 0;
      currentBaseMapP->setToZero(d, &old);
    }
  }
  recomputeCycleLength();
}

void WeightedBitmap::RefreshWeights()
{
  Bitmap::AND(baseMapP, secondMapP, currentBaseMapP);
  Bit old;
  for (int d = 0; d < getSize(); d++) {
    if (!currentBaseMapP->testBit(d)) {
      // A disk barred by a source loses its remainder, so it comes back with its initial weight
      // alone.
      currentWeightP[d] = 0;
      continue;
    }
    // Adding keeps what the last cycle left: a weight of 1.5 gives one draw, leaves 0.5, and is
    // refilled to 2.0 for two draws.
    currentWeightP[d] += initWeightP[d];
    // Only the bit is cleared; the fraction stays for the next refill to build on.
    if (currentWeightP[d] < 1.0f)
      currentBaseMapP->setToZero(d, &old);
  }
  recomputeCycleLength();
}

void WeightedBitmap::recomputeCycleLength()
{
  // Set when a cycle starts and not lowered by draws or removals; numberOfOnes gives what is left.
  cycleLength = numberOfOnes(nullptr);
}

bool WeightedBitmap::drawable(int d, const Bitmap* excludeP) const
{
  return currentBaseMapP->testBit(d) && (excludeP == nullptr || excludeP->testBit(d) == 0);
}

// Counts whole units of weight, not disks: weights 3, 1 and 0.5 give 4.
int WeightedBitmap::numberOfOnes(const Bitmap* excludeP) const
{
  int n = 0;
  for (int d = 0; d < getSize(); d++)
    if (drawable(d, excludeP))
      n += int(currentWeightP[d]);
  return n;
}

// Counts units from 1. With weights 3 and 1, units 1 to 3 fall on disk 0 and unit 4 on disk 1. The
// caller must keep i within numberOfOnes for the same excludeP, or the assertion fires.
int WeightedBitmap::findIthOneBit(int i, const Bitmap* excludeP) const
{
  int sum = 0;
  for (int d = 0; d < getSize(); d++) {
    if (!drawable(d, excludeP))
      continue;
    sum += int(currentWeightP[d]);
    if (sum >= i)
      return d;
  }
  ASSERT_FAIL("\"one bit\" == \"not found\"");
  return -1;
}

// Choosing does not charge the disk; the caller does that with decrementWeight. A result of -1
// means the cycle is used up or excludeP covers the disks that remain.
int WeightedBitmap::findRandomOneBit(const Bitmap* excludeP) const
{
  int n = numberOfOnes(excludeP);
  if (n <= 0)
    return -1;
  // Adding 1 gives the range 1..n; a 0 would also land on the first drawable disk and favour it.
  int r = int(RandomInteger::lockedRandom() % n) + 1;
  int index = findIthOneBit(r, excludeP);
  ASSERT_TEXT(currentBaseMapP->testBit(index), "currentBaseMapP->testBit(index)");
  ASSERT_TEXT(excludeP == nullptr || excludeP->testBit(index) == 0,
              "(excludeP == __null) || (excludeP->testBit(index) == 0)");
  return index;
}

void WeightedBitmap::decrementWeight(int index)
{
  ASSERT_TEXT(index >= 0 && index < currentBaseMapP->getSize(),
              "(index >= 0) && (index < currentBaseMapP->getSize())");
  ASSERT_TEXT(currentWeightP[index] >= 1.0f, "currentWeightP[index] >= 1.0");
  currentWeightP[index] -= 1.0f;
  // A remainder such as 0.5 is kept, but the disk cannot be drawn again in this cycle.
  if (currentWeightP[index] < 1.0f) {
    Bit old;
    Errno err = currentBaseMapP->setToZero(index, &old);
    ASSERT(err == E_OK);
  }
}

Errno WeightedBitmap::setToZero(int index)
{
  if (index < 0 || index >= getSize())
    return E_INVAL;
  // The fraction goes too, so the disk's next refill starts from nothing.
  currentWeightP[index] = 0;
  Bit old;
  return currentBaseMapP->setToZero(index, &old);
}

int WeightedBitmap::testBit(int index) const
{
  return currentBaseMapP->testBit(index) && currentWeightP[index] >= 0 ? 1 : 0;
}

void WeightedBitmap::copyCurrentDiskmap(Bitmap* target) const
{
  Bitmap::COPY(currentBaseMapP, target);
}

namespace {

void displayBits(const char* name, const Bitmap* b)
{
  if (b == nullptr) {
    dprintf("    %s: NULL\n", name);
    return;
  }
  dprintf("    %s[%d]: ", name, b->getSize());
  for (int d = 0; d < b->getSize(); d++)
    dprintf("%d", b->testBit(d));
  dprintf("\n");
}

void displayWeights(const char* name, const float* w, int n)
{
  if (w == nullptr) {
    dprintf("    %s: NULL\n", name);
    return;
  }
  dprintf("    %s:", name);
  for (int d = 0; d < n; d++)
    dprintf(" %8f", w[d]);
  dprintf("\n");
}

}  // namespace

void WeightedBitmap::display(const char* label) const
{
  // With -1 the loop in displayWeights prints no values.
  int n = baseMapP != nullptr ? baseMapP->getSize() : -1;
  dprintf("    %s WeightedBitmap: 0x%lX size=%d\n", label, (unsigned long)this, n);
  displayBits("initBase", baseMapP);
  displayBits("currBase", currentBaseMapP);
  dprintf("    Weight version %d\n", weightVersion);
  displayWeights("init", initWeightP, n);
  displayWeights("curr", currentWeightP, n);
  dprintf("   Length of allocation cycle %d\n", cycleLength);
}

void displayWeightedBitmap(const WeightedBitmap* wb, const char* label)
{
  if (wb == nullptr)
    dprintf("    %s WeightedBitmap: NULL\n", label);
  else
    wb->display(label);
}
