// The messages of group services: between the client library and its node's
// service (UNIX socket) and between the services of the nodes (TCP).  A frame
// is a 4-byte big-endian length and that many bytes; every number inside is
// big-endian.  Both ends are ours, so one codec serves all of them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "classes/basic/ByteOrder.h"

namespace zupt {

// Frame kinds.  L*: library to service; N: service to library; P*: peers.
enum MsgKind : uint8_t {
  L_JOIN = 1, L_SUBSCRIBE, L_UNSUBSCRIBE, L_VOTE, L_CHANGE,
  N_NOTE = 20,
  P_HELLO = 40, P_HEARTBEAT, P_REPORT, P_SYNC_REQUEST, P_REQUEST, P_PROVIDER_FAILED,
  P_VOTE, P_DELIVER, P_DONE, P_COMMIT, P_SYNC, P_EXPEL,
};

// A member of a group: a provider (instance and node numbers, the service's
// id of it and the time its join was approved) or a node adapter.
struct Member {
  uint16_t instance = 0;
  uint16_t node = 0;
  uint32_t addr = 0;  // the node's IPv4 address, network order
  uint32_t pid = 0;   // the provider's id at its node's service
  uint64_t joinStamp = 0;
  uint64_t svc = 0;   // the start time of the provider's service
  bool sameProvider(const Member& o) const {
    return node == o.node && pid == o.pid && svc == o.svc;
  }
};
using Members = std::vector<Member>;

// Names one approved change of a group: unique in the cluster.
struct Tag {
  uint64_t leaderStamp = 0;
  uint32_t node = 0;
  uint32_t seq = 0;
  bool operator==(const Tag&) const = default;
};

// One copy of a group as a service keeps it.
struct GroupCopy {
  std::string name;
  int32_t phases = 2;
  int32_t defaultVote = 3;
  int32_t timeLimit = 0;  // seconds a phase may take; 0: the service's own limit
  Members members;  // join order, oldest first
  std::optional<std::string> value;
  Tag last;
  std::vector<Tag> history;  // recent tags, oldest first, ending with `last`
  uint32_t protocols = 0;    // protocols run on this group
};

// A notification for one provider or subscriber (the token is filled in by
// the service that owns the connection).
struct Note {
  int32_t type = 0;  // zu_pt_notification_type_t
  int32_t token = 0;
  std::string group;
  int32_t protocol = 0;
  int32_t summary = 0;  // summary code, subscription bits or delayed code
  uint32_t protoNum = 0;
  uint32_t protoId = 0;  // the leader's id of the protocol run
  uint32_t phase = 0;
  Member proposer;
  Members current, changing;
  std::optional<std::string> curState, propState, message;
};

// A request of a provider, as the library sends it and as the services pass
// it to the leader.
struct Request {
  int32_t token = 0;
  uint32_t originNode = 0, seq = 0;  // set by the origin service
  uint32_t pid = 0;
  std::string group, localName;
  int32_t instance = 0, phases = 0, defaultVote = 0, flags = 0, timeLimit = 0;
  int32_t vote = 0;
  std::optional<std::string> value, message;
  uint32_t protoId = 0, phase = 0;
};

class Writer {
 public:
  explicit Writer(MsgKind k) { out_.s.assign(4, 0); u8(k); }
  void u8(uint8_t v) { out_.u8(v); }
  void u16(uint16_t v) { out_.u16(v); }
  void u32(uint32_t v) { out_.u32(v); }
  void u64(uint64_t v) { out_.u64(v); }
  void str(const std::string& s) { u32(uint32_t(s.size())); out_.s.append(s); }
  void opt(const std::optional<std::string>& s);
  void member(const Member& m);
  void members(const Members& ms);
  void tag(const Tag& t);
  void group(const GroupCopy& g);
  void note(const Note& n);
  void request(const Request& r);
  // The finished frame, its length in front.
  const std::string& frame();

 private:
  ByteWriter out_{true};
};

class Reader {
 public:
  Reader(const char* p, size_t n) : in_(p, uint32_t(n), true) {}
  bool ok() const { return in_.ok(); }
  uint8_t u8() { return in_.u8(); }
  uint16_t u16() { return in_.u16(); }
  uint32_t u32() { return in_.u32(); }
  uint64_t u64() { return in_.u64(); }
  std::string str();
  std::optional<std::string> opt();
  Member member();
  Members members();
  Tag tag();
  GroupCopy group();
  Note note();
  Request request();

 private:
  // Fails the reader unless n records of `each` bytes can follow.
  bool roomFor(uint32_t n, uint32_t each);

  ByteReader in_;
};

// Largest frame either end accepts; a longer length means a broken peer.
constexpr uint32_t kMaxFrame = 16u << 20;

// Takes complete frames off the front of an input buffer: true with the
// frame's body (kind byte first) when one is complete; `bad` is set on a
// length beyond kMaxFrame.
bool takeFrame(std::string& in, std::string& body, bool& bad);

// Writes all of a frame to a blocking descriptor; false on error.
bool writeAll(int fd, const std::string& data);

}  // namespace zupt
