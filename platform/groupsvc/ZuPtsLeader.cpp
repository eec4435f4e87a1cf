// The protocol engine of the group leader: gathers the copies of every group
// from the services it reaches and settles them, then runs one protocol at a
// time per group (joins, failure leaves, state changes), phase by phase,
// sends every phase to the participants and commits approved changes to
// every service.  Failure leaves of one-phase groups run before those of
// n-phase groups.
#include <algorithm>

#include "platform/groupsvc/ZuPtsService.h"
#include "platform/groupsvc/zu_pt.h"

namespace zupt {

// Turns requests, votes and provider failures into committed group changes. After a view change,
// leaderSync and leaderSettle must first agree on one table; only then does the service loop call
// expirePhases, reconcile and schedule, in that order. Requests and failures merely fill queued_
// and leaving_, from which schedule starts protocols. A running protocol sits in running_ under
// its group's name, moves between startPhase and checkPhase as votes arrive, and ends in finish,
// which removes it, so a reference to it must not be used after a call that may finish it.
bool Service::providerLive(const Member& m) const {
  // svc must equal the service's present stamp, so a member from before a restart or a rejoin
  // under a new stamp is not live, whatever its pid.
  if (m.node == cfg_.myNode) return m.svc == stamp_ && providers_.count(m.pid);
  auto p = peers_.find(m.node);
  if (p == peers_.end() || p->second.conn < 0 || p->second.stamp != m.svc) return false;
  // A node that has not yet reported its providers has no live ones here.
  auto l = live_.find(m.node);
  return l != live_.end() && l->second.count(m.pid);
}

void Service::leaderSync() {
  // A new round: every protocol in flight is given up and run again from
  // the requests that the services still hold.
  synced_ = false;
  reports_.clear();
  running_.clear();
  leaving_.clear();
  queued_.clear();
  retryAt_.clear();
  // The leader's own table counts as its report, so a view of one node settles at once in the call
  // below.
  reports_[cfg_.myNode] = groups_;
  Writer w(P_SYNC_REQUEST);
  // The new number makes the leader ignore reports that still answer an earlier round.
  w.u32(++round_);
  for (auto& [stamp, node] : view())
    if (node != cfg_.myNode) sendTo(node, w);
  leaderSettle();
}

// Runs after the start of a round and after each report, and does nothing until every node in the
// view has reported.
void Service::leaderSettle() {
  auto v = view();
  for (auto& [stamp, node] : v)
    if (!reports_.count(node)) return;
  std::map<std::string, GroupCopy> table = reports_[cfg_.myNode];
  std::map<std::string, Members> dissolved;
  for (auto& [stamp, node] : v) {
    if (node == cfg_.myNode) continue;
    for (auto& [name, g] : reports_[node]) {
      auto it = table.find(name);
      // A group known to one node only is taken as it is. Otherwise the copies are merged
      // pairwise, and the lookup in dissolved leaves an empty entry even when nobody is dissolved.
      if (it == table.end()) table[name] = g;
      else mergeCopies(it->second, g, dissolved[name]);
    }
  }
  synced_ = true;
  reports_.clear();
  Writer w(P_SYNC);
  w.u32(uint32_t(table.size()));
  for (auto& [name, g] : table) w.group(g);
  // The settled table goes out ahead of the dissolve notes and of later commits, so each peer
  // replaces its replica before it hears of anything built on it.
  for (auto& [stamp, node] : v)
    if (node != cfg_.myNode) sendTo(node, w);
  onSync(std::move(table));
  for (auto& [name, ms] : dissolved) {
    if (ms.empty()) continue;
    logf("group %s: %zu providers of a copy that lived apart dissolved", name.c_str(), ms.size());
    Note n;
    n.type = ZU_PT_ANNOUNCEMENT_NOTIFICATION;
    n.group = name;
    n.summary = ZU_PT_GROUP_DISSOLVED;
    deliver(ms, n);
  }
  // Covers this node's own requests; the peers resend theirs when they get the settled table.
  resendPending();
}

void Service::leaderRequest(const Request& r) {
  // The provider may be newer than its node's last report. Without this entry startRequest would
  // take it for dead and drop the join.
  if (r.flags == ZU_PT_JOIN) live_[r.originNode].insert(r.pid);
  // A request resent in a new round may have been completed already; it is only acknowledged
  // again, not run twice.
  if (doneReqs_.count({r.originNode, r.seq})) {
    requestDone(r);
    return;
  }
  if (r.flags == ZU_PT_JOIN && earlierIncarnation(r)) {
    delayedError(r, ZU_PT_JOIN, ZU_PT_DUPLICATE_INSTANCE_NUMBER);
    return;
  }
  // Origin node and sequence number identify a request, so a resent copy of one that is running or
  // queued is dropped.
  auto same = [&](const Request& x) { return x.originNode == r.originNode && x.seq == r.seq; };
  auto run = running_.find(r.group);
  if (run != running_.end() && run->second.hasReq && same(run->second.req)) return;
  auto& q = queued_[r.group];
  if (std::none_of(q.begin(), q.end(), same)) q.push_back(r);
}

// Whether a join comes from a provider whose earlier incarnation (same node
// and instance number) is still a member of the group.
bool Service::earlierIncarnation(const Request& r) const {
  auto g = groups_.find(r.group);
  if (g == groups_.end()) return false;
  return std::any_of(g->second.members.begin(), g->second.members.end(), [&](const Member& m) {
    return m.node == r.originNode && m.instance == r.instance && m.pid != r.pid;
  });
}

void Service::leaderVote(const Request& v) {
  auto it = running_.find(v.group);
  // A late vote for an earlier phase or an ended protocol must not count in the present one.
  if (it == running_.end() || it->second.id != v.protoId || it->second.phase != v.phase) return;
  Proto& p = it->second;
  for (size_t i = 0; i < p.participants.size(); i++) {
    const Member& m = p.participants[i];
    if (m.node != v.originNode || m.pid != v.pid) continue;
    PhaseVote& pv = p.votes[i];
    pv.vote = v.vote;
    pv.proposal = v.value;
    pv.message = v.message;
    pv.defaultVote = v.defaultVote;
    // This may finish the protocol and destroy p, so the method returns without touching it again.
    checkPhase(p);
    return;
  }
}

// Queues failure leaves for members that failed, and lets protocols in
// flight see their participants' failures.
void Service::reconcile() {
  // The names are copied because finishing a protocol can commit a change and erase a group from
  // groups_ during the pass.
  std::vector<std::string> names;
  for (auto& [name, g] : groups_) names.push_back(name);
  for (const std::string& name : names) {
    auto g = groups_.find(name);
    if (g == groups_.end()) continue;
    auto run = running_.find(name);
    for (const Member& m : g->second.members) {
      if (providerLive(m)) continue;
      // Members that the running leave already removes are not queued a second time.
      if (run != running_.end() && run->second.type == ZU_PT_FAILURE_LEAVE &&
          contains(run->second.changing, m))
        continue;
      Members& l = leaving_[name];
      if (!contains(l, m)) l.push_back(m);
    }
    if (run == running_.end()) continue;
    Proto& p = run->second;
    bool participantFailed = std::any_of(p.participants.begin(), p.participants.end(),
                                         [&](const Member& m) { return !providerLive(m); });
    // The leave is ended rather than put to the vote, so that finish can queue it again with the
    // newly failed participants among the leavers.
    if (p.type == ZU_PT_FAILURE_LEAVE && participantFailed)
      finish(p, false, ZU_PT_DEFAULT_REJECT | ZU_PT_PROVIDER_FAILED, std::nullopt);
    else
      checkPhase(p);
  }
}

// The group's own limit in seconds comes first, then the request's, then the configured one in
// milliseconds. A group limit of 5 gives 5000 even if the request asks for 30. A result of 0 or
// less means no deadline.
int64_t Service::phaseLimitMs(const std::string& group, int32_t requested) const {
  auto g = groups_.find(group);
  int32_t s = g != groups_.end() && g->second.timeLimit > 0 ? g->second.timeLimit : requested;
  return s > 0 ? int64_t(s) * 1000 : cfg_.protocolLimitMs;
}

// A provider that has not voted when its phase's time is up has failed: one
// stuck provider (a callback that never returns) must not hold its group
// for ever.  Its own service drops it, which fails its node's daemon.
void Service::expirePhases() {
  int64_t now = nowMs();
  for (auto& [name, p] : running_) {
    if (p.phase == 0 || p.deadline == 0 || now < p.deadline) continue;
    // Clearing the deadline makes the expulsion happen once per phase; startPhase sets the next
    // one.
    p.deadline = 0;
    for (size_t i = 0; i < p.participants.size(); i++) {
      const Member& m = p.participants[i];
      if (p.votes[i].vote != 0 || !providerLive(m)) continue;
      logf("group %s: provider %u of node %u did not vote in phase %u in time", name.c_str(),
           m.pid, m.node, p.phase);
      // Remembered so that checkPhase can add the time limit to the summary.
      p.timedOut = true;
      if (m.node == cfg_.myNode) {
        expelProvider(m.pid);
      } else {
        // Erased at once, so the reconcile that follows already counts this provider as failed,
        // without waiting for its node's answer.
        live_[m.node].erase(m.pid);
        Writer w(P_EXPEL);
        w.u32(m.pid);
        sendTo(m.node, w);
      }
    }
  }
}

// Looks at waiting leaves as well as running ones, so leaves of n-phase groups hold back until
// both are through.
bool Service::onePhaseLeaveBusy() const {
  for (auto& [name, l] : leaving_) {
    auto g = groups_.find(name);
    if (!l.empty() && g != groups_.end() && g->second.phases == 1) return true;
  }
  for (auto& [name, p] : running_)
    if (p.type == ZU_PT_FAILURE_LEAVE) {
      auto g = groups_.find(name);
      if (g != groups_.end() && g->second.phases == 1) return true;
    }
  return false;
}

void Service::schedule() {
  // A one-phase protocol ends inside the call that starts it and frees its group, so passes repeat
  // until one starts nothing.
  for (bool started = true; started;) {
    started = false;
    // Starting a protocol changes both maps, hence the separate set of names.
    std::set<std::string> names;
    for (auto& [n, l] : leaving_) names.insert(n);
    for (auto& [n, q] : queued_) names.insert(n);
    for (const std::string& name : names) {
      if (running_.count(name)) continue;
      auto retry = retryAt_.find(name);
      if (retry != retryAt_.end()) {
        // The wait holds back the whole group, including its queued requests.
        if (nowMs() < retry->second) continue;
        retryAt_.erase(retry);
      }
      // Failed members leave before the next request runs, so that its participants are not
      // already known to be dead.
      auto l = leaving_.find(name);
      if (l != leaving_.end() && !l->second.empty()) {
        auto g = groups_.find(name);
        if (g != groups_.end() && g->second.phases != 1 && onePhaseLeaveBusy()) continue;
        startLeave(name);
        started = true;
        continue;
      }
      auto q = queued_.find(name);
      if (q != queued_.end() && !q->second.empty()) {
        // Copied and removed first, because the request may be finished before startRequest
        // returns.
        Request r = q->second.front();
        q->second.pop_front();
        startRequest(r);
        started = true;
      }
    }
    for (auto it = leaving_.begin(); it != leaving_.end();)
      it = it->second.empty() ? leaving_.erase(it) : std::next(it);
    for (auto it = queued_.begin(); it != queued_.end();)
      it = it->second.empty() ? queued_.erase(it) : std::next(it);
  }
}

void Service::startLeave(const std::string& name) {
  Members leavers = std::move(leaving_[name]);
  leaving_.erase(name);
  auto g = groups_.find(name);
  if (g == groups_.end()) return;
  // Members queued for leaving may have gone since; only those still in the group count, and with
  // none left there is nothing to run.
  Members present;  // in membership order
  for (const Member& m : g->second.members)
    if (contains(leavers, m)) present.push_back(m);
  if (present.empty()) return;
  Proto p;
  p.id = nextProto_++;
  p.group = name;
  p.type = ZU_PT_FAILURE_LEAVE;
  p.before = g->second.members;
  p.changing = present;
  // Only the survivors vote: with members 1, 2 and 3 and a failed 3, the participants are 1 and 2.
  p.participants = minus(p.before, present);
  p.proposer = present.front();
  logf("group %s: failure leave of %zu providers", name.c_str(), present.size());
  Proto& run = running_[name] = std::move(p);
  // With one phase, or with no survivor to ask, the leave is approved without a vote.
  if (g->second.phases == 1 || run.participants.empty()) finish(run, true, 0, std::nullopt);
  else startPhase(run);
}

void Service::startRequest(const Request& r) {
  auto g = groups_.find(r.group);
  Member self;
  self.instance = uint16_t(r.instance);
  self.node = uint16_t(r.originNode);
  self.pid = r.pid;
  // Takes the stamp of the service as it is now, since the request carries only node and pid.
  self.svc = r.originNode == cfg_.myNode ? stamp_ : peers_[self.node].stamp;
  for (const auto& n : cfg_.nodes)
    if (n.node == self.node) self.addr = n.addr;
  if (!providerLive(self)) {
    requestDone(r);  // its provider is gone
    return;
  }
  Proto p;
  p.group = r.group;
  p.req = r;
  p.hasReq = true;
  p.proposer = self;
  // The request's phase count matters only for a new group; an existing group keeps its own.
  int phases = r.phases;
  if (g != groups_.end()) {
    p.before = g->second.members;
    phases = g->second.phases;
  }
  if (r.flags == ZU_PT_JOIN) {
    if (contains(p.before, self)) {
      requestDone(r);
      return;
    }
    // Checked again although leaderRequest did so, because membership may have changed while the
    // request was queued.
    if (earlierIncarnation(r)) {
      delayedError(r, ZU_PT_JOIN, ZU_PT_DUPLICATE_INSTANCE_NUMBER);
      return;
    }
    p.type = ZU_PT_JOIN;
    p.changing = {self};
    // The joiner votes on its own join too, in last place. In a new group it is the only
    // participant.
    p.participants = p.before;
    p.participants.push_back(self);
  } else {
    if (!contains(p.before, self)) {
      delayedError(r, ZU_PT_STATE_VALUE_CHANGE, ZU_PT_NOT_A_MEMBER);
      return;
    }
    p.type = ZU_PT_STATE_VALUE_CHANGE;
    p.participants = p.before;
    p.proposed = r.value;
    // Replaces the member built above with the group's own record of it, which also holds its join
    // stamp.
    for (Member& m : p.participants)
      if (m.sameProvider(self)) p.proposer = m;
    // A state change may ask to skip voting even in a group that normally votes.
    if (r.phases == 1) phases = 1;
  }
  p.id = nextProto_++;
  logf("group %s: protocol %u (%s) by node %u", r.group.c_str(), p.id,
       p.type == ZU_PT_JOIN ? "join" : "state change", self.node);
  Proto& run = running_[r.group] = std::move(p);
  if (phases == 1) finish(run, true, 0, std::nullopt);
  else startPhase(run);
}

void Service::startPhase(Proto& p) {
  p.phase++;
  int64_t limitMs = phaseLimitMs(p.group, p.hasReq ? p.req.timeLimit : 0);
  p.deadline = limitMs > 0 ? nowMs() + limitMs : 0;
  // Keeps votes parallel to participants by index, which leaderVote and checkPhase rely on.
  p.votes.resize(p.participants.size());
  for (PhaseVote& v : p.votes) {
    v.vote = 0;  // the default vote carries over to later phases
    v.proposal.reset();
    v.message.reset();
  }
  auto g = groups_.find(p.group);
  Note n;
  n.type = ZU_PT_N_PHASE_NOTIFICATION;
  n.group = p.group;
  n.protocol = p.type;
  // The number the protocol gets if approved. A rejected one does not raise the count, so the next
  // protocol shows the same number.
  n.protoNum = g != groups_.end() ? g->second.protocols + 1 : 1;
  n.phase = p.phase;
  n.protoId = p.id;
  n.proposer = p.proposer;
  n.current = p.before;
  n.changing = p.changing;
  if (g != groups_.end()) n.curState = g->second.value;
  n.propState = p.proposed;
  Members to;
  for (const Member& m : p.participants)
    if (providerLive(m)) to.push_back(m);
  deliver(to, n);
  // All participants may have failed already, and then no vote would ever arrive to trigger this.
  // The mutual calls end, because a live participant without a vote makes the phase wait and
  // failed ones count as approve or reject, never as continue.
  checkPhase(p);
}

void Service::checkPhase(Proto& p) {
  if (p.phase == 0) return;
  // Liveness is taken afresh on each check. It matters only for participants without a vote: a
  // vote already cast stands after its voter fails.
  for (size_t i = 0; i < p.participants.size(); i++) p.votes[i].failed = !providerLive(p.participants[i]);
  auto g = groups_.find(p.group);
  // A group still being formed has no default of its own, so the founding request's is used.
  int groupDefault = g != groups_.end() ? g->second.defaultVote
                     : p.hasReq ? p.req.defaultVote : int(ZU_PT_VOTE_REJECT);
  PhaseOutcome out = combineVotes(p.votes, groupDefault);
  if (p.timedOut) out.summary |= ZU_PT_TIME_LIMIT_EXCEEDED;
  switch (out.result) {
    case PhaseResult::waiting:
      return;
    case PhaseResult::approved:
      if (out.proposal) p.proposed = out.proposal;
      finish(p, true, out.summary, std::nullopt);
      return;
    case PhaseResult::rejected:
      finish(p, false, out.summary, out.message);
      return;
    case PhaseResult::nextPhase:
      // A value proposed while voting replaces the earlier one and is what the next phase shows.
      if (out.proposal) p.proposed = out.proposal;
      startPhase(p);
      return;
  }
}

void Service::finish(Proto& pr, bool approved, int summary, const std::optional<std::string>& msg) {
  // pr lives in running_, so it is moved out before the erase destroys it. The group is then free
  // for its next protocol.
  Proto p = std::move(pr);
  running_.erase(p.group);
  auto gi = groups_.find(p.group);
  GroupCopy g;
  if (gi != groups_.end()) {
    g = gi->second;
  } else {
    g.name = p.group;
    // A new group votes unless the request asks for exactly one phase: 0 and 5 both become 2.
    g.phases = p.req.phases == 1 ? 1 : 2;
    g.defaultVote = p.req.defaultVote;
    g.timeLimit = p.req.timeLimit;
  }
  Note n;
  n.group = p.group;
  n.protocol = p.type;
  n.protoNum = g.protocols + 1;
  n.phase = p.phase;
  n.proposer = p.proposer;
  n.changing = p.changing;
  n.propState = p.proposed;
  // Leavers are not participants and get no note about their own removal.
  Members to;
  for (const Member& m : p.participants)
    if (providerLive(m)) to.push_back(m);
  logf("group %s: protocol %u %s", p.group.c_str(), p.id, approved ? "approved" : "rejected");
  if (approved) {
    if (p.type == ZU_PT_JOIN) {
      for (Member m : p.changing) {
        // Stamps always rise, even if the clock steps back: after 1000, a clock reading of 990
        // gives 1001. The merge of copies uses them to find the oldest member.
        m.joinStamp = lastJoinStamp_ = std::max(wallMicros(), lastJoinStamp_ + 1);
        g.members.push_back(m);
      }
    } else if (p.type == ZU_PT_FAILURE_LEAVE) {
      g.members = minus(g.members, p.changing);
    }
    if (p.proposed) g.value = p.proposed;
    g.protocols++;
    // Each committed change needs its tag, since a later merge tells newer copies from diverged
    // ones by it.
    recordTag(g, {stamp_, cfg_.myNode, ++tagSeq_});
    Writer w(P_COMMIT);
    w.group(g);
    // Commits go out before the notes below, so a peer's replica is current when its providers
    // hear of the approval.
    for (auto& [stamp, node] : view())
      if (node != cfg_.myNode) sendTo(node, w);
    // Called directly, because a leader ignores commit messages. A group left without members is
    // erased there.
    onCommit(g);
    n.type = ZU_PT_APPROVED_NOTIFICATION;
    n.summary = summary;
    n.current = g.members;
  } else {
    n.type = ZU_PT_REJECTED_NOTIFICATION;
    n.summary = summary;
    n.current = p.before;
    n.message = msg;
    if (p.type == ZU_PT_FAILURE_LEAVE) {
      // Run again, with every failed provider, until approved; after a
      // participant's reject not before a heartbeat's time, so that a
      // provider that keeps rejecting does not spin the leader.  The
      // participants that failed meanwhile leave with them: a participant
      // can fail inside a schedule pass (its connection breaks as another
      // group's notification is sent to it), and a leave run again without
      // it would be rejected again at once by its default vote.
      Members& l = leaving_[p.group];
      for (const Member& m : p.changing)
        if (!contains(l, m)) l.push_back(m);
      for (const Member& m : p.participants)
        if (!providerLive(m) && !contains(l, m)) l.push_back(m);
      if (summary & ZU_PT_EXPLICIT_REJECT) retryAt_[p.group] = nowMs() + cfg_.heartbeatMs;
    }
  }
  // The new value after an approval, the unchanged one after a rejection.
  n.curState = g.value;
  deliver(to, n);
  // A rejected request is done as well and is not run again.
  if (p.hasReq) requestDone(p.req);
}

void Service::deliver(const Members& to, const Note& n) {
  std::map<uint16_t, std::vector<uint32_t>> byNode;
  // Grouping by node sends one message per node, however many of its providers are addressed.
  for (const Member& m : to) byNode[m.node].push_back(m.pid);
  for (auto& [node, pids] : byNode) {
    if (node == cfg_.myNode) {
      // onDeliver writes each provider's token into the note, so it gets its own copy.
      Note copy = n;
      onDeliver(pids, copy);
      continue;
    }
    Writer w(P_DELIVER);
    w.u32(uint32_t(pids.size()));
    for (uint32_t pid : pids) w.u32(pid);
    w.note(n);
    sendTo(node, w);
  }
}

void Service::requestDone(const Request& r) {
  // Recorded so that the same request, if sent again, is answered and not repeated.
  doneReqs_.insert({r.originNode, r.seq});
  Writer w(P_DONE);
  w.u32(r.seq);
  sendTo(uint16_t(r.originNode), w);
}

void Service::delayedError(const Request& r, int protocol, int code) {
  logf("group %s: request of node %u fails with %d", r.group.c_str(), r.originNode, code);
  Note n;
  n.type = ZU_PT_DELAYED_ERROR_NOTIFICATION;
  n.group = r.group;
  n.protocol = protocol;
  n.summary = code;
  if (protocol == ZU_PT_STATE_VALUE_CHANGE) n.curState = r.value;
  // Node and pid are all that deliver reads of a member. The note thus reaches a provider that
  // belongs to no group.
  Member m;
  m.node = uint16_t(r.originNode);
  m.pid = r.pid;
  deliver({m}, n);
  requestDone(r);
}

}  // namespace zupt
