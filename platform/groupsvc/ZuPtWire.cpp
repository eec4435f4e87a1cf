// Encoding and decoding of the group-services messages (see ZuPtWire.h).
#include "platform/groupsvc/ZuPtWire.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace zupt {

// A presence byte of 1 or 0 comes first, so an empty string and an absent one stay distinct on the
// wire.
void Writer::opt(const std::optional<std::string>& s) {
  u8(s ? 1 : 0);
  if (s) str(*s);
}

// Takes 2+2+4+4+8+8 = 28 bytes, the record size Reader::members() checks counts against; a field
// added here must change Reader::member() and that number too.
void Writer::member(const Member& m) {
  u16(m.instance); u16(m.node); u32(m.addr); u32(m.pid); u64(m.joinStamp); u64(m.svc);
}

void Writer::members(const Members& ms) {
  u32(uint32_t(ms.size()));
  for (const Member& m : ms) member(m);
}

void Writer::tag(const Tag& t) { u64(t.leaderStamp); u32(t.node); u32(t.seq); }

void Writer::group(const GroupCopy& g) {
  str(g.name); u32(uint32_t(g.phases)); u32(uint32_t(g.defaultVote)); u32(uint32_t(g.timeLimit));
  members(g.members); opt(g.value); tag(g.last);
  u32(uint32_t(g.history.size()));
  for (const Tag& t : g.history) tag(t);
  u32(g.protocols);
}

// The wire order differs from the struct's (phase goes before protoId), and nothing in the frame
// names the fields, so Reader::note() must read in exactly this order.
void Writer::note(const Note& n) {
  u32(uint32_t(n.type)); u32(uint32_t(n.token)); str(n.group);
  u32(uint32_t(n.protocol)); u32(uint32_t(n.summary)); u32(n.protoNum); u32(n.phase); u32(n.protoId);
  member(n.proposer); members(n.current); members(n.changing);
  opt(n.curState); opt(n.propState); opt(n.message);
}

void Writer::request(const Request& r) {
  u32(uint32_t(r.token)); u32(r.originNode); u32(r.seq); u32(r.pid);
  str(r.group); str(r.localName);
  u32(uint32_t(r.instance)); u32(uint32_t(r.phases)); u32(uint32_t(r.defaultVote));
  u32(uint32_t(r.flags)); u32(uint32_t(r.vote)); u32(uint32_t(r.timeLimit));
  opt(r.value); opt(r.message); u32(r.protoId); u32(r.phase);
}

// Fills in the four bytes the constructor reserved. The length leaves itself out: a frame with
// only its kind byte holds 5 bytes and says 1. The reference points into this writer and dies with
// it.
const std::string& Writer::frame() {
  putBE32(reinterpret_cast<unsigned char*>(out_.s.data()), uint32_t(out_.s.size() - 4));
  return out_.s;
}

std::string Reader::str() {
  uint32_t n = u32();
  const char* s = reinterpret_cast<const char*>(in_.rest());
  if (!in_.skip(n)) return {};
  return std::string(s, n);
}

std::optional<std::string> Reader::opt() {
  if (!u8()) return std::nullopt;
  return str();
}

Member Reader::member() {
  Member m;
  // Separate statements fix the order of the reads; as arguments of one call they could run in any
  // order.
  m.instance = u16(); m.node = u16(); m.addr = u32(); m.pid = u32(); m.joinStamp = u64(); m.svc = u64();
  return m;
}

// A count that cannot fit in what is left marks a broken message.
bool Reader::roomFor(uint32_t n, uint32_t each) {
  // Dividing avoids overflow: 0x10000000 records of 16 bytes would multiply to 0 in 32 bits and
  // pass.
  if (n <= in_.remaining() / each) return true;
  in_.fail();
  return false;
}

Members Reader::members() {
  uint32_t n = u32();
  Members ms;
  if (!roomFor(n, 28)) return ms;
  for (uint32_t i = 0; i < n && ok(); i++) ms.push_back(member());
  return ms;
}

Tag Reader::tag() {
  Tag t;
  t.leaderStamp = u64(); t.node = u32(); t.seq = u32();
  return t;
}

GroupCopy Reader::group() {
  GroupCopy g;
  g.name = str(); g.phases = int32_t(u32()); g.defaultVote = int32_t(u32());
  g.timeLimit = int32_t(u32());
  g.members = members(); g.value = opt(); g.last = tag();
  uint32_t n = u32();
  // 16 is the size of a tag: 8+4+4 bytes.
  if (!roomFor(n, 16)) return g;
  for (uint32_t i = 0; i < n && ok(); i++) g.history.push_back(tag());
  g.protocols = u32();
  return g;
}

Note Reader::note() {
  Note n;
  n.type = int32_t(u32()); n.token = int32_t(u32()); n.group = str();
  n.protocol = int32_t(u32()); n.summary = int32_t(u32()); n.protoNum = u32(); n.phase = u32(); n.protoId = u32();
  n.proposer = member(); n.current = members(); n.changing = members();
  n.curState = opt(); n.propState = opt(); n.message = opt();
  return n;
}

Request Reader::request() {
  Request r;
  r.token = int32_t(u32()); r.originNode = u32(); r.seq = u32(); r.pid = u32();
  r.group = str(); r.localName = str();
  r.instance = int32_t(u32()); r.phases = int32_t(u32()); r.defaultVote = int32_t(u32());
  r.flags = int32_t(u32()); r.vote = int32_t(u32()); r.timeLimit = int32_t(u32());
  r.value = opt(); r.message = opt(); r.protoId = u32(); r.phase = u32();
  return r;
}

// One read may bring part of a frame or several, so callers repeat this until it returns false.
// With `bad` unset, false means more bytes are needed and `in` is untouched. A zero length is bad
// too, as the kind byte is missing.
bool takeFrame(std::string& in, std::string& body, bool& bad) {
  bad = false;
  if (in.size() < 4) return false;
  uint32_t n = 0;
  // The cast keeps bytes from 0x80 up from sign-extending into the higher bits.
  for (int i = 0; i < 4; i++) n = n << 8 | uint8_t(in[i]);
  if (n == 0 || n > kMaxFrame) { bad = true; return false; }
  if (in.size() < 4 + size_t(n)) return false;
  body.assign(in, 4, n);
  in.erase(0, 4 + size_t(n));
  return true;
}

bool writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    // Part of the frame may already be sent by now, so the stream can't be resumed at a frame
    // boundary.
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

}  // namespace zupt
