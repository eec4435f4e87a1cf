// The registry of log record types: for each LogRecordType its field format,
// flags, largest length and redo routine.  The subsystems that own the types
// register them at start-up; the log's writer and reader check every record
// against its entry.
#pragma once

#include "classes/basic/Errno.h"
#include "classes/basic/LogRecordTypes.h"
#include "tasking/ThMutex.h"

class StripeGroup;
class LogRecovery;
class LogFile;

// Flags of a record type.
constexpr int LRF_RES_REQUIRED = 1;   // appended only against space reserved before
constexpr int LRF_NON_BLOCKING = 2;   // no room fails with 213 instead of waiting for a wrap
constexpr int LRF_COMPOUND = 4;       // records are parts of compound records

// The redo routine of a type: called by log replay positioned just behind
// the record header; it reads the fields itself.
typedef Errno (*LogRecoverFn)(StripeGroup* sgP, LogRecovery* recP, LogFile* logP,
                              LogRecordType type, long long lsn, int pass, unsigned int* eofP);

struct LogTypeDesc {
  char* fmtP;               // private copy of the format; null while unregistered
  LogRecoverFn recoverFn;
  int resRequired;
  int maxLen;               // header and fields without variable data
  int hasVarField;
  int nonBlocking;
  int isCompound;
};

class LogConfig {
 public:
  static LogTypeDesc typeDesc[MAX_LOG_RECORD_TYPE + 1];
  // Serialises registrations (the log-file class mutex).
  static StaticThMutex classMutex;

  // Once at start-up, before the file-system layer's class initialisers
  // register their types: clears the registry, initialises the log's
  // classes and registers the replicated-update types.
  static void classInit();
  // Registers a type; a second registration must carry the same format and
  // changes nothing.  0, or 12 when the format cannot be copied.
  static Errno registerLogRecordFormat(LogRecordType type, const char* fmtP,
                                       LogRecoverFn recoverFn, int flags);
  // The largest length of a record of format fmtP without variable data:
  // its header and each field's largest size.
  static int calcMaxLen(const char* fmtP, int* hasVarFieldP);
  // Every type's format and flags as the log format fixes them; null for
  // type 0.
  static const char* specifiedFormat(LogRecordType type);
  static int specifiedFlags(LogRecordType type);
};

// What classInit asks of the log's other classes: the log-file class and
// the update logger's class state.
void LogFileClassInit();
void UpdateLoggerClassInit();

// Redo routines of the replicated-update records.
Errno RecoverReplicatedInodeOrLLIndBlock(StripeGroup*, LogRecovery*, LogFile*, LogRecordType,
                                         long long, int, unsigned int*);
Errno RecoverReplicatedBlockAndInode(StripeGroup*, LogRecovery*, LogFile*, LogRecordType,
                                     long long, int, unsigned int*);
Errno RecoverUpdateDone(StripeGroup*, LogRecovery*, LogFile*, LogRecordType, long long, int,
                        unsigned int*);
