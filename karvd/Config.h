// The configuration file "karv.cfg": read in two passes at start-up (pass 1
// process settings, pass 2 the shared segment's values and what depends on
// pass 1 or on the running system), then cross-checked by check_cfg.  The
// value parsers are shared with the run-time control command.
#pragma once

#include <cstdint>

#include "classes/basic/NodeAddr.h"

// One configured number; all ones means "no value".
class ConfigExpr {
 public:
  static constexpr int64_t NoValue = -1;

  ConfigExpr() : value(NoValue) {}
  // Decimal digits with an optional k/K (x 1024) or m/M (x 1048576) suffix,
  // blanks around, then the end or a "#" comment.  Anything else prints the
  // bad-entry message and leaves no value.
  void parse(const char* text);
  bool hasValue() const { return value != NoValue; }

  // 0 to 2^31 - 1 is taken, anything else ignored.  With a name, values
  // outside [min, max] are clamped with the range message.
  void getValue(int* setting) const;
  void getValue(int* setting, const char* name, int64_t min, int64_t max) const;
  void getValue64(int64_t* setting, const char* name, int64_t min, int64_t max) const;

  int64_t value;
};

// The configuration directory (option -d) and the full file name, built on
// the first parse_cfg as the directory, "/" and the file name.
extern const char* ConfigDirP;
extern char* configFileNameP;

// Reads the configuration file in the given pass.  A null name (no
// configuration file) returns 0 at once.  Returns 0, or -1 when the file
// cannot be opened or read.
int parse_cfg(const char* fileName, int pass);
// Cross-checks after pass 2; returns 0.
int check_cfg();
// While set (by the control command, for its own thread), the reader's
// range and bad-entry messages are also handed to it as text.
extern thread_local void (*cfgMessageEcho)(const char* text);
// "Bad config file entry" for the line being read.
void cfgBadEntry();
// Reports a bad configured value found by another subsystem.
void cfg_error(const char* name, int value);

// "yes", "true", "1" are true; "no", "false", "0" false (any case).  Anything
// else is a bad entry and false, the empty text too unless emptyIsYes.
int getBooleanValue(const char* text, bool emptyIsYes);
// True when text is a boolean (its value in *flag); otherwise false.
bool isBooleanOrString(const char* text, int* flag);
// First word of the text as a dotted address or host name; a bad one
// prints the bad-entry message and gives all ones.
IpAddr parseIpAddr(const char* text);
void strToLower(char* text);
// Copies one line (at most limit bytes, or through the next newline) from
// src, which ends at end; returns where the next line starts.
const char* fgetsCopy(char* dest, int limit, const char* src, const char* end);
// A "[item, ...]" line: sets *applies to whether the lines that follow apply
// on this node.
void handleMultiNodeOverrideLine(const char* line, int* applies);
// Pairs of trigger-point name and count; each pair is printed and armed.
void triggerCommand(const char* text);
