// The error log's pointer at the shared segment's words (ErrorLogSegment.h).
#include "logger/ErrorLogSegment.h"

ELogSegmentWords* ELogSegP = nullptr;
