// The keyword table of the configuration file: for each keyword its pass,
// how its value is read, its range and the setting it stores into.  Shared
// by the file reader and the run-time control command.
#pragma once

#include <cstddef>
#include <cstdint>

enum CfgKind {
  cfgIgnored,     // accepted and ignored
  cfgInt,         // 32-bit number, clamped to [min, max] when ranged
  cfgInt64,       // 64-bit number, clamped to [min, max]
  cfgBool,        // yes/no
  cfgText,        // the value as it stands
  cfgSegInt,      // 32-bit number in a shared-segment field
  cfgSegBool,     // boolean in a shared-segment field
  cfgSpecial,     // read by its own routine
};

struct CfgKeyword {
  const char* keyword;       // lower case
  int pass;
  CfgKind kind;
  const char* name;          // name in range messages
  bool ranged;
  int64_t min, max;
  void* setting;             // process setting, or null
  size_t segOffset;          // field of the segment header for cfgSeg* kinds
  void (*special)(const char* value);
};

// The entry of a lower-case keyword, or null.
const CfgKeyword* findCfgKeyword(const char* keyword);
// Reads the value into the keyword's setting.
void applyCfgKeyword(const CfgKeyword* kw, const char* value);

extern const CfgKeyword CfgKeywords[];
extern const int CfgKeywordCount;
