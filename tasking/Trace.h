// Trace records: 53 trace classes, each with a level byte; a trace point of
// level n writes a record to the trace device when its class's level is
// above n.  Interim form: the writers take their arguments and return, and
// the trace command keeps the last text it was given.
#pragma once

constexpr int TRACE_CLASS_COUNT = 53;

enum TraceClass : int {
  TRACE_ALLOC = 0, TRACE_ALLOCMGR, TRACE_BASIC, TRACE_BRL, TRACE_CLEANUP,
  TRACE_CMD, TRACE_DEFRAG, TRACE_WBX, TRACE_DISK, TRACE_DMAPI, TRACE_DS,
  TRACE_ERRLOG, TRACE_FS, TRACE_FSCK, TRACE_UNUSED14, TRACE_IO, TRACE_KLOCKL,
  TRACE_KTARN, TRACE_LOCK, TRACE_LOG, TRACE_MALLOC, TRACE_MB, TRACE_MEMMGR,
  TRACE_MNODE, TRACE_MSG, TRACE_MUTEX, TRACE_PERFMON, TRACE_PGALLOC, TRACE_PIN,
  TRACE_PIT, TRACE_QUOTA, TRACE_QW, TRACE_TASKING, TRACE_THREAD, TRACE_TM,
  TRACE_VR, TRACE_USER1, TRACE_USER2, TRACE_VNODE, TRACE_VNOP, TRACE_BLOCK,
  TRACE_DENTRY, TRACE_INODE, TRACE_FILE, TRACE_SUPER, TRACE_SHARED, TRACE_NSD,
  TRACE_DISKLEASE, TRACE_SMB, TRACE_UNUSED49, TRACE_SEC, TRACE_MEVROLA,
  TRACE_KERNEL,
};

extern unsigned char* volatile TraceFlagsP;

void _STrace(unsigned int hook, int wordCount, int stringPosition, ...);
void _XTrace(unsigned int hook, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Pairs of class name and level; returns 0 or -1.
int traceCommand(const char* text);

#define TRACE_ON(cls, level) ((int)TraceFlagsP[(cls)] > (int)(level))

#define TRACE_X(cls, level, hook, ...)                                       \
  do {                                                                       \
    if (TRACE_ON(cls, level))                                                \
      _XTrace((hook), __VA_ARGS__);                                          \
  } while (0)
