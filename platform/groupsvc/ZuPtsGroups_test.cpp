// Vote combination and the merging of group copies that lived apart.
#include "platform/groupsvc/ZuPtsGroups.h"

#include <gtest/gtest.h>

#include "platform/groupsvc/zu_pt.h"

using namespace zupt;

namespace {

// Checks the leader's vote and merge decisions on values built in memory, with no service running.
// The first helpers build votes for combineVotes, either cast or left by a failed participant. The
// later ones build group copies through recordTag, so mergeCopies judges ancestry on histories
// written the way the leader writes them. The merge tests try each pair in both argument orders,
// because the survivor must not depend on which copy is already in place.
PhaseVote vote(int v, const char* proposal = nullptr, const char* msg = nullptr) {
  PhaseVote p;
  p.vote = v;
  if (proposal) p.proposal = proposal;
  if (msg) p.message = msg;
  return p;
}

// The vote stays 0, because combineVotes looks at a default only when a failed participant has no
// vote. A defaultVote of 0 passes the choice on to the group's default.
PhaseVote failed(int defaultVote) {
  PhaseVote p;
  p.failed = true;
  p.defaultVote = defaultVote;
  return p;
}

constexpr int A = ZU_PT_VOTE_APPROVE, C = ZU_PT_VOTE_CONTINUE, R = ZU_PT_VOTE_REJECT;

TEST(CombineVotes, Outcomes) {
  struct Case {
    const char* what;
    std::vector<PhaseVote> votes;
    int groupDefault;
    PhaseResult result;
    int summary;
  };
  const Case cases[] = {
      {"all approve", {vote(A), vote(A)}, R, PhaseResult::approved, ZU_PT_EXPLICIT_APPROVE},
      {"one continues", {vote(A), vote(C)}, R, PhaseResult::nextPhase, ZU_PT_EXPLICIT_APPROVE},
      {"a reject wins over continue", {vote(C), vote(R)}, R, PhaseResult::rejected,
       ZU_PT_EXPLICIT_REJECT},
      {"one still to vote", {vote(R), vote(0)}, R, PhaseResult::waiting, 0},
      {"failed, group default reject", {vote(A), failed(0)}, R, PhaseResult::rejected,
       ZU_PT_EXPLICIT_APPROVE | ZU_PT_DEFAULT_REJECT | ZU_PT_PROVIDER_FAILED},
      {"failed with default approve", {vote(A), failed(A)}, R, PhaseResult::approved,
       ZU_PT_EXPLICIT_APPROVE | ZU_PT_DEFAULT_APPROVE | ZU_PT_PROVIDER_FAILED},
      {"failed, group default approve", {failed(0)}, A, PhaseResult::approved,
       ZU_PT_DEFAULT_APPROVE | ZU_PT_PROVIDER_FAILED},
      {"failed with continue as default counts as reject", {failed(C)}, A, PhaseResult::rejected,
       ZU_PT_DEFAULT_REJECT | ZU_PT_PROVIDER_FAILED},
  };
  for (const Case& c : cases) {
    PhaseOutcome o = combineVotes(c.votes, c.groupDefault);
    EXPECT_EQ(o.result, c.result) << c.what;
    // While a vote is outstanding the summary is left unchecked, even if another participant has
    // already rejected.
    if (c.result != PhaseResult::waiting) {
      EXPECT_EQ(o.summary, c.summary) << c.what;
    }
  }
}

TEST(CombineVotes, FirstProposalAndFirstRejecterMessageInMemberOrder) {
  // The first voter proposes nothing, so p2 is the first proposal in order and p3 is ignored.
  PhaseOutcome o = combineVotes({vote(C), vote(C, "p2"), vote(C, "p3")}, R);
  EXPECT_EQ(o.result, PhaseResult::nextPhase);
  EXPECT_EQ(o.proposal, "p2");
  o = combineVotes({vote(A), vote(R, nullptr, "first"), vote(R, nullptr, "second")}, R);
  EXPECT_EQ(o.result, PhaseResult::rejected);
  EXPECT_EQ(o.message, "first");
}

// The ids follow from the node: node 3 has pid 30 and svc 300 in whichever copy it appears.
Member member(uint16_t node, uint64_t joined) {
  Member m;
  m.instance = 1;
  m.node = node;
  m.pid = node * 10;
  m.svc = node * 100;
  m.joinStamp = joined;
  return m;
}

// A copy that went through the tags `seqs` (of leader node `by`) with `members`.
GroupCopy copyOf(std::vector<std::pair<uint32_t, uint32_t>> tags, Members members) {
  GroupCopy g;
  g.name = "G";
  g.members = std::move(members);
  for (auto [by, seq] : tags) recordTag(g, Tag{by * 1000ull, by, seq});
  return g;
}

TEST(MergeCopies, OneHistoryKeepsTheNewer) {
  GroupCopy older = copyOf({{1, 1}, {1, 2}}, {member(1, 5), member(2, 6), member(3, 7)});
  GroupCopy newer = copyOf({{1, 1}, {1, 2}, {2, 1}}, {member(1, 5), member(2, 6)});
  // An older copy in place is replaced, a newer one stays. Node 3 is missing from the newer copy
  // but is not dissolved, since that history already covers the change.
  for (bool newerFirst : {false, true}) {
    GroupCopy into = newerFirst ? newer : older;
    Members dissolved;
    mergeCopies(into, newerFirst ? older : newer, dissolved);
    EXPECT_EQ(into.last, newer.last);
    EXPECT_TRUE(dissolved.empty());
  }
}

TEST(MergeCopies, CopiesThatChangedApartKeepTheLargerOneThenTheOneWithTheOldestMember) {
  // Before the split: members of nodes 1, 2, 3 (and 4); each side failed
  // the other.  Node 1, the oldest, cut off alone, loses to the others.
  struct Case {
    GroupCopy winner, loser;
    // Node of the single dissolved member, or -1 where two are dissolved.
    int lost;
  };
  // Each pair shares only tag {1, 1}, so neither last tag is in the other history. Sizes 2 and 1
  // settle the first two cases; the third ties at 2 and goes to the front member that joined at 5,
  // not 7.
  const Case cases[] = {
      {copyOf({{1, 1}, {1, 2}}, {member(1, 5), member(2, 6)}), copyOf({{1, 1}, {3, 1}}, {member(3, 7)}), 3},
      {copyOf({{1, 1}, {2, 1}}, {member(2, 6), member(3, 7)}), copyOf({{1, 1}, {1, 2}}, {member(1, 5)}), 1},
      {copyOf({{1, 1}, {1, 2}}, {member(1, 5), member(2, 6)}),
       copyOf({{1, 1}, {3, 1}}, {member(3, 7), member(4, 8)}), -1},
  };
  for (const Case& c : cases)
    for (bool winnerFirst : {false, true}) {
      GroupCopy into = winnerFirst ? c.winner : c.loser;
      Members dissolved;
      mergeCopies(into, winnerFirst ? c.loser : c.winner, dissolved);
      EXPECT_EQ(into.last, c.winner.last) << winnerFirst << " " << c.lost;
      EXPECT_EQ(dissolved.size(), c.lost > 0 ? 1u : 2u);
      if (c.lost > 0 && dissolved.size() == 1) {
        EXPECT_EQ(dissolved[0].node, c.lost);
      }
    }
}

TEST(MergeCopies, AnEmptyCopyNeverWinsAndDissolvesNobody) {
  GroupCopy live = copyOf({{1, 1}, {3, 4}}, {member(3, 9)});
  GroupCopy empty = copyOf({{1, 1}, {1, 7}}, {});
  Members dissolved;
  // An empty copy in place is replaced and has no members to dissolve; a live one in place stays
  // as it is.
  GroupCopy into = empty;
  mergeCopies(into, live, dissolved);
  EXPECT_EQ(into.members.size(), 1u);
  into = live;
  mergeCopies(into, empty, dissolved);
  EXPECT_EQ(into.members.size(), 1u);
  EXPECT_TRUE(dissolved.empty());
}

}  // namespace
