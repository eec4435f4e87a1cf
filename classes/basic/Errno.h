// Errno: the result type of nearly every function of the system.
// 0 is success; values below 200 are Unix error numbers in the system's own
// internal numbering (the same as Linux's up to 34, different above); values
// from 200 up are the system's own codes.  Conversions at the system-call and
// command boundaries live in ErrnoMap.h.
#pragma once

typedef int Errno;

// Classic numbers, internal numbering.  0-34 agree with Linux.
enum : Errno {
  E_OK = 0,
  E_PERM = 1,
  E_NOENT = 2,
  E_SRCH = 3,
  E_INTR = 4,
  E_IO = 5,
  E_NXIO = 6,
  E_2BIG = 7,
  E_BADF = 9,
  E_CHILD = 10,
  E_AGAIN = 11,
  E_NOMEM = 12,
  E_ACCES = 13,
  E_FAULT = 14,
  E_BUSY = 16,
  E_EXIST = 17,
  E_XDEV = 18,
  E_NODEV = 19,
  E_NOTDIR = 20,
  E_ISDIR = 21,
  E_INVAL = 22,
  E_NFILE = 23,
  E_MFILE = 24,
  E_NOTTY = 25,
  E_FBIG = 27,
  E_NOSPC = 28,
  E_SPIPE = 29,
  E_ROFS = 30,
  E_MLINK = 31,
  E_PIPE = 32,
  E_DOM = 33,
  E_RANGE = 34,
  // Above 34 the internal numbering is the system's own.
  E_WOULDBLOCK = 41,   // a non-blocking lock request that would wait
  E_DEADLK = 45,
  E_STALE = 52,
  E_CONNREFUSED = 79,
  E_TIMEDOUT = 78,
  E_HOSTDOWN = 80,
  E_HOSTUNREACH = 81,
  E_NOSYS = 109,
  E_NOT_MOUNTED = 116,   // the mount is not served by the daemon
  E_NOT_FORMATTED = 126,   // no valid descriptor or label: the disk is not formatted

