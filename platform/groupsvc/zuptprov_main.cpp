// zuptprov: a group-services provider for tests.  Reads commands from
// standard input, one per line, and prints every callback it gets as one
// line on standard output; four threads dispatch (ZUPTPROV_DISPATCHERS
// sets another number).
//
//   join GROUP PHASES [INSTANCE [LIMIT]]  join (PHASES 1: one-phase group;
//        LIMIT: the group's time limit of a phase, in seconds)
//   rule GROUP PROTO PHASE VOTE [value=V] [msg=M] [default=D] [sleep=S]
//        how to vote: PROTO join|leave|change|*, PHASE a number or *,
//        VOTE approve|continue|reject|none; the latest matching rule wins,
//        without one the vote is approve; sleep=S blocks the callback first
//   change GROUP PHASES VALUE        propose a new state value
//        (values are text, or "hex:" followed by the bytes in hexadecimal)
//   subscribe GROUP | unsubscribe GROUP
//   sleep SECONDS | quit | exit (ends without closing the connection cleanly)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/groupsvc/zu_pt.h"

namespace {

// Runs a scripted group member: the main thread turns input lines into library calls, while
// detached dispatcher threads run the callbacks. The two sides meet in the token maps and the rule
// list, which one mutex guards along with the output. A phase notification looks up its group by
// token, picks a rule, may sleep, then votes from inside the callback. Setup must succeed before
// any dispatcher starts.
struct Rule {
  std::string group, proto, phase;
  int vote = ZU_PT_VOTE_APPROVE;
  std::string value, msg;
  bool hasValue = false, hasMsg = false;
  int defaultVote = 0;
  double sleep = 0;
};

// Guards the maps, the rules and standard output. It is not recursive, so out, group and ruleFor
// must not be called while it is held.
std::mutex mu;
// Read without the lock by out and command; main sets it before any other thread starts.
std::string me = "prov";
std::map<int, std::string> groupOf;  // token -> group
// Each holds the newest token per group, so after a second join of one group a change uses the
// later token.
std::map<std::string, int> joinTok, subTok;
std::vector<Rule> rules;

void out(const std::string& line) {
  std::lock_guard<std::mutex> g(mu);
  printf("%s %s\n", me.c_str(), line.c_str());
  // Flushing each line means nothing is left in the buffer when the exit command ends the process
  // with _exit.
  fflush(stdout);
}

std::string group(int token) {
  std::lock_guard<std::mutex> g(mu);
  auto it = groupOf.find(token);
  // Returns a copy, so the name stays usable after the lock is released.
  return it == groupOf.end() ? "?" : it->second;
}

const char* protoName(int p) {
  switch (p) {
    case ZU_PT_JOIN: return "join";
    case ZU_PT_FAILURE_LEAVE: return "leave";
    case ZU_PT_STATE_VALUE_CHANGE: return "change";
    case ZU_PT_SUBSCRIPTION: return "subscription";
    default: return "other";
  }
}

std::string list(const zu_pt_membership_t* m) {
  if (!m || !m->gs_count) return "-";
  std::string s;
  for (unsigned i = 0; i < m->gs_count; i++) {
    if (i) s += ",";
    s += std::to_string(m->gs_providers[i].gs_instance_number) + "/" +
         std::to_string(m->gs_providers[i].gs_node_number);
  }
  return s;
}

// State values: text, or "hex:" and the bytes in hexadecimal.
std::string value(const zu_pt_state_value_t* v) {
  if (!v) return "none";
  std::string s(v->gs_value, v->gs_length);
  bool text = !s.empty();
  // One space, control or non-ASCII byte turns the whole value to hexadecimal, which keeps the
  // printed field a single word: the bytes "A b" print as hex:412062. An empty value prints as
  // "hex:", a null one as "none".
  for (unsigned char c : s) text = text && c > ' ' && c < 127;
  if (text) return s;
  std::string h = "hex:";
  char b[3];
  for (unsigned char c : s) snprintf(b, sizeof b, "%02x", c), h += b;
  return h;
}

std::string bytesOf(const std::string& v) {
  if (v.rfind("hex:", 0) != 0) return v;
  std::string out;
  // For "hex:4120", i=4 gives "41" and i=6 gives "20", so the result is "A" and a space. A lone
  // last digit is ignored.
  for (size_t i = 4; i + 1 < v.size(); i += 2) out += char(std::stoi(v.substr(i, 2), nullptr, 16));
  return out;
}

std::string proposal(const zu_pt_proposal_t* p) {
  std::string s = "phase=" + std::to_string(p->gs_phase_number) + " cur=" +
                  list(p->gs_current_providers) + " chg=" + list(p->gs_changing_providers) +
                  " state=" + value(p->gs_current_state_value) +
                  " prop=" + value(p->gs_proposed_state_value);
  if ((p->gs_proposal_flags & ZU_PT_PROPOSAL_HAS_MESSAGE) && p->gs_provider_message)
    s += " msg=" + std::string(p->gs_provider_message->gs_message);
  return s;
}

Rule ruleFor(const std::string& g, int proto, int phase) {
  std::lock_guard<std::mutex> lk(mu);
  // Searches from the newest rule back. With "rule g * * approve" followed by "rule g join 2
  // reject", phase 2 of a join is rejected and phase 1 falls through to the older rule.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (it->group != g && it->group != "*") continue;
    if (it->proto != "*" && it->proto != protoName(proto)) continue;
    if (it->phase != "*" && std::atoi(it->phase.c_str()) != phase) continue;
    // The caller gets a copy, so it can sleep and vote without the lock while new rules are added.
    return *it;
  }
  return Rule{};
}

