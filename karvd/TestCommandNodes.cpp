// The console's test subcommands that name a node: test messages and
// their measurement, remote assertions, pings, and marking a node failed or
// up, taking over as configuration manager and breaking a connection.
#include <cstdio>
#include <cstring>

#include "cfgmgr/ClusterConfig.h"
#include "cfgmgr/SGMgrHooks.h"
#include "classes/basic/NodeAddr.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/TestSvc.h"
#include "karvd/TestCommandRows.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"

namespace {

const Errno BrokenConnReason = 110;

// The node named by the first word of args; prints the row's message when
// it is not a node of the configuration.
bool parseNode(const char* text, NodeAddr* node)
{
  char word[129] = "";
  std::sscanf(text, " %128s", word);
  if (node->parse(word) == E_OK)
    return true;
  dprintf("invalid node name/ipaddr \"%s\".\n", word);
  return false;
}

void printStatus(NodeAddr node)
{
  ClusterConfiguration* cc = ClusterConfiguration::get();
  dprintf("new node status for %s is %d.\n", NodeAddr::tostringx(node),
          cc != nullptr ? cc->getNodeStatus(node.value()) : 0);
}

}  // namespace

int testSvc(char* args)
{
  char name[129];
  int type, textAt = -1;
  if (std::sscanf(args, " %128s %d %n", name, &type, &textAt) != 2 || textAt < 0 ||
      args[textAt] == '\0')
    return TestUnrecognized;
  NodeAddr node;
  if (!parseNode(name, &node))
    return TestUnrecognized;
  testsvc_send(type, args + textAt, node.value());
  return TestHandled;
}

int testTscPerf(char* args)
{
  char name[129];
  int nDests, nThreads, nMsgs, dataLen;
  if (std::sscanf(args, " n=%d %d %d %d", &nDests, &nThreads, &nMsgs, &dataLen) == 4) {
    MeasureVRCPerf(nThreads, nMsgs, dataLen, -1, nDests);
    return TestHandled;
  }
  if (std::sscanf(args, " %128s %d %d %d", name, &nThreads, &nMsgs, &dataLen) != 4)
    return TestUnrecognized;
  NodeAddr node;
  if (!parseNode(name, &node))
    return TestUnrecognized;
  MeasureVRCPerf(nThreads, nMsgs, dataLen, node.value(), 0);
  return TestHandled;
}

// Without a node this daemon ends; with one, that node's daemon and then
// this one.
int testAssert(char* args)
{
  char word[129] = "";
  if (std::sscanf(args, " %128s", word) != 1)
    logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, nullptr, "!(\"test assert\")");
  NodeAddr node;
  if (!parseNode(word, &node))
    return TestHandled;
  int32_t n = node.value();
  RemoteLogAssert(&n, "!(\"test assert\")", __FILE__, __LINE__, 0, 0, 0);
}

int testPinger(char* args)
{
  ClusterConfiguration* cc = ClusterConfiguration::get();
  int32_t node;
  while (*args == ' ' || *args == '\t')
    args++;
  if (cc == nullptr || cc->parseNodeAddr(args, &node, -1) != E_OK) {
    dprintf("unknown node\n");
    return TestUnrecognized;
  }
  int ok = cc->pingNode(node, HiResTime(0.5));
  dprintf(ok ? "%s ping receive success\n" : "%s ping receive failed\n",
          NodeAddr::tostringx(NodeAddr(node)));
  return TestHandled;
}

int testNodeFail(char* args)
{
  NodeAddr node;
  ClusterConfiguration* cc = ClusterConfiguration::get();
  if (!parseNode(args, &node) || cc == nullptr)
    return TestUnrecognized;
  cc->markNodeFailedAndAbortRPCs(node.value());
  printStatus(node);
  return TestHandled;
}

int testNodeRecover(char* args)
{
  NodeAddr node;
  ClusterConfiguration* cc = ClusterConfiguration::get();
  if (!parseNode(args, &node) || cc == nullptr)
    return TestUnrecognized;
  cc->markNodeUpAndEnableRPCs(node.value());
  printStatus(node);
  return TestHandled;
}

int testCcmTakeover(char* args)
{
  NodeAddr node;
  if (!parseNode(args, &node))
    return TestUnrecognized;
  dprintf("initiating ccm takeover ...\n");
  HandleNodeFailurePhase0(node.value());
  dprintf("ccm takeover returns %d.\n", 0);
  return TestHandled;
}

int testBreakConn(char* args)
{
  NodeAddr node;
  if (!parseNode(args, &node))
    return TestHandled;
  char word[129] = "";
  std::sscanf(args, " %128s", word);
  dprintf("breaking connection to node \"%s\".\n", word);
  llc_break_conn(node.value(), BrokenConnReason);
  return TestHandled;
}
