// Names of the short enumerations that dumps, traces and error texts print.
// Each function returns a constant text; a value outside the enumeration
// gives "Unknown  " followed by the function's name without "ToString".
// The long families have their own headers: MutexNames.h, CondvarNames.h,
// ThreadNames.h, LogRecordTypes.h, VrcMsgNames.h and WaitReasons.h.
#pragma once

// byte-range lock mode BRLock::BRLockMode
const char* brmodeToString(int v);

// LkObj::LockModeEnum
const char* lockmodeToString(int v);

// lock-object type
const char* objtypeToString(int v);

// object class of the shared hash tables
const char* objclassToString(int v);

// cached-object status
const char* objstatusToString(int v);

// returnable object type of the token manager
const char* retObjTypeToString(int v);

// client token state
const char* stateToString(int v);

// page-pool buffer queue
const char* BufferQueue_tToString(int v);

// BufferType
const char* BufferTypeToString(int v);

// log record compound kind
const char* CompoundKindToString(int v);

// log file status
const char* LogStatusToString(int v);

// file-system exception
const char* SGExceptionToString(int v);

// SGStatus
const char* SGStatusToString(int v);

// events-exporter operation
const char* EventsExporterToString(int v);

// open-instance access pattern
const char* accessPatternToString(int v);

// prefetch strategy
const char* prefetchStrategyToString(int v);

// prefetch ineligibility reason
const char* ineligibilityReasonToString(int v);

// buffer list of a file
const char* whichBufListEnumToString(int v);

// open-instance list
const char* whichInstListEnumToString(int v);

// cluster type
const char* cluster_typeToString(int v);

// connection state of the inter-node communication
const char* llcStatusToString(int v);

// status of one destination of an RPC
const char* vrcStatusToString(int v);

// disk operation
const char* diskopToString(int v);

// data-shipping mode
const char* dsModeToString(int v);

// metanode status bits
const char* mnodestatusToString(int v);

// inode status
const char* inodestatusToString(int v);

// file-system commands of the vrfsattr call
const char* vrfsattrcmdToString(int v);

// per-file commands of the vrfattr call
const char* vrfattrcmdToString(int v);
