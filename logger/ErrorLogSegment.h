// What the error log needs of other subsystems: the
// error-log words of the shared segment header, the configuration value
// AssertOnStructureError (defined with the settings, karvd/ConfigSettings.cpp)
// and the daemon's program path.
#pragma once

#include <cstdint>

// The segment header's error-log words (87 enable, 88 written, 89 failed)
// and its program name.  The shared segment points ELogSegP at them while
// the segment is valid; null means no valid segment.
struct ELogSegmentWords {
  volatile uint32_t* enable;
  volatile uint32_t* written;
  volatile uint32_t* failed;
  const char* programName;
};
extern ELogSegmentWords* ELogSegP;

// Configuration: turn structure errors into assertion failures (default 0).
extern int AssertOnStructureError;

// The daemon's own program path, kept by the process entry for tracebacks
// (karvd/Startup.cpp); null in other programs (logger/ErrorLogDefaults.cpp),
// whose tracebacks use the running program's file.
extern const char* karvd_path;
