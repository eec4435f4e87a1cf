// RPC service 0, the test service: echo and case conversion of a text, an
// error reply, a data pull, empty messages for measurements and a trace
// synchronisation message; and the measurement commands.
#pragma once

#include <cstdint>

#include "classes/vrcomm/Vrc.h"

enum TestSvcType {
  TESTSVC_ECHO = 0, TESTSVC_TOUPPER = 1, TESTSVC_TOLOWER = 2, TESTSVC_BAD = 3,
  TESTSVC_DATA = 4, TESTSVC_PERF = 5, TESTSVC_SYNCH = 6,
};

// The TESTSVC_DATA payload: the number of bytes to pull.
struct rpc_TESTSVC_DATA {
  uint32_t length;
  static constexpr int SIZE = 4;
  // False when the payload is too short to hold the word.
  static bool cnvmsg(const void* payload, uint32_t len, const NodeChar* nc, rpc_TESTSVC_DATA* out);
};

Errno testsvc_initialize();
int testsvc_send(int type, const char* text, int32_t node);
int MeasureVRCPerf(int threads, int messages, int dataLen, int32_t node, int destCount);
int MeasureTokenPerf(const char* fsName, int threads, int tokens, const char* type, const char* same);
void SynchronizeTraces();
