// The command program's rendering of the daemon's print records: the
// arguments are decoded from the record by the record's own format and then
// formatted with the program's text, one conversion at a time (a va_list
// cannot be rebuilt from memory).
#pragma once

#include "cfgmgr/FormatWalk.h"
#include "classes/basic/Errno.h"

constexpr int CMD_MAX_ARGS = 64;

struct CmdArgValue {
  FmtArgKind kind;
  long long i;       // fmtInt, fmtLong, fmtLongLong, fmtChar
  double d;          // fmtDouble
  const char* s;     // fmtString: inside the record's argument bytes
};

// Decodes the arguments that follow `format` in a record: bytes hold
// argBytes + stringBytes bytes.  74 when they do not fit what the format
// asks, or the format is invalid.
Errno decodeCmdArgs(const char* format, const unsigned char* bytes, int argBytes,
                    int stringBytes, CmdArgValue* vals, int* n);

// Formats text with the decoded arguments into out (always terminated);
// false when text's conversions do not match the arguments' kinds.
bool formatCmdText(char* out, int size, const char* text, const CmdArgValue* vals, int n);

// A whole print record (header first, `length` bytes) as the program shows
// it: the catalogue text of its set and number, or its own format; 74 for a
// malformed record.  *used is the record's length.
Errno printRecordText(const unsigned char* rec, int length, int* used, char* out, int size);
