// The data-shipping directives of our test programs: a start on an open
// file (with an agent map when nodes are given) and a stop, each one
// IO_HINTS request through the user library; 0, or -1 with errno set.
#pragma once

#include <cstdint>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "kernext/FattrRecords.h"
#include "platform/zelt/Zelt.h"

namespace dshint {

inline void putRecord(std::vector<unsigned char>& r, int type, const std::vector<uint32_t>& words)
{
  size_t at = r.size();
  size_t len = (8 + 4 * words.size() + 7) / 8 * 8;
  r.resize(at + len, 0);
  putLE32(r.data() + at, (uint32_t)len);
  putLE32(r.data() + at + 4, (uint32_t)type);
  for (size_t i = 0; i < words.size(); i++)
    putLE32(r.data() + at + 8 + 4 * i, words[i]);
}

inline int send(int fd, std::vector<unsigned char>& r)
{
  putLE32(r.data(), (uint32_t)r.size());
  putLE32(r.data() + 4, 1);
  return vrfattr(fd, IO_HINTS, r.data(), nullptr);
}

inline int start(int fd, uint32_t instances, uint32_t partition, const std::vector<uint32_t>& nodes)
{
  std::vector<unsigned char> r(HINT_HEADER_BYTES, 0);
  if (!nodes.empty()) {
    std::vector<uint32_t> map{partition, (uint32_t)nodes.size()};
    map.insert(map.end(), nodes.begin(), nodes.end());
    putRecord(r, DIRECTIVE_DS_MAP, map);
  }
  putRecord(r, DIRECTIVE_DS_START, {instances, 0});
  return send(fd, r);
}

inline int stop(int fd)
{
  std::vector<unsigned char> r(HINT_HEADER_BYTES, 0);
  putRecord(r, DIRECTIVE_DS_STOP, {});
  return send(fd, r);
}

}  // namespace dshint
