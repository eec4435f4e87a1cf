// The acquire flags of token requests: the 32-bit word that a client's
// acquire passes to the token server and to revoked holders.  Bits 24-31
// carry the request-option index.  Shared by the client, the server and the
// lock layer (daemon and kernel module).
#pragma once

#include <cstdint>

enum : uint32_t {
  CTM_A_EXACT = 0x1, CTM_A_GIVEUP = 0x2, CTM_A_SECOND_TELL_REQUEST = 0x4,
  CTM_A_RESET_STATE = 0x8, CTM_A_OPLOCK_READER = 0x10, CTM_A_METANODE_DO_REVOKE = 0x20,
  CTM_A_RECOVERY_REQ = 0x40, CTM_A_RECLOCK_SETLK = 0x80, CTM_A_RELINQUISH = 0x100, CTM_A_BUSY = 0x200,
  CTM_A_NO_RELINQUISH = 0x400, CTM_A_QUERY = 0x800, CTM_A_METANODE_ACQUIRE = 0x1000,
  CTM_A_DONT_MULTICAST = 0x2000, CTM_A_MULTIRELEASE = 0x4000, CTM_A_MULTIACQUIRE = 0x8000,
  CTM_A_BR_SHARE_EXCL = 0x10000, CTM_A_BR_DELETE_OLD_BR = 0x20000, CTM_A_VOLUNTARY_RELINQUISH = 0x40000,
  CTM_A_OPLOCK_WRITER = 0x80000, CTM_A_MOVE = 0x100000, CTM_A_BEING_DESTROYED = 0x200000,
  // A holder whose local users keep the token answers busy (16) at once
  // instead of waiting for them; one that has none gives it up as usual.
  CTM_A_TRY_REVOKE = 0x400000
};

// The request-option index of a flag word.
inline int ctmOptionOf(uint32_t flags) { return (int)(flags >> 24); }
