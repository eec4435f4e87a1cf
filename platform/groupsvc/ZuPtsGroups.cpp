// Vote combination and group-copy merging of the group leader.
#include "platform/groupsvc/ZuPtsGroups.h"

#include <algorithm>

#include "platform/groupsvc/zu_pt.h"

namespace zupt {

PhaseOutcome combineVotes(const std::vector<PhaseVote>& votes, int groupDefaultVote) {
  PhaseOutcome out;
  bool allApprove = true, rejected = false;
  for (const PhaseVote& v : votes) {
    int vote = v.vote;
    if (vote == 0) {
      if (!v.failed) return PhaseOutcome{};  // still waiting for this one
      vote = v.defaultVote ? v.defaultVote : groupDefaultVote;
      if (vote != ZU_PT_VOTE_APPROVE) vote = ZU_PT_VOTE_REJECT;
      out.summary |= ZU_PT_PROVIDER_FAILED |
                     (vote == ZU_PT_VOTE_APPROVE ? ZU_PT_DEFAULT_APPROVE : ZU_PT_DEFAULT_REJECT);
    } else if (vote == ZU_PT_VOTE_REJECT) {
      out.summary |= ZU_PT_EXPLICIT_REJECT;
      if (!out.message && v.message) out.message = v.message;
    } else if (vote == ZU_PT_VOTE_APPROVE) {
      out.summary |= ZU_PT_EXPLICIT_APPROVE;
    }
    if (vote == ZU_PT_VOTE_REJECT) rejected = true;
    if (vote != ZU_PT_VOTE_APPROVE) allApprove = false;
    if (!out.proposal && v.vote && v.proposal) out.proposal = v.proposal;
  }
  out.result = rejected ? PhaseResult::rejected
                        : allApprove ? PhaseResult::approved : PhaseResult::nextPhase;
  return out;
}

bool isAncestor(const GroupCopy& a, const GroupCopy& b) {
  return std::find(b.history.begin(), b.history.end(), a.last) != b.history.end();
}

// Whether a's copy wins over b's when they changed apart: the one with more
// members (a node that was cut off and comes back must not dissolve the
// many that went on without it), then the one whose oldest member joined
// first (ties by node, then instance).
static bool winsOver(const GroupCopy& a, const GroupCopy& b) {
  if (a.members.size() != b.members.size()) return a.members.size() > b.members.size();
  const Member& x = a.members.front();
  const Member& y = b.members.front();
  if (x.joinStamp != y.joinStamp) return x.joinStamp < y.joinStamp;
  if (x.node != y.node) return x.node < y.node;
  return x.instance < y.instance;
}

static void appendMissing(const GroupCopy& loser, const GroupCopy& winner, Members& out) {
  for (const Member& m : loser.members)
    if (!contains(winner.members, m)) out.push_back(m);
}

void mergeCopies(GroupCopy& into, const GroupCopy& other, Members& dissolved) {
  if (into.last == other.last || isAncestor(other, into)) return;
  if (isAncestor(into, other)) {
    into = other;
    return;
  }
  // The copies changed apart.
  if (other.members.empty()) return;
  if (into.members.empty() || winsOver(other, into)) {
    appendMissing(into, other, dissolved);
    into = other;
    return;
  }
  appendMissing(other, into, dissolved);
}

bool contains(const Members& ms, const Member& m) {
  return std::any_of(ms.begin(), ms.end(), [&](const Member& x) { return x.sameProvider(m); });
}

Members minus(const Members& a, const Members& b) {
  Members out;
  for (const Member& m : a)
    if (!contains(b, m)) out.push_back(m);
  return out;
}

void recordTag(GroupCopy& g, const Tag& t) {
  g.last = t;
  g.history.push_back(t);
  constexpr size_t kKeep = 64;
  if (g.history.size() > kKeep) g.history.erase(g.history.begin());
}

}  // namespace zupt
