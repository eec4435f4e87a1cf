// Tests of the repository node table (through the administration script's
// stand-in and through a script that prints chosen lines) and of the
// adapter-group subscription at start-up, against a stand-in of the
// library's subscription calls.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quintal/QuintalTestEnv.h"

// Gives the address in network byte order, the form the table stores and the lookups take. The
// argument must be a valid dotted quad, since the conversion result is not looked at.
static uint32_t addrOf(const char* dotted)
{
  uint32_t a;
  inet_pton(AF_INET, dotted, &a);
  return a;
}

// Installs a qxcommon that prints `lines` and exits with `rc`.
static void fakeReport(const char* lines, int rc)
{
  mkdir("/var/karv/fake", 0755);
  mkdir("/var/karv/fake/bin", 0755);
  // The quoted END keeps the shell from expanding anything in the lines, and each line must end in
  // a newline so that END stands alone. The warning goes to stderr, which the reader of the report
  // keeps apart from the data.
  std::string s = std::string("#!/bin/sh\ncat <<'END'\n") + lines + "END\necho 'report warning' >&2\nexit " +
                  std::to_string(rc) + "\n";
  writeFile("/var/karv/fake/bin/qxcommon", s.c_str());
  chmod("/var/karv/fake/bin/qxcommon", 0755);
  // The command path is built from this directory, so the setting stays in force for later tests
  // until one of them points it elsewhere.
  vrcSettings.installDir = "/var/karv/fake";
}

TEST(KbrTable, LinesSuffixAndOrder)
{
  fakeReport("1 10.0.0.1 ether h1.x.y\n"          // four fields: skipped
             "2 10.0.0.2 ether h2.x.y - - 9\n"    // seven: group-services number 9
             "3 192.168.1.1 ether h3.x.y -\n"     // five: the node number
             "4 10.0.0.4 token h4.y - -\n"
             "5 10.0.0.256 ether bad -\n",        // not an address
             0);
  // Of the three lines kept, the first name offers ".x.y", which h4.y does not end with, and then
  // ".y", which all three share. Had the line named "bad" been accepted, no common suffix would be
  // left.
  char* domain = nullptr;
  ASSERT_EQ(getNodeTabFromKbr(&domain), 0);
  EXPECT_STREQ(domain, ".y");
  free(domain);
  struct { const char* ip; int node, gs; const char* name; } want[] = {
      {"10.0.0.2", 2, 9, "h2.x"}, {"192.168.1.1", 3, 3, "h3.x"}, {"10.0.0.4", 4, 4, "h4"}};
  for (auto& w : want) {
    int node = -1, gs = -1;
    const char* name = nullptr;
    ASSERT_TRUE(kbrEntryFor(addrOf(w.ip), &node, &gs, &name)) << w.ip;
    EXPECT_EQ(node, w.node);
    EXPECT_EQ(gs, w.gs);
    EXPECT_STREQ(name, w.name);
  }
  int node, gs;
  const char* name;
  EXPECT_FALSE(kbrEntryFor(addrOf("10.0.0.1"), &node, &gs, &name));
  // The type comes back as a heap copy even when the address is unknown, so both results are
  // freed.
  char* type = getAdapterType(addrOf("10.0.0.4"));
  EXPECT_STREQ(type, "token");
  free(type);
  type = getAdapterType(addrOf("10.1.1.1"));
  EXPECT_STREQ(type, "unknown adapter type");
  free(type);
}

TEST(KbrTable, ReportFailures)
{
  fakeReport("", 0);   // no usable line
  EXPECT_EQ(getNodeTabFromKbr(nullptr), 8);
  // The line itself is valid, but a nonzero exit discards the whole report and comes back as the
  // error.
  fakeReport("1 10.0.0.1 ether h1 -\n", 3);
  EXPECT_EQ(getNodeTabFromKbr(nullptr), 3);
  int node, gs;
  const char* name;
  EXPECT_FALSE(kbrEntryFor(addrOf("10.0.0.1"), &node, &gs, &name));   // the table is gone
  vrcSettings.installDir = "/var/karv/inst";
}

