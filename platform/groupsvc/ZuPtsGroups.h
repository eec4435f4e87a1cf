// The decisions of the group leader that need no sockets: how the votes of
// one protocol phase combine, and which of two copies of a group survives
// when services that were apart meet again.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/groupsvc/ZuPtWire.h"

namespace zupt {

// One participant's say in a phase: its vote (0 while it has none) and, for
// a participant that has failed, the vote it left as its default.
struct PhaseVote {
  int vote = 0;
  bool failed = false;
  int defaultVote = 0;  // 0: the group's default
  std::optional<std::string> proposal, message;
};

enum class PhaseResult { waiting, approved, rejected, nextPhase };

struct PhaseOutcome {
  PhaseResult result = PhaseResult::waiting;
  int summary = 0;                          // of a rejection
  std::optional<std::string> message;       // the first rejecter's
  std::optional<std::string> proposal;      // the first proposer's
};

// Combines the votes of one phase, in membership order.  A failed
// participant that has not voted counts with its default vote (the group's
// default when it left none).
PhaseOutcome combineVotes(const std::vector<PhaseVote>& votes, int groupDefaultVote);

// Whether `a`'s last change is in `b`'s history: b then already holds a.
bool isAncestor(const GroupCopy& a, const GroupCopy& b);

// Resolves two copies of one group into `into`.  Copies of one history keep
// the newer; copies that changed apart both live only when neither is empty,
// and then the copy whose first member joined earliest survives; the members
// of the other copy that it lacks are appended to `dissolved`.
void mergeCopies(GroupCopy& into, const GroupCopy& other, Members& dissolved);

// Whether a list holds this provider; the members of `a` not in `b`.
bool contains(const Members& ms, const Member& m);
Members minus(const Members& a, const Members& b);

// Appends a change's tag to a copy's history, keeping the history short.
void recordTag(GroupCopy& g, const Tag& t);

}  // namespace zupt
