// The sending side of the remote command: the argument vector of vrdsh is
// checked here (only the remote administration script, a bounded command
// line; a refusal says why), the line goes to every destination at once, and each node's
// status and output come back to the command program, one line per output
// line, prefixed with the node's short host name.
#include "cfgmgr/RemoteCmd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cfgmgr/CCUtil.h"
#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/CmdOutput.h"
#include "classes/vrcomm/Vrc.h"

const char* qxRemoteScript()
{
  static thread_local char path[512];
  snprintf(path, sizeof path, "%s/bin/qxremote", vrcSettings_installDir());
  return path;
}

// Adds the nodes of a comma-separated list, each once.
static Errno parseNodeList(ClusterConfiguration* cc, int fd, const char* list, int32_t* nodes,
                           int* n)
{
  std::string all(list);
  size_t start = 0;
  for (;;) {
    size_t comma = all.find(',', start);
    std::string piece = all.substr(start, comma == std::string::npos ? std::string::npos
                                                                     : comma - start);
    piece.resize(std::min(piece.size(), (size_t)127));
    int32_t node;
    Errno e = cc->parseNodeAddr(piece.c_str(), &node, fd);
    if (e != E_OK)
      return e;
    bool listed = false;
    for (int i = 0; i < *n && !listed; i++)
      listed = nodes[i] == node;
    if (!listed && *n < MAX_NODES + 1)
      nodes[(*n)++] = node;
    if (comma == std::string::npos)
      return E_OK;
    start = comma + 1;
  }
}

// A refused argument vector is told to the administrator, who would
// otherwise see only the exit status.
static Errno usage(int fd, char** argv)
{
  const char* slash = argv[0] != nullptr ? strrchr(argv[0], '/') : nullptr;
  eprintf(fd, 0, 0, "Usage: %s [-w Node[,Node...]] [-A] %s [Argument...]\n",
          slash != nullptr ? slash + 1 : argv[0] != nullptr ? argv[0] : "vrdsh",
          qxRemoteScript());
  return E_INVAL;
}

static Errno parseAndSend(ClusterConfiguration* cc, int fd, int argc, char** argv, int32_t* nodes)
{
  int n = 0, i = 1;
  unsigned flags = 0;
  if (argc < 2)
    return usage(fd, argv);
  if (strcmp(argv[1], "-w") == 0) {
    if (argc < 4)
      return usage(fd, argv);
    Errno e = parseNodeList(cc, fd, argv[2], nodes, &n);
    if (e != E_OK)
      return e;
    i = 3;
  }
  if (strcmp(argv[i], "-A") == 0) {
    flags |= QX_ASYNC;
    if (++i >= argc)
      return usage(fd, argv);
  }
  if (strcmp(argv[i], qxRemoteScript()) != 0) {
    eprintf(fd, 0, 0, "'%s' is not the remote administration script %s; nothing was run.\n",
            argv[i], qxRemoteScript());
    return E_PERM;
  }
  std::string line = argv[i];
  for (int k = i + 1; k < argc; k++)
    (line += ' ') += argv[k];
  if (line.size() > (size_t)QX_LINE_MAX) {
    eprintf(fd, 0, 0, "The command line is longer than %d characters; nothing was run.\n",
            QX_LINE_MAX);
    return E_2BIG;
  }
  return qxRemote(fd, nodes, n, flags, line.c_str());
}

Errno runVRRemote(int fd, int argc, char** argv)
{
  ClusterConfiguration* cc = theClusterCfg;
  if (cc == nullptr)
    return E_NODE_FAILED;
  int32_t* nodes = static_cast<int32_t*>(malloc((MAX_NODES + 1) * sizeof(int32_t)));
  if (nodes == nullptr)
    return E_NOMEM;
  Errno rc = parseAndSend(cc, fd, argc, argv, nodes);
  free(nodes);
  return rc;
}

// The node's host name up to its first ".", or its printed address.
static void displayName(ClusterConfiguration* cc, int32_t node, char* out, size_t size)
{
  const char* host = cc->getNodeName(node);
  if (host == nullptr || host[0] == '\0') {
    snprintf(out, size, "%s", NodeAddr::tostringx(NodeAddr(node)));
    return;
  }
  size_t k = std::min({strcspn(host, "."), (size_t)127, size - 1});
  memcpy(out, host, k);
  out[k] = '\0';
}

// Prints one node's result; its synchronous status is added to *sum.
static void printResult(int fd, const char* name, const VrcReply& r, unsigned flags, Errno* sum)
{
  bool big = r.nodeCharP && r.nodeCharP->bigEndian;
  if (r.status != VrcReply::success || r.reply_len < (flags & QX_ASYNC ? 4u : 5u)) {
    cprintf(fd, 0, 0, "%s: rc %d\n", name, 127);
    return;
  }
  CCReader rd(r.reply_data, r.reply_len, big);
  int32_t status = rd.i32();
  if (flags & QX_ASYNC) {
    // A node always accepts an asynchronous request with 0.
    if (status != 0)
      cprintf(fd, 0, 0, "%s: rc %d\n", name, status);
    return;
  }
  *sum += status;
  if (status != 0)
    cprintf(fd, 0, 0, "%s: rc %d\n", name, status);
  const char* text = static_cast<const char*>(r.reply_data) + 4;
  std::string out(text, strnlen(text, std::min<size_t>(r.reply_len - 4, QX_LINE_MAX)));
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos)
      end = out.size();
    if (end > start)
      cprintf(fd, 0, 0, "%s: %s\n", name, out.substr(start, end - start).c_str());
    start = end + 1;
  }
}

Errno qxRemote(int fd, const int32_t* nodes, int n, unsigned flags, const char* command)
{
  ClusterConfiguration* cc = theClusterCfg;
  int32_t* dests = static_cast<int32_t*>(malloc((MAX_NODES + 1) * sizeof(int32_t)));
  VrcReply* replies = new (std::nothrow) VrcReply[MAX_NODES + 1];
  if (dests == nullptr || replies == nullptr) {
    free(dests);
    delete[] replies;
    return E_NOMEM;
  }
  if (n > 0) {
    memcpy(dests, nodes, n * sizeof(int32_t));
  } else {
    cc->getBcastDests(dests, &n);
    dests[n++] = myNodeAddr;
  }
  CCWriter w;
  w.u32(flags);
  w.name(command);
  vrcSendVa(CC_SERVICE_WORD, ccMsgQXRemote, n, dests, replies, w.len(), w.data(), -1);
  Errno sum = 0;
  for (int i = 0; i < n; i++) {
    char name[128];
    displayName(cc, dests[i], name, sizeof name);
    printResult(fd, name, replies[i], flags, &sum);
  }
  vrcFreeReplyData(n, replies);
  free(dests);
  delete[] replies;
  return sum;
}