void onNPhase(const zu_pt_n_phase_notification_t* n) {
  std::string g = group(n->gs_provider_token);
  const zu_pt_proposal_t* p = n->gs_proposal;
  out("NPHASE " + g + " proto=" + protoName(n->gs_protocol_type) + " " + proposal(p));
  Rule r = ruleFor(g, n->gs_protocol_type, p->gs_phase_number);
  if (r.sleep > 0) {
    out("BLOCKED " + g + " for " + std::to_string(r.sleep) + "s");
    // No lock is held here, so other dispatchers and the command loop carry on. With a single
    // dispatcher, every later callback waits for this sleep.
    std::this_thread::sleep_for(std::chrono::duration<double>(r.sleep));
  }
  // Zero comes from "none" and from any word voteOf does not know; no vote is sent, and no VOTED
  // line appears.
  if (r.vote == 0) return;
  // Both structures point into r and text, which must outlive the zu_pt_vote call.
  zu_pt_state_value_t v{unsigned(r.value.size()), r.value.data()};
  std::string text = r.msg;
  // The length counts the terminating zero: "go" gives 3, and an empty message gives 1.
  zu_pt_provider_message_t m{unsigned(text.size() + 1), text.data()};
  int rc = zu_pt_vote(n->gs_provider_token, r.vote, r.hasValue ? &v : nullptr,
                      r.hasMsg ? &m : nullptr, r.defaultVote);
  out("VOTED " + g + " vote=" + std::to_string(r.vote) + " rc=" + std::to_string(rc));
}

void onApproved(const zu_pt_approved_notification_t* n) {
  out("APPROVED " + group(n->gs_provider_token) + " proto=" + protoName(n->gs_protocol_type) + " " +
      proposal(n->gs_proposal));
}

void onRejected(const zu_pt_rejected_notification_t* n) {
  out("REJECTED " + group(n->gs_provider_token) + " proto=" + protoName(n->gs_protocol_type) +
      " summary=" + std::to_string(n->gs_summary_code) + " " + proposal(n->gs_proposal));
}

void onAnnounce(const zu_pt_announcement_notification_t* n) {
  out("ANNOUNCE " + group(n->gs_provider_token) + " summary=" + std::to_string(n->gs_summary_code));
}

void onMerge(const zu_pt_merge_notification_t* n) { out("MERGE " + group(n->gs_provider_token)); }

void onSub(const zu_pt_subscription_notification_t* n) {
  std::string a;
  const zu_pt_adapter_list_t* al = n->gs_changing_adapters;
  // A null adapter list skips the loop, and the field then prints as "-".
  for (unsigned i = 0; al && i < al->gs_count; i++) {
    unsigned ip = al->gs_adapters[i].gs_address;
    char buf[32];
    snprintf(buf, sizeof buf, "%s%u.%u.%u.%u", i ? "," : "", ip & 255, ip >> 8 & 255, ip >> 16 & 255, ip >> 24);
    a += buf;
  }
  out("SUB " + group(n->gs_subscriber_token) + " type=" + std::to_string(n->gs_subscription_type) +
      " cur=" + list(n->gs_current_membership) + " chg=" + list(n->gs_changing_membership) +
      " chgaddr=" + (a.empty() ? "-" : a) + " state=" + value(n->gs_state_value));
}

void onDelayed(const zu_pt_delayed_error_notification_t* n) {
  out("DELAYED proto=" + std::to_string(n->gs_protocol_type) + " rc=" +
      std::to_string(n->gs_delayed_return_code));
}

void dispatcher() {
  for (;;) {
    int rc = zu_pt_dispatch(1);
    // A nonzero code ends only this thread; the others run until their own dispatch call fails.
    if (rc != 0) {
      out("DISPATCH rc=" + std::to_string(rc));
      return;
    }
  }
}

int voteOf(const std::string& s) {
  if (s == "approve") return ZU_PT_VOTE_APPROVE;
  if (s == "continue") return ZU_PT_VOTE_CONTINUE;
  if (s == "reject") return ZU_PT_VOTE_REJECT;
  return 0;
}

