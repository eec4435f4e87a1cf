// Interim definitions of ErrorLogInterim.h.
#include "logger/ErrorLogInterim.h"

ELogSegmentWords* ELogSegP = nullptr;
