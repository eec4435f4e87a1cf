// The common pattern of the kernel's requests to the daemon: a worker-class
// mailbox, the caller's credentials inline or in a shared buffer, the send
// and the handler's result word.
#pragma once

#include <cstring>

#include "classes/basic/Errno.h"
#include "tasking/Mailbox.h"

class KernelOperation;

// Copies the credential into the request: inline when it fits the 140-byte
// area, else into a "credBufP" buffer (*bufPP, freed by freeCredentials).
Errno packCredentials(const ext_cred_t* cred, MBCredArea* area, void** bufPP);
void freeCredentials(void* bufP);
// The superuser bits of a credential (bit 0 user id 0, bit 1 group id 0).
uint32_t superuserBits(const ext_cred_t* cred);

// A request whose body is one word and the result word.
Errno sendWordRequest(KernelOperation* kop, MailboxMsgType type, int word);
// Type 7: the daemon answers 0.
Errno kKVLNull(KernelOperation* kop, int word);

// One request of the common pattern: its mailbox from getFree to kFree (or
// to a one-way send), and its shared buffers, freed first on every path.
class KernelRequest {
 public:
  KernelRequest() = default;
  ~KernelRequest();
  KernelRequest(const KernelRequest&) = delete;
  KernelRequest& operator=(const KernelRequest&) = delete;

  // A mailbox of the class for a message of the type; getFree's code when
  // none can be had.
  Errno take(KernelOperation* kop, MailboxMsgType type, MailboxAllocType cls = MBKernelWorker,
             unsigned wait = 1);
  // The block, cleared: what a request does not send is zero.
  template <class T> T* parms()
  {
    std::memset(mbP->body(), 0, sizeof(T));
    return mbP->parms<T>();
  }
  // The caller's credential, inline or in a "credBufP" buffer of the request.
  Errno putCred(const ext_cred_t* cred, MBCredArea* area);
  // A shared buffer that lives as long as the request; null and *rcP when
  // the pool has none.
  void* buffer(int bytes, const char* tag, Errno* rcP);
  // Sends and sleeps for the reply: the transport's error, else 0 and the
  // handler's answer in the block.
  Errno send();
  // Queues without a reply: on success the daemon returns the mailbox.
  Errno sendOneWay();

 private:
  static constexpr int MAX_BUFFERS = 3;
  KernelMailbox* mbP = nullptr;
  MailboxMsgType msgType = 0;
  void* bufs[MAX_BUFFERS] = {};
  int nBufs = 0;
};

// The common pattern in one call: fill(req, block) writes the body (a
// nonzero result ends the request unsent), answer(block) reads the reply
// and gives the result; the default answer is the block's result word.
template <class T, class Fill, class Answer>
Errno runRequest(KernelOperation* kop, MailboxMsgType type, Fill fill, Answer answer)
{
  KernelRequest req;
  Errno rc = req.take(kop, type);
  if (rc)
    return rc;
  T* p = req.parms<T>();
  rc = fill(req, p);
  if (rc == E_OK)
    rc = req.send();
  return rc ? rc : answer(p);
}
template <class T, class Fill>
Errno runRequest(KernelOperation* kop, MailboxMsgType type, Fill fill)
{
  return runRequest<T>(kop, type, fill, [](T* p) { return Errno(p->result); });
}
