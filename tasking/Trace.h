// Trace records: 53 trace classes, each with a level byte; a trace point of
// level n writes one binary or text record to the trace device when its
// class's level is above n.  The levels are a private array until the
// shared segment exists; the segment then takes them over by pointing
// TraceFlagsP at its own copy (and back at the cleanup).
#pragma once

#include <cstdint>

constexpr int TRACE_CLASS_COUNT = 53;
constexpr int TRACE_LEVEL_MAX = 127;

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

struct TraceName {
  const char* name;
  const char* description;
};
// The class table in class order, ended by a null pair.
extern const TraceName TraceNamesP[TRACE_CLASS_COUNT + 1];

extern unsigned char PrivateTraceFlagsArray[TRACE_CLASS_COUNT];
extern unsigned char* volatile TraceFlagsP;

// Moves the levels in use into levels (53 bytes) and makes them the ones in
// use: the segment creation passes its copy, the cleanup
// PrivateTraceFlagsArray, so tracing works to the last step of a shutdown.
void moveTraceLevelsTo(unsigned char* levels);

// Descriptor of the trace device; negative while it is closed.
extern int TraceDevHandle;
constexpr const char* TRACE_DEVICE = "/dev/trace0";

// Opens the trace device write-only unless it is open.  Returns the
// descriptor or a negative value.
int openTraceDevice(const char* path = TRACE_DEVICE);
void closeTraceDevice();

// One binary record: `wordCount` 32-bit argument words; with stringPosition
// 0-19 a string (const char*) follows that many words in the argument list;
// with 251 one 64-bit value (uint64_t) follows the words.
void _STrace(unsigned int hook, int wordCount, int stringPosition, ...);
// One text record, formatted with vsnprintf and cut to 503 characters.
void _XTrace(unsigned int hook, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Pairs of class name and level ("fs 9 tm 200", "all 0"); returns 0, or -1
// after printing why on standard error.  Pairs before an error stay set.
int traceCommand(const char* text);

// Sets one class's level (clamped to 0-127) and tells the kernel module.
void setTraceLevel(int traceClass, int level);

#define TRACE_ON(cls, level) ((int)TraceFlagsP[(cls)] > (int)(level))

// Trace points: one byte load and compare when the class is off.
#define TRACE_S(cls, level, hook, nWords, pos, ...)                          \
  do {                                                                       \
    if (TRACE_ON(cls, level))                                                \
      _STrace((hook), (nWords), (pos), ##__VA_ARGS__);                       \
  } while (0)
#define TRACE_X(cls, level, hook, ...)                                       \
  do {                                                                       \
    if (TRACE_ON(cls, level))                                                \
      _XTrace((hook), __VA_ARGS__);                                          \
  } while (0)