TEST(KbrTable, NumbersFromTheClusterDescription)
{
  // The stand-in reads the description the group-services service uses.
  vrcSettings.installDir = "/var/karv/inst";
  ASSERT_EQ(getNodeTabFromKbr(nullptr), 0);
  int node = -1, gs = -1;
  char* name = nullptr;
  // The address first goes through the resolver, and the host's first address is then looked up in
  // the table.
  EXPECT_EQ(AssignNodeNumber(addrOf("10.99.0.3"), &node, &name, &gs), 0);
  EXPECT_EQ(node, 3);
  EXPECT_EQ(gs, 3);
  EXPECT_STREQ(name, "qn3.x.test");
  free(name);
  // An address the repository does not hold, after one reload.
  EXPECT_EQ(AssignNodeNumber(addrOf("127.0.0.1"), &node, nullptr, &gs), E_NOENT);
  // The number is written even though the call reports E_NOENT, so a caller sees -1 and not its
  // old value.
  EXPECT_EQ(node, -1);
}

TEST(Adapter, LocalInterfaceState)
{
  EXPECT_EQ(MyNetworkIsReallyDown(addrOf("127.0.0.1")), 0);
  EXPECT_EQ(MyNetworkIsReallyDown(addrOf("10.99.99.99")), 1);
}

// Stand-in of the library's subscription calls: live tokens, the most
// live at once, and what each new subscription's first notification holds.
namespace {
// Guards the tokens and counters below, which the subscribing thread and the detached delivery
// threads share.
std::mutex fakeMutex;
std::set<int> liveTokens;
int maxLive, nextToken = 100;
// Read once per subscription and handed to the delivery thread as a bool, so a later change of
// mode does not alter an answer already under way.
enum { answerWithoutMe, answerWithMe, noAnswer } answerMode;

void deliver(int token, bool withMe)
{
  // Runs on its own thread, and the pause lets the subscribing call return before the notification
  // normally arrives.
  quintalSleepMs(5);
  zu_pt_provider_t providers[1] = {{0, (unsigned short)(withMe ? MyGSNumber : 2)}};
  zu_pt_adapter_info_t adapters[1] = {{withMe ? addrOf("10.99.0.1") : addrOf("10.99.0.2"), 0, 0, 0, 0}};
  zu_pt_membership_t m{1, providers};
  zu_pt_adapter_list_t a{1, adapters};
  zu_pt_subscription_notification_t n{ZU_PT_SUBSCRIPTION_NOTIFICATION, token, ZU_PT_SUB_MEMBERSHIP,
                                      nullptr, &m, nullptr, nullptr, &a, nullptr};
  {
    // A token dropped in the meantime gets no notification. The lock ends with this block, before
    // the callback runs, because a callback that unsubscribes would block on the same mutex.
    std::lock_guard<std::mutex> g(fakeMutex);
    if (!liveTokens.count(token))
      return;
  }
  AdapterSubCb(&n);
}

int fakeSubscribe(zu_pt_token_t* token, const zu_pt_subscribe_request_t* req)
{
  EXPECT_EQ(req->gs_subscription_control, 20);
  EXPECT_STREQ(req->gs_group_name, "allAdapterMembership");
  // Held until the token is stored and listed, so the delivery thread finds it live unless it has
  // been unsubscribed.
  std::lock_guard<std::mutex> g(fakeMutex);
  *token = nextToken++;
  liveTokens.insert(*token);
  // Taken after the insertion, so a renewal that subscribes before dropping the old token would
  // show as 2.
  maxLive = std::max(maxLive, (int)liveTokens.size());
  if (answerMode != noAnswer)
    std::thread(deliver, *token, answerMode == answerWithMe).detach();
  return ZU_PT_OK;
}

int fakeUnsubscribe(zu_pt_token_t token)
{
  std::lock_guard<std::mutex> g(fakeMutex);
  // An unknown or already dropped token erases nothing and is reported as an error.
  return liveTokens.erase(token) ? ZU_PT_OK : ZU_PT_BAD_CLIENT_TOKEN;
}

int fakeInfo(const zu_pt_adapter_info_request_t*, zu_pt_adapter_info_answer_t* out)
{
  *out = zu_pt_adapter_info_answer_t{(char*)"eth0", nullptr, (char*)"ether"};
  return ZU_PT_OK;
}
}  // namespace

