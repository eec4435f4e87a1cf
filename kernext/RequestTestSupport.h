// Test support of the module's requests to the daemon: a receiver in place
// of the daemon's mailboxes (NamespaceRequests_test.cpp defines the
// mailbox calls that feed it), the heap pool of KernelOperation_test.cpp,
// the caller's kind and file-size limit, and a fixture with a kernel
// operation on a file system.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs/meta/Inode.h"
#include "kernext/KernelCalls.h"
#include "kernext/KernelOperation.h"
#include "kernext/ModuleLocks.h"
#include "stripe/StripeGroup.h"
#include "tasking/Mailbox.h"

extern int credBuffersLive;
extern std::vector<std::string> shAllocTags;
extern bool shAllocFails;

// One request as the daemon's handler saw it.
struct SentRequest {
  MailboxMsgType type;
  uint32_t callerContext;
  std::vector<char> body;
  std::vector<uint32_t> cred;   // the credential the block pointed to, when asked
  template <class T> const T& as() const { return *reinterpret_cast<const T*>(body.data()); }
};

struct RequestReceiver {
  static constexpr int BOX_BYTES = 4096;
  static constexpr int N_BOXES = 4;
  alignas(16) static inline char boxes[N_BOXES][BOX_BYTES];
  static inline int taken, freed, next;
  static inline Errno getFreeRc, sendRc;
  static inline std::vector<SentRequest> sent;
  // Runs as the handler: reads the live block, writes the answer.
  static inline std::function<void(MailboxMsgType, char* body)> handler;
  // Where the block's credential area lies, for the record.
  static inline std::function<const MBCredArea*(MailboxMsgType, char* body)> credArea;

  static void reset()
  {
    taken = freed = next = 0;
    getFreeRc = sendRc = E_OK;
    sent.clear();
    handler = nullptr;
    credArea = nullptr;
  }
  static void record(Mailbox* mbP)
  {
    SentRequest r{mbP->msgType, mbP->callerContext,
                  std::vector<char>(mbP->body(), mbP->body() + BOX_BYTES - sizeof(Mailbox)), {}};
    if (credArea)
      if (const MBCredArea* a = credArea(mbP->msgType, mbP->body())) {
        const uint32_t* w = reinterpret_cast<const uint32_t*>(a->credP);
        r.cred.assign(w, w + credBytes(a->credP->nGroups) / 4);
      }
    sent.push_back(r);
  }
};

// The caller's kind and the largest file size, as the tests set them.
struct TestCaller {
  static inline bool nfsThread, smbThread;
  static inline int64_t maxFileSize;
  static inline std::vector<int> signals;
};

// A credential with n supplementary groups.
inline std::vector<uint32_t> testCredential(int n, uint32_t uid = 0)
{
  std::vector<uint32_t> w(3 + size_t(n));
  w[0] = uid;
  w[1] = 5;
  w[2] = uint32_t(n);
  for (int i = 0; i < n; i++)
    w[3 + size_t(i)] = 1000u + uint32_t(i);
  return w;
}

struct RequestFixture : ::testing::Test {
  void SetUp() override
  {
    RequestReceiver::reset();
    TestCaller::nfsThread = TestCaller::smbThread = false;
    TestCaller::maxFileSize = int64_t(1) << 40;
    TestCaller::signals.clear();
    shAllocTags.clear();
    shAllocFails = false;
    credBuffersLive = 0;
    std::memset(sgMem, 0, sizeof sgMem);
    kop.sgP = &sg;
    kop.context = 1;
  }
  void TearDown() override
  {
    // Every request gives back what it took, whatever path it ended on.
    EXPECT_EQ(credBuffersLive, 0);
    kop.sgP = nullptr;
  }
  ext_cred_t* cred(int nGroups = 0, uint32_t uid = 0)
  {
    credWords = testCredential(nGroups, uid);
    return reinterpret_cast<ext_cred_t*>(credWords.data());
  }
  const SentRequest& only()
  {
    EXPECT_EQ(RequestReceiver::sent.size(), 1u);
    static SentRequest none{};
    return RequestReceiver::sent.empty() ? none : RequestReceiver::sent.back();
  }

  alignas(StripeGroup) char sgMem[sizeof(StripeGroup)] = {};
  StripeGroup& sg = *reinterpret_cast<StripeGroup*>(sgMem);
  KernelOperation kop;
  std::vector<uint32_t> credWords;
};

// A daemon's segment as the module's kernel operations see it: registered
// and mappable, with its mailbox state, the daemon alive and the page budget
// free.
struct TestSegment {
  void install()
  {
    karv_lock_init();
    kxQuiesceInit();
    std::memset(static_cast<void*>(&state), 0, sizeof state);
    state.nMailboxes[MBKernelWorker] = 48;
    state.active = 1;
    *reinterpret_cast<MailboxState**>(segment + SHSEG_MAILBOX_STATE_OFFSET) = &state;
    SharedSegmentBase = reinterpret_cast<uint64_t>(segment);
    CanMapSharedSeg = 1;
    NeedToUnmapSharedSeg = 0;
    SegmentHoldCount = 0;
    DaemonPID = 77;
    nPagesAvailable = MIN_PAGES_AVAILABLE;
    nPagesDeclared = 0;
  }
  void remove()
  {
    CanMapSharedSeg = 0;
    SharedSegmentBase = 0;
    DaemonPID = -2;
  }
  alignas(8) char segment[1024] = {};
  // Raw storage, as in the segment: nothing here is ever destroyed.
  alignas(16) char stateMem[sizeof(MailboxState)];
  MailboxState& state = *reinterpret_cast<MailboxState*>(stateMem);
};
