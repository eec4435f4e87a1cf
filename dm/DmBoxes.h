// What the event-box files share: the event-box class's state and reply
// mutex, the counters, and the status changes of a box.
#pragma once

#include "dm/Dm.h"

MailboxState* dmBoxState();
StaticThMutex& dmReplyMutex();
void dmCount(int counter, int delta);
bool dmIsSyncBoxType(int msgType);
// With the reply mutex held; the status the box has afterwards.
int dmPostResponseAndReply(MBdmEventbox* b, int response, int dmrc, int newStatus);
int dmPostOrphanResponse(MBdmEventbox* b, int response, int dmrc, int newStatus, int orphanTicks);
void dmStartOrphanTimeout(MBdmEventbox* b, int orphanTicks);
