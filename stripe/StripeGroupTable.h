// The node's table of file systems (StripeGroupCfg): the objects in order
// of creation, found by name, unique id or mount id and pinned with a use;
// the table mutex also guards every object's use count and exception flags.
//
// The stripe-group layer offers the file-system objects, their uses, panics
// and exception threads, and their replicated disk I/O.  From the layers
// above it takes, each registered by the layer in its own init: the
// exception kinds' handlers (the manager, the log) and their follow-ups
// (the file layer's part of another node's failure), the steps of a last
// use's teardown (file layer, log, manager, metadata controller), the file
// layer's tables of cached objects that a last use waits to see emptied,
// and the answer to failed disks (the manager, held by the disk fence).  Locks: the
// table mutex is never held with an object's sgMutex; almServerMutex comes
// before sgMutex.
#pragma once

#include "classes/basic/DiskUID.h"
#include "classes/basic/Errno.h"
#include "stripe/StripeGroup.h"
#include "tasking/ThMutex.h"

constexpr int MaxStripeGroups = 32;

// Flags of useStripeGroup.
constexpr int SG_USE_CREATE = 1;          // create the object when it is not in the table
constexpr int SG_USE_WAIT_CLEANUP = 2;    // wait while it is being cleaned up
constexpr int SG_USE_WAIT_PANIC = 4;      // wait while it has panicked (666 while still mounted here)

// What an exception kind does for one file system.
typedef void (*SGExceptionHandler)(StripeGroup* sg);

// One kind of file-system exception: its threads running for all file
// systems, their name, the handler they run for a file system and the
// part of another layer that runs after it.
struct SGExceptionTab {
  int nRunning;
  int threadName;
  SGExceptionHandler handler;
  SGExceptionHandler followUp;
};

// Binds an exception kind to its handler: the layer that owns the kind
// (the manager, the log) registers it when it starts.  Raising a kind
// that has none is an assertion failure.
void sgRegisterExceptionHandler(SGException kind, SGExceptionHandler fn);
// A layer whose own state an exception of another layer's kind touches
// registers its part here when it starts (the file layer's data shipping
// and metanodes after another node's failure); it runs after the owner's
// handler, none when null.
void sgRegisterExceptionFollowUp(SGException kind, SGExceptionHandler fn);

// The teardown of a file system after its last use, step by step in the
// order the steps run (stripe/SGUseCount.cpp); each step is the work of
// the layer that registers it when it starts.
enum SGLastUseStep : int32_t {
  sgLastUseCloseFSPrepare = 0,   // the file layer starts closing the mount: its error
  sgLastUseCloseFSFinish = 1,    // the file layer ends the close: 16 while files are held
  sgLastUseCloseLog = 2,         // the log made available (arg: the close's error) and destroyed
  sgLastUseUmount = 3,           // the manager's unmount (arg: release the log)
  sgLastUseResignMgr = 4,        // the manager role given up (arg: the reason)
  sgLastUseMgrCleanup = 5,       // the manager's data back to the constructed state
  sgLastUseMdcConfigDestroy = 6, // the metadata controller's configuration destroyed
  sgLastUseMax = 7
};

// One step's work for a file system; arg and the answer as the step says.
typedef Errno (*SGLastUseFn)(StripeGroup* sg, int arg);
// Registers the work of a step.  A step that runs with no work registered
// is an assertion failure.
void sgOnLastUse(SGLastUseStep order, SGLastUseFn fn);
// The tables of cached objects that a last use waits to find empty of the
// file system's objects (retrying while one is held): the file layer
// registers its n tables when it starts, table(i) null for one not made.
class SharedHashTab;
typedef SharedHashTab* (*SGCacheTableFn)(int index);
void sgRegisterCacheTables(SGCacheTableFn table, int n);

class StripeGroupCfg {
 public:
  static StripeGroup* stripeGroupP[MaxStripeGroups];
  static int nStripeGroups;
  static StaticThMutex SGTableMutex;
  static StaticThCond SGTableCond;
  static int minBlockSize, maxBlockSize;
  static int minDataBytesPerFullBlock, maxDataBytesPerFullBlock;
  static SGExceptionTab SGExceptionTabP[sgExceptionMax];

  // Builds the table's locks and trigger points; 0.
  static Errno init();
  static void term();

  static Errno useStripeGroup(StripeGroup** sgPP, const char* name, const DiskUID* uidP,
                              int mountId, int flags, int localId);
  static Errno useAndVerifyStripeGroup(StripeGroup** sgPP, const char* name, int cmdFd,
                                       int flags);
  // Plain lookups: the caller holds the table mutex or a use of the object.
  static StripeGroup* getStripeGroup(DiskUID uid);
  static StripeGroup* getStripeGroup(const char* name);
  // Table mutex held; the object has no use and is not kept.
  static void removeSG(StripeGroup* sgP);
  static void takeSGTableSnapshot(StripeGroup*** arrayP, int* countP);
  // The lowest file-cache share of the open file systems (100 when none
  // is lower), each file system's share as pctOf answers it (-1: none).
  static int getLowestMaxFilesToCache(int (*pctOf)(FileSystem* fsP));
  static void dump();

  // The exception threads' body: runs the handler of kind `which` for
  // every file system that needs it.
  static void exceptionHandlerBody(void* which);

  // Two-node operation: runs the two-node-down script when the last node
  // of the pair exits (defined with two-node operation).
  static void HandleLastNodeExit();
};
