// Node and IP address text forms and parsing.
#include "classes/basic/NodeAddr.h"

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const NodeDirectory* NodeDirectoryP = nullptr;

namespace {
constexpr size_t RESOLVER_BUF = 1024;
constexpr size_t HOST_WORD = 128;   // a host name of at most 127 characters
constexpr int TOSTRINGX_BUFS = 20;

char tostringxBuf[TOSTRINGX_BUFS][32];
std::atomic<unsigned> tostringxIndex{0};

// The first white-space separated word of text into word; false when the
// text has none or the word does not fit.
bool scanWord(const char* text, char (&word)[HOST_WORD], Errno* err)
{
  while (*text && std::isspace((unsigned char)*text))
    text++;
  size_t n = 0;
  while (text[n] && !std::isspace((unsigned char)text[n]))
    n++;
  if (n == 0 || n >= HOST_WORD) {
    *err = E_INVAL;
    return false;
  }
  std::memcpy(word, text, n);
  word[n] = '\0';
  return true;
}

// Resolves a host name; buf may be replaced by a larger one.
Errno resolveHost(const char* name, char** buf, size_t* len, IpAddr* out)
{
  struct hostent he, *result = nullptr;
  int herr = 0;
  int rc;
  while ((rc = gethostbyname_r(name, &he, *buf, *len, &result, &herr)) == ERANGE) {
    char* bigger = static_cast<char*>(std::realloc(*buf, *len * 2));
    if (bigger == nullptr)
      return E_NOMEM;
    *buf = bigger;
    *len *= 2;
  }
  if (rc != 0 || result == nullptr)
    return E_NOENT;
  if (result->h_addrtype != AF_INET || result->h_length != 4)
    return 97;
  std::memcpy(out->b, result->h_addr_list[0], 4);
  return E_OK;
}
}  // namespace

Errno IpAddr::parse(const char* text)
{
  size_t len = RESOLVER_BUF;
  char* buf = static_cast<char*>(std::malloc(len));
  if (buf == nullptr)
    return E_NOMEM;
  Errno err = E_OK;
  int q[4];
  char word[HOST_WORD];
  if (std::sscanf(text, " %d.%d.%d.%d", &q[0], &q[1], &q[2], &q[3]) == 4) {
    for (int i = 0; i < 4 && err == E_OK; i++)
      if ((unsigned)q[i] > 255)
        err = E_INVAL;
    for (int i = 0; i < 4 && err == E_OK; i++)
      b[i] = (uint8_t)q[i];
  } else if (scanWord(text, word, &err)) {
    err = resolveHost(word, &buf, &len, this);
  }
  std::free(buf);
  return err;
}

char* IpAddr::tostring(IpAddr a, char* buf)
{
  std::snprintf(buf, 16, "%u.%u.%u.%u", a.b[0], a.b[1], a.b[2], a.b[3]);
  return buf;
}

char* NodeAddr::tostring(char* buf) const
{
  const NodeDirectory* dir = NodeDirectoryP;
  if (dir == nullptr) {
    // No cluster configuration yet (early start-up, command programs):
    // the number is all there is to show.
    std::snprintf(buf, 16, "%d", node);
    return buf;
  }
  IpAddr a;
  if ((uint32_t)node > (uint32_t)dir->highestNode() || !dir->nodeIpAddr(node, &a))
    a.b[0] = a.b[1] = a.b[2] = a.b[3] = 255;
  return IpAddr::tostring(a, buf);
}

char* NodeAddr::tostringx(NodeAddr n)
{
  unsigned i = (tostringxIndex.fetch_add(1) + 1) % TOSTRINGX_BUFS;
  return n.tostring(tostringxBuf[i]);
}

Errno NodeAddr::parse(const char* text)
{
  IpAddr a;
  Errno err = a.parse(text);
  if (err != E_OK)
    return err;
  const NodeDirectory* dir = NodeDirectoryP;
  if (dir == nullptr)
    return E_NOTREADY;
  int16_t n;
  if (!dir->nodeListFind(a, &n))
    return E_NOENT;
  node = n;
  return E_OK;
}
