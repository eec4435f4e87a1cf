// Interim definitions of ErrorLogInterim.h.
#include "logger/ErrorLogInterim.h"

ELogSegmentWords* ELogSegP = nullptr;
__attribute__((weak)) const char* karvd_path = nullptr;
