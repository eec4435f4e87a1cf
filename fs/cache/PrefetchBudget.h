// The prefetch budget's instance lists and reasons (see PrefetchBudget.cpp):
// an active open instance waits on one list of its file system, or on the
// global list once a unit is assigned for a prefetch worker.
#pragma once

#include <cstdint>

enum WhichInstListEnum : int32_t {
  noInstList = 0,
  ineligibleInstList = 1,
  aboveTargetInstList = 2,
  belowTargetInstList = 3,
  gblPrefetch = 4
};

enum IneligibilityReason : int32_t {
  inelNone = 0,
  inelLogicalEOF = 1,
  inelFileEOF = 2,
  inelLargeWrite = 3,
  inelHole = 4,
  inelNoPrefetchSpecs = 5
};

const char* whichInstListName(int which);
const char* ineligibilityReasonName(int reason);

// The cap on nBuffersCouldUse of an instance that met a hole.
constexpr int HOLE_COULD_USE_CAP = 4;
