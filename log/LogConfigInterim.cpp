// Interim entry points that the log-record registry calls (declared in
// LogConfig.h); weak, so that the update logger and the replicated-update
// redo routines replace them when they are built.
#include "log/LogConfig.h"

__attribute__((weak)) void UpdateLoggerClassInit() {}

__attribute__((weak)) Errno RecoverReplicatedInodeOrLLIndBlock(StripeGroup*, LogRecovery*,
                                                               LogFile*, LogRecordType,
                                                               long long, int, unsigned int*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno RecoverReplicatedBlockAndInode(StripeGroup*, LogRecovery*, LogFile*,
                                                           LogRecordType, long long, int,
                                                           unsigned int*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno RecoverUpdateDone(StripeGroup*, LogRecovery*, LogFile*,
                                              LogRecordType, long long, int, unsigned int*)
{
  return E_NOSYS;
}