  // The system's own codes.  One enumeration with the classic numbers, so
  // that a choice between two codes has one type.
  E_INVALID_OBJ = 205,     // a lock request that demands a valid object met an invalid one
  E_LOG_WRAP = 213,        // the log must wrap first
  E_VALIDATE = 214,        // a metadata record failed validation on read
  E_VALIDATE_INCOMPLETE = 234,   // a block written back by log replay is not complete
  E_NOT_IN_NODE_TABLE = 215,   // a joining node has no entry in the leader's node table
  E_BLOCK_TOO_BIG = 215,   // a block size above the largest buffer size
  E_DISK_UNAVAIL = 217,
  E_NO_REPLICA_WRITTEN = 218,  // no replica of a block could be written
  E_BLOCK_MOVED = 116,     // a record is moving or its cached address is stale
  E_HOLE = 238,            // the block lies beyond the tree or has no address
  E_NO_ALLOC_DISKS = 215,  // a stripe method found no disk at all
  E_FEW_FAILURE_GROUPS = 219,  // more replicas asked than failure groups available
  E_NO_REPLICA_SPACE = 220,    // not enough space for the replicas asked
  E_DISK_CONFIG_CHANGED = 223, // the disks changed under an allocator: start again
  E_VER_MISMATCH = 232,    // a peer's daemon version lies outside a request's range
  E_NODE_FAILED = 233,     // a node failed or is unknown
  E_NO_MNODE = 235,        // no metanode
  E_SENDER_FAILED = 248,   // the sender of a message failed since it arrived
  E_NO_REPLY = 303,        // an RPC handler's one-way message gets no reply
  E_CONN_BROKE = 304,      // a connection is broken and its failure deadline runs
  E_REPLIED = 306,         // an RPC handler sent its own error reply
  E_FORMAT = 236,          // unsupported format
  E_DAEMON_DEATH = 307,
  E_DM_EVENTBOX_GONE = 678,   // the daemon gave the data-management event box up
  E_PANIC = 666,
  E_INCOMPATIBLE_VERSION = 673,   // incompatible daemon versions
  E_NO_MGR = 212,          // a failed file-system manager gets no successor
  E_NOT_CC_MGR = 231,      // the asked node is not the configuration manager
  E_NOT_MANAGER = 231,     // the asked node is not the file-system manager
  E_TOO_MANY_NODES = 247,  // more nodes than the node table holds
  E_FS_DELETED = 253,      // the file system was deleted
  E_NO_QUORUM = 668,
  E_NOTREADY = 125,        // not ready: disk leasing is off at the configuration manager, or no node directory yet
  E_NO_DISK_LEASE = 714,   // no disk lease while the configuration manager is down
  E_FENCE_CMD_FAILED = 707,   // a fence command ended with a positive exit status
  E_PROPAGATE = 715,       // a cluster-wide setting did not reach every node
  E_NAMETOOLONG = 36,
  // The token layer's answers.
  E_TM_RECOVERING = 85,      // the token server failed or is recovering: wait for its recovery, then resend
  E_TM_STALE_REQUEST = 242,  // a request older than the last one accepted: renumber and resend
  E_TM_NOT_SERVER = 301,     // not the token server: pause, then resend
  E_CONDITIONAL_OK = 708,    // a conditional success: the mode is held and must be released
  // The codes of the recovery log.
  E_RECORD_MIGRATING = 116,      // beginUpdate with noWait while the record's block is being migrated
  E_LOG_HEADER_TOO_LARGE = 90,   // the log's header does not fit in a block
  E_LOG_NO_REPLICA = 218,        // no replica of the log is left
  E_LOG_HELPER_DONE = 115,       // a helper pass of a wrap found no error
  E_SPARE_WRITE_FAILED = 229,    // ask for another spare
  E_REPLICAS_CHANGED = 223,
  // The codes of the lock layer.
  E_NOT_READY = 116,             // a kernel hash request before the daemon is ready
  E_NOT_OPLOCK = 38,             // a token acquire of the kernel for an object that is no oplock
  E_NEEDS_FETCH = 201,           // a kernel lock that the daemon must fetch first
  E_SHARE_CONFLICT = 708,        // a share reservation conflicts with one held
  E_OPLOCK_BUSY = 674,           // the oplock token is busy elsewhere
  E_OPLOCK_NOT_BROKEN = 528,     // a broken oplock's holder still holds more
  // The codes of stripe groups and their descriptors.
  E_TROMIRL_INACTIVE = 671,      // a seed of a shared-disk service that is not up
  E_DESC_VERSION = 236,          // incompatible version or sector size
  E_NOT_OPEN_HERE = 125,         // a disk not open during propagation or repair
  E_DESC_NO_SPACE = 28,
  E_MDC_EXISTS = 114,
  E_TOO_MANY_SG = 7,
  E_REPLICA_NOT_WRITTEN = 209,
  E_BAD_DISK_INDEX = 214,
  E_SECTOR_SIZE_MISMATCH = 216,
  E_NO_USABLE_REPLICA = 218,
  E_BROKEN_OR_DITTO = 226,
  E_SNAP_ADDR_MISMATCH = 319,    // a ditto entry whose newer version is another file
  E_PANIC_QUIET = 667,           // a panic that raises no exception
  E_SOME_COPIES_FAILED = E_DISK_UNAVAIL,
  // The codes of disks.
  E_NOCONNECT = 127,             // the device's driver has no connection
  E_BAD_DRIVER = 203,
  E_SECTOR_SIZE = 202,
  E_NO_LABEL = 126,
  E_DISK_NOT_OPEN = 208,
  E_WRITE_SECTOR0 = 210,
  E_DISK_QUIESCING = 211,
  E_NO_LEASE_ERR_RECOVERY = 695,
  E_COMPLETED_OK = 129,          // a completion code that means success
};