TEST(Adapter, RenewalKeepsOneSubscriptionLive)
{
  adapterSubscribeFn = fakeSubscribe;
  adapterUnsubscribeFn = fakeUnsubscribe;
  adapterInfoFn = fakeInfo;
  // Bounds each wait to 1.5 s. Renewal every 0.1 s then gives about 15 subscriptions, and the
  // range of 8 to 16 leaves room for a slow machine; renewal after one second gives two, at 0 s
  // and at 1 s.
  adapterGroupWaitMs = 1500;
  testing::internal::CaptureStdout();
  struct { int mode; bool found; int minMade, maxMade; } cases[] = {
      {answerWithoutMe, false, 8, 16},   // renewed every 0.1 s, each dropped first
      {noAnswer, false, 2, 2},           // an unanswered one is renewed after a second
      {answerWithMe, true, 1, 1},
  };
  for (auto& c : cases) {
    answerMode = (decltype(answerMode))c.mode;
    // The counters and the subscription state are globals, so each case starts them afresh.
    maxLive = 0;
    adapterSubscriptionsMade = 0;
    AdapSubc = 0;
    EXPECT_EQ(waitForAdapterGroup(60), c.found) << c.mode;
    EXPECT_EQ(maxLive, 1) << c.mode;
    EXPECT_GE(adapterSubscriptionsMade, c.minMade) << c.mode;
    EXPECT_LE(adapterSubscriptionsMade, c.maxMade) << c.mode;
    // The last subscription may still be live when the wait ends, and it has to go before the set
    // is checked for being empty.
    if (AdapSubToken != -1)
      UnsubscribeAdpG(AdapSubToken);
    // Longer than the 5 ms delivery delay, so that late threads are normally done before the next
    // case resets the state.
    quintalSleepMs(20);
    std::lock_guard<std::mutex> g(fakeMutex);
    EXPECT_TRUE(liveTokens.empty()) << c.mode;
  }
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Waiting for allAdapterMembership adapter group subscription\n"), std::string::npos);
  // Puts the library's own calls back for tests that run later in this process.
  adapterSubscribeFn = zu_pt_subscribe;
  adapterUnsubscribeFn = zu_pt_unsubscribe;
  adapterInfoFn = zu_pt_get_adapter_info_by_addr;
  adapterGroupWaitMs = -1;
}

TEST(Adapter, LeaveOfAnotherAdapterChangesNothing)
{
  zu_pt_provider_t providers[1] = {{0, 2}};
  zu_pt_adapter_info_t adapters[1] = {{addrOf("10.99.0.2"), 0, 0, 0, 0}};
  zu_pt_membership_t m{1, providers};
  zu_pt_adapter_list_t a{1, adapters};
  zu_pt_subscription_notification_t n{ZU_PT_SUBSCRIPTION_NOTIFICATION, 1, ZU_PT_SUB_DELTA_LEAVE,
                                      nullptr, nullptr, &m, nullptr, nullptr, &a};
  // Starts from 1 so that a change made by the callback would show.
  AdapSubc = 1;
  AdapterSubCb(&n);
  EXPECT_EQ(AdapSubc, 1);
  // This node's own adapter leaving, without single-node quorum, ends it.
  providers[0].gs_node_number = (unsigned short)MyGSNumber;
  adapters[0].gs_address = addrOf("10.99.0.1");
  // The callback ends the process, so it runs in a child. The pattern is matched against the
  // child's stderr, hence stdout is redirected there first.
  EXPECT_EXIT({ dup2(2, 1); AdapterSubCb(&n); }, testing::ExitedWithCode(116),
              "My adapter .* has failed. Shutting down the daemon");
}
