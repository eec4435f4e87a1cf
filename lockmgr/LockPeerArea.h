// What the cross-process stress test of the lock layer shares between a
// daemon process (karv_lockmgr_peer) and the host's kernel threads: the
// first record of the daemon's test segment, naming the table and the keys
// that the kernel threads may use.
#pragma once

#include <atomic>
#include <cstdint>

#include "tasking/TaskingTestEnv.h"

class SharedHashTab;

constexpr uint64_t LOCK_PEER_AREA = TEST_SEGMENT_ADDR + 16384;   // first test record
constexpr int LOCK_PEER_KERNEL_KEYS = 4;    // keys 0-3: kept cached by the daemon
constexpr int LOCK_PEER_KEYS = 12;          // keys 4-11: the daemon's own churn
constexpr int LOCK_PEER_ROUNDS = 3000;

struct LockPeerArea {
  SharedHashTab* htP;
  std::atomic<int> ready;        // the daemon built the table and its objects
  std::atomic<long> daemonRounds;
  std::atomic<int> daemonDone;
  std::atomic<int> kernelDone;
  std::atomic<int> verdict;      // 1: the daemon found its table whole at the end
};

// The same for byte-range locks: daemon and kernel threads lock ranges of one
// file whose record, global slots and anchor lie in the daemon's segment.
struct SharedSeg;
struct BRTestFile;
constexpr int BRL_PEER_THREADS = 6;
constexpr int BRL_PEER_ROUNDS = 2000;

struct BRLPeerArea {
  SharedSeg* segP;               // the header that holds the global pool's anchor
  BRTestFile* fileP;
  std::atomic<int> ready;
  std::atomic<long> daemonRounds;
  std::atomic<int> daemonBad;    // unexpected results of the daemon's lockers
  std::atomic<int> daemonDone;
  std::atomic<int> kernelDone;
  std::atomic<int> verdict;      // 1: slots and lists whole at the end
};
