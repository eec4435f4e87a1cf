// Fuzz target: the byte stream of a group-services connection (library to
// service, service to library, service to service), cut into frames and
// each frame's body read as the receiving end reads its kind.
#include <map>
#include <string>

#include "classes/basic/FuzzSupport.h"
#include "platform/groupsvc/ZuPtWire.h"

using namespace zupt;

namespace {


// Reads the kind byte of each frame, picks the matching decoder and hands the decoded results to
// fuzzKeep. Every frame gets a fresh Reader, so a body that fails to decode does not stop the
// frames after it. The helpers for group tables and number lists take that Reader by reference and
// go on from where the last read ended.
void groups(Reader& r)
{
  std::map<std::string, GroupCopy> table;
  uint32_t n = r.u32();
  // The count comes from the input, so the loop also stops once the reader fails; a huge count
  // with a short body ends early.
  for (uint32_t i = 0; i < n && r.ok(); i++) {
    GroupCopy g = r.group();
    fuzzKeep(g.members.size() + g.history.size());
    // A repeated name replaces the earlier copy.
    table[g.name] = std::move(g);
  }
}

void pids(Reader& r)
{
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && r.ok(); i++)
    fuzzKeep(r.u32());
}

// Needs at least the kind byte in b; a one-byte body gives a reader over zero bytes.
void body(const std::string& b)
{
  Reader r(b.data() + 1, b.size() - 1);
  switch (MsgKind(uint8_t(b[0]))) {
    case L_JOIN: case L_SUBSCRIBE: case L_UNSUBSCRIBE: case L_VOTE: case L_CHANGE:
    case P_REQUEST: case P_VOTE: {
      Request q = r.request();
      fuzzKeep(q.group.size() + (q.value ? q.value->size() : 0));
      return;
    }
    case N_NOTE: {
      Note n = r.note();
      fuzzKeep(n.current.size() + n.changing.size());
      return;
    }
    case P_HELLO:
      fuzzKeep(r.u16() + r.u64());
      return;
    case P_SYNC_REQUEST: case P_PROVIDER_FAILED: case P_DONE:
      fuzzKeep(r.u32());
      return;
    case P_REPORT:
      fuzzKeep(r.u32());
      groups(r);
      pids(r);
      return;
    case P_DELIVER: {
      pids(r);
      Note n = r.note();
      fuzzKeep(n.group.size());
      return;
    }
    case P_COMMIT:
      fuzzKeep(r.group().members.size());
      return;
    case P_SYNC:
      groups(r);
      return;
    default:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string b;
  bool bad = false;
  while (takeFrame(in, b, bad))
    body(b);
  return 0;
}
