// LogRecordType: the types of the records of a node's recovery log, and
// CompoundLogRecordKind: how a record takes part in a compound record.  The
// record formats belong to the log's users; this header fixes the numbers
// and their printed names (LogRecTypeToString).
#pragma once

enum LogRecordType : int {
  lrtUnused = 0,
  lrtTest = 1,
  lrtTestVar = 2,
  lrtAlloc = 3,
  lrtDealloc = 4,
  lrtAllocSegDone = 5,
  lrtIalloc = 6,
  lrtIdealloc = 7,
  lrtIallocRegionDone = 8,
  lrtOldRepInodeWrite = 9,
  lrtBeginRepLLIndblockWrite = 10,
  lrtOldRepDataWrite = 11,
  lrtUpdateDone = 12,
  lrtBeginWWInodeWrite = 13,
  lrtTestCompoundBegin = 14,
  lrtTestCompoundContinue = 15,
  lrtTestCompoundEnd = 16,
  lrtDirEntryInsert = 17,
  lrtDirEntryDelete = 18,
  lrtFileCreate = 19,
  lrtFileNlinkChange = 20,
  lrtDirCreate = 21,
  lrtSymlinkCreate = 22,
  lrtImarkToBeDeleted = 23,
  lrtMknodCreate = 24,
  lrtBeginRepInodeWrite = 25,
  lrtBeginRepDataWrite = 26,
  lrtFileDestroy = 27,
  lrtUnused2 = 28,
  lrtExtendedAttrUpdate = 29,
  lrtIndirectCreate = 30,
  lrtIndirectPtrChange1 = 31,
  lrtFilePtrChange1 = 32,
  lrtIndirectPtrChange2 = 33,
  lrtFilePtrChange2 = 34,
  lrtFileSizeChange = 35,
  lrtFileIndLevelChange = 36,
  lrtBeginRepIndblockWrite = 37,
  lrtDeallocMultiple = 38,
  lrtSnapIndirectCreate = 39,
  lrtSnapIndirectPtrChange1 = 40,
  lrtSnapIndirectPtrChange2 = 41,
  lrtSnapFileNlinkChange = 42,
  lrtSnapFileSizeChange = 43,
  MAX_LOG_RECORD_TYPE = 43,
};

enum CompoundLogRecordKind : int {
  SingleLogRec = 0,
  BeginCompoundRec = 1,
  ContCompoundRec = 2,
  EndCompoundRec = 3,
};

// The name of a log record type; "Unknown  LogRecType" for any other value.
const char* LogRecTypeToString(int type);
