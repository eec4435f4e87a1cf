// The allocation tests' manager (see AllocMgrTestSupport.h): the sending
// of a report, replaced in every test program that links the map.
#include <cstdlib>
#include <cstring>

#include "fs/alloc/AllocMgrTestSupport.h"

// Stands in for the sending of reports: almSendReport joins the pieces of a request, records it
// here and produces the reply in the same process. The fields of this one object choose the
// outcome, with refuse taking precedence over serverP, and the canned reply used when neither is
// set. The state is global, so a test sees what earlier ones left unless it is reset.
AlmTestManager almTestManager;

namespace {

// The canned reply: the owners unknown, the offer as set, no disks.
std::vector<uint8_t> cannedReply(const std::vector<uint8_t>& req)
{
  using namespace almmsg;
  int nOWN = llmsg::ld32(req.data(), hNOWN);
  int nFI = llmsg::ld32(req.data(), hNFI);
  // The reply is a header, one owner entry per entry asked for, and room for one segment record,
  // which stays zero when nothing is offered.
  std::vector<uint8_t> r(rLen + nOWN * ownLen + ssiLen, 0);
  // A region is offered only if the request wants a segment; otherwise the set offer is ignored.
  int offer = llmsg::ld32(req.data(), hWantSegment) ? almTestManager.offerRegion : -1;
  putReply(r.data(), offer != -1, nOWN, 0, 0, 0, 0);
  for (int i = 0; i < nOWN; i++) {
    // The owner entries of a request follow its header and its nFI free-space entries, so those
    // have to be stepped over first.
    const uint8_t* o = req.data() + hLen + nFI * fiLen + i * ownLen;
    putOWN(r.data() + rLen + i * ownLen, llmsg::ld32(o, ownS), llmsg::ld32(o, ownR), -1);
  }
  if (offer != -1)
    putSEGI(r.data() + rLen + nOWN * ownLen, llmsg::ld32(req.data(), hSegIndex), offer,
            HiResTime::now(), 1000, 1000, -1, TO_TRY, almTestManager.sender);
  return r;
}

}  // namespace

Errno almSendReport(StripeGroup*, const struct iovec* parts, int nParts, VrcReply* replyP,
                    int32_t* mgrNodeP)
{
  AlmTestManager& m = almTestManager;
  // Counted and recorded before the refusal is looked at, so a test can also examine a report that
  // was turned down.
  m.calls++;
  m.lastRequest.clear();
  for (int i = 0; i < nParts; i++) {
    const auto* b = static_cast<const uint8_t*>(parts[i].iov_base);
    m.lastRequest.insert(m.lastRequest.end(), b, b + parts[i].iov_len);
  }
  *replyP = VrcReply{};
  if (m.refuse != E_OK)
    return m.refuse;
  // The server is given a copy, which leaves lastRequest as it was sent.
  std::vector<uint8_t> req = m.lastRequest;
  std::vector<uint8_t> reply;
  if (m.serverP != nullptr) {
    uint8_t* r = nullptr;
    uint32_t len = 0;
    Errno e = almServeSegments(m.serverP, &myNodeChar, m.sender, req.data(), uint32_t(req.size()),
                               &r, &len);
    if (e != E_OK)
      return e;
    reply.assign(r, r + len);
    // The server's reply is an array that this side has to delete once its bytes are copied.
    delete[] r;
  } else {
    reply = cannedReply(req);
  }
  replyP->status = VrcReply::success;
  replyP->reply_len = uint32_t(reply.size());
  // The reply is handed over in malloc memory that nothing here frees; it belongs to the receiver.
  replyP->reply_data = std::malloc(reply.size());
  std::memcpy(replyP->reply_data, reply.data(), reply.size());
  replyP->nodeCharP = &myNodeChar;
  *mgrNodeP = m.managerNode;
  return E_OK;
}
