// Interim body of mailboxRegisterHandler (MailboxInterim.h).
#include "tasking/MailboxInterim.h"

__attribute__((weak)) int mailboxRegisterHandler(int, int, int, int, int, MailboxHandlerFn)
{
  return 0;
}