void command(const std::string& line) {
  std::istringstream in(line);
  std::string cmd, g;
  if (!(in >> cmd) || cmd[0] == '#') return;
  in >> g;
  int rc = 0;
  if (cmd == "join") {
    // Missing words keep these defaults: "join g 3" gives 3 phases, instance 1 and no limit.
    int phases = 2, inst = 1, limit = 0;
    in >> phases >> inst >> limit;
    // The request carries only pointers to the attributes and the name, so both stay allocated for
    // the life of the process.
    static std::vector<zu_pt_group_attributes_t*> keep;
    auto* attr = new zu_pt_group_attributes_t{};
    attr->gs_num_phases = phases;
    attr->gs_time_limit = limit;
    attr->gs_group_name = strdup(g.c_str());
    keep.push_back(attr);
    zu_pt_join_request_t req{};
    req.gs_group_attributes = attr;
    req.gs_provider_instance_number = uint16_t(inst);
    snprintf(req.gs_provider_local_name, sizeof req.gs_provider_local_name, "%s", me.c_str());
    req.gs_n_phase_protocol_callback = onNPhase;
    req.gs_protocol_approved_callback = onApproved;
    req.gs_protocol_rejected_callback = onRejected;
    req.gs_announcement_callback = onAnnounce;
    req.gs_merge_callback = onMerge;
    snprintf(req.gs_group_name, sizeof req.gs_group_name, "%s", g.c_str());
    std::lock_guard<std::mutex> lk(mu);  // the token is known before any callback looks
    int tok = 0;
    // Callbacks run only inside zu_pt_dispatch, so holding mu across this call cannot make this
    // thread lock it twice; a dispatcher that asks for the new token's group waits until it is
    // recorded.
    rc = zu_pt_join(&tok, &req);
    if (rc == 0) groupOf[tok] = g, joinTok[g] = tok;
  } else if (cmd == "rule") {
    Rule r;
    std::string vote, opt;
    r.group = g;
    in >> r.proto >> r.phase >> vote;
    r.vote = voteOf(vote);
    while (in >> opt) {
      auto eq = opt.find('=');
      // Splits at the first "=", so "value=a=b" gives "a=b". "value=" sets an empty value, which
      // is still proposed, unlike leaving the option out. Unknown keys are ignored.
      std::string k = opt.substr(0, eq), v = eq == std::string::npos ? "" : opt.substr(eq + 1);
      if (k == "value") r.value = bytesOf(v), r.hasValue = true;
      else if (k == "msg") r.msg = v, r.hasMsg = true;
      else if (k == "default") r.defaultVote = voteOf(v);
      else if (k == "sleep") r.sleep = atof(v.c_str());
    }
    std::lock_guard<std::mutex> lk(mu);
    rules.push_back(r);
  } else if (cmd == "change") {
    int phases = 2;
    std::string v;
    in >> phases >> v;
    v = bytesOf(v);
    zu_pt_state_change_request_t req{phases, 0, {unsigned(v.size()), v.data()}};
    int tok;
    {
      std::lock_guard<std::mutex> lk(mu);
      // An unknown group gives token -1, which still goes to the library, so its return code shows
      // up on the CALL line.
      tok = joinTok.count(g) ? joinTok[g] : -1;
    }
    rc = zu_pt_change_state_value(tok, &req);
  } else if (cmd == "subscribe") {
    static std::vector<std::string*> names;
    // Each name has its own allocation, so its address stays the same when the vector grows.
    names.push_back(new std::string(g));
    zu_pt_subscribe_request_t req{0, names.back()->c_str(), onSub};
    std::lock_guard<std::mutex> lk(mu);
    int tok = 0;
    rc = zu_pt_subscribe(&tok, &req);
    if (rc == 0) groupOf[tok] = g, subTok[g] = tok;
  } else if (cmd == "unsubscribe") {
    int tok;
    {
      std::lock_guard<std::mutex> lk(mu);
      tok = subTok.count(g) ? subTok[g] : -1;
    }
    rc = zu_pt_unsubscribe(tok);
  } else if (cmd == "sleep") {
    std::this_thread::sleep_for(std::chrono::duration<double>(atof(g.c_str())));
    return;
  } else if (cmd == "quit") {
    out("QUIT rc=" + std::to_string(zu_pt_quit()));
    exit(0);
  } else if (cmd == "exit") {
    _exit(0);
  } else {
    out("UNKNOWN " + cmd);
    return;
  }
  // The locks taken in the branches above are released by now, which out needs to take mu itself.
  out("CALL " + cmd + " " + g + " rc=" + std::to_string(rc));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) me = argv[1];
  int sock = -1, rc = 1;
  // Tries up to 50 times, 0.1 seconds apart, so the service may come up about five seconds late.
  for (int i = 0; i < 50 && rc != 0; i++) {
    zu_pt_responsiveness_t resp{};
    rc = zu_pt_setup(12, 7, &sock, 2, &resp, 0, 0, onDelayed, 0);
    if (rc) usleep(100000);
  }
  out("SETUP rc=" + std::to_string(rc) + " pid=" + std::to_string(getpid()));
  if (rc) return 1;
  const char* nd = getenv("ZUPTPROV_DISPATCHERS");
  // Zero, a negative number or text that is no number gives one dispatcher.
  int dispatchers = nd ? std::max(1, atoi(nd)) : 4;
  for (int i = 0; i < dispatchers; i++) std::thread(dispatcher).detach();
  std::string line;
  while (std::getline(std::cin, line)) command(line);
  // The end of input does not end the program: the dispatchers keep printing callbacks until the
  // process is killed.
  for (;;) pause();
}
