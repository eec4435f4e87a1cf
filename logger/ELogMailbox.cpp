// Daemon handlers of the kernel module's error-log mailboxes.  The blocks
// come from the kernel side, so every text is bounded and the argument
// length clamped before use.
#include "logger/ELogMailbox.h"

#include <cstring>

#include "logger/ErrorLog.h"
#include "tasking/MailboxCalls.h"
#include "tasking/Cleanup.h"

namespace {
constexpr int MB_CLASS_KERNEL_WORKER = 4;
constexpr int TN_KERNEL_LOGGEN = 107;
constexpr int TN_KERNEL_LOGSPEC = 108;
constexpr int DISPOSITION_SEND_REPLY = 1;

// Deducing N from the array reference lets one helper serve fields of 36, 227 and 229 bytes; text
// that fills its field loses the last character.
template <size_t N>
void terminate(char (&s)[N])
{
  s[N - 1] = '\0';
}
}  // namespace

void HandleELogGenMB(MBELogGenBody* p)
{
  terminate(p->file);
  terminate(p->extraText);
  terminate(p->mainText);
  int rc = logGenIF(0, p->file, p->line, p->returnCode, p->reasonCode, p->extraText,
                    p->mainText, (uint32_t)p->tag);
  // Written only on failure, so after success the field still holds what the sender put there.
  if (rc != 0)
    p->result = ELOG_MB_FAILED;
}

void HandleELogSpecMB(MBELogSpecBody* p)
{
  // The length is read from the shared block once, and only the clamped copy is used: -5 becomes
  // 0, 5000 becomes 1024.
  int len = p->argLength;
  if (len < 0)
    len = 0;
  if (len > ELOG_KERNEL_ARGS)
    len = ELOG_KERNEL_ARGS;
  int rc = logSpecificFromKernel(p->errorId, (uint32_t)p->tag, p->args, len);
  if (rc != 0)
    p->result = ELOG_MB_FAILED;
}

void registerELogMBHandlers()
{
  // An empty first byte is what lets the first ELOG_FATAL call of logGenIF fill the banner.
  DumpBanner[0] = '\0';
  mailboxRegisterHandler(MB_ELOG_GEN, MB_CLASS_KERNEL_WORKER, MB_ELOG_GEN_SIZE, TN_KERNEL_LOGGEN,
                         DISPOSITION_SEND_REPLY,
                         [](void* b) { HandleELogGenMB(static_cast<MBELogGenBody*>(b)); });
  mailboxRegisterHandler(MB_ELOG_SPEC, MB_CLASS_KERNEL_WORKER, MB_ELOG_SPEC_SIZE,
                         TN_KERNEL_LOGSPEC, DISPOSITION_SEND_REPLY,
                         [](void* b) { HandleELogSpecMB(static_cast<MBELogSpecBody*>(b)); });
}
