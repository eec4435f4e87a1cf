// The sending of one batch of allocation messages to the checking node and
// the panic of a batch that did not arrive.  Alone in their file, so that
// tests can play the checking node.
#include "cfgmgr/AllocMsgQueues.h"
#include "classes/vrcomm/Vrc.h"
#include "fs/alloc/InodeTransit.h"
#include "stripe/StripeGroup.h"

void allocMsgSendBatch(StripeGroup*, int32_t node, const uint8_t* body, int len, VrcReply* replyP)
{
  *replyP = VrcReply{};
  vrcSendVa(ALLOC_MSG_SERVICE_WORD, FSCKMsgAllocMsgs, 1, &node, replyP, len, body, -1);
}

void allocMsgPanic(StripeGroup* sg, Errno err) { sg->SGPanic(__FILE__, __LINE__, err, 0, 0); }
