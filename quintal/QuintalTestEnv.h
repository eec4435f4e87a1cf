// Test environment of the membership code: a private shared segment for
// the node table, a node list of seven nodes (addresses 10.99.0.1-7, node
// addresses 0-6, group-services numbers 1-7; nodes 5 and 6 are new), this
// process as node 0, and cluster type LC with group services.  The process
// runs in a mount namespace of its own with a fresh /var (so /var/karv is
// its own) and an /etc/hosts that names the nodes "qn1.x.test" ... "qn7".
// The administration scripts are installed in /var/karv/inst and read the
// cluster description /var/karv/etc/zupts.nodes.
#pragma once

#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cfgmgr/ClusterConfig.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/TcpConn.h"
#include "classes/vrcomm/Vrc.h"
#include "karvd/ConfigSettings.h"
#include "pagemgr/StoragePool.h"
#include "quintal/Quintal.h"
#include "tasking/SharedSeg.h"
#include "tasking/linux/SigChildNotify.h"

Errno vrcInitTables();

constexpr int TEST_NODES = 7;

inline IpAddr testAddr(int node) { return IpAddr{{10, 99, 0, (uint8_t)(node + 1)}}; }

// A membership list of group-services numbers.
struct Members {
  std::vector<zu_pt_provider_t> p;
  zu_pt_membership_t m{};
  Members(std::initializer_list<int> gs)
  {
    for (int g : gs)
      p.push_back(zu_pt_provider_t{1, (unsigned short)g});
    point();
  }
  Members(const Members& o) : p(o.p) { point(); }
  void point()
  {
    m.gs_count = (unsigned)p.size();
    m.gs_providers = p.empty() ? nullptr : p.data();
  }
  zu_pt_membership_t* operator&() { return &m; }
};

inline void writeFile(const char* path, const char* text)
{
  FILE* f = fopen(path, "w");
  if (f == nullptr || fputs(text, f) < 0 || fclose(f) != 0)
    abort();
}

inline void quintalPrivateVar()
{
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("quintaltest", "/var", "tmpfs", 0, "mode=755") != 0)
    abort();
  mkdir("/var/karv", 0755);
  mkdir("/var/karv/tmp", 0755);
  mkdir("/var/karv/etc", 0755);
  std::string hosts = "127.0.0.1 localhost\n";
  std::string desc = "# type lc\n";
  std::string list;
  for (int i = 0; i < TEST_NODES; i++) {
    char line[128];
    snprintf(line, sizeof line, "10.99.0.%d qn%d%s\n", i + 1, i + 1, i < 4 ? ".x.test" : "");
    hosts += line;
    snprintf(line, sizeof line, "%d 10.99.0.%d qn%d%s\n", i + 1, i + 1, i + 1, i < 4 ? ".x.test" : "");
    desc += line;
    snprintf(line, sizeof line, "10.99.0.%d%s\n", i + 1, i >= 5 ? " new" : "");
    list += line;
  }
  writeFile("/var/karv/hosts", hosts.c_str());
  writeFile("/var/karv/etc/zupts.nodes", desc.c_str());
  writeFile("/var/karv/etc/cluster.nodes", list.c_str());
  if (mount("/var/karv/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    abort();
  std::string install = std::string(KARV_SOURCE_DIR) + "/platform/admin/karvadmin-install /var/karv/inst";
  if (system(install.c_str()) != 0)
    abort();
  vrcSettings.installDir = "/var/karv/inst";
  vrcSettings.ClusterNodesFile = "/var/karv/etc/cluster.nodes";
  setenv("KARV_NODE_LIST", vrcSettings.ClusterNodesFile, 1);   // as the daemon tells its scripts
}

inline void quintalTestEnvStart()
{
  quintalPrivateVar();
  SCN.classInit();
  static ContigStoragePoolAllocator alloc;
  constexpr long len = 32L << 20;
  char* range = (char*)mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  alloc.initContigPool(range, len, 0);
  SharedSeg* seg = (SharedSeg*)calloc(1, sizeof(SharedSeg));
  new (&seg->unpinnedMallocPool) StoragePool();
  seg->unpinnedMallocPool.initPool(2, &alloc, 131072);
  SharedSegmentBase = seg;

  clusterType = 3;
  vrcSettings.clusterType = 3;
  useQuintal = 1;
  useCoreQuorum = 0;
  llc_nodelist.clear();
  for (int i = 0; i < TEST_NODES; i++)
    llc_nodelist.add(testAddr(i), (int16_t)i, i >= 5 ? IPF_NEW : 0);
  Add_nodelist.add(5);
  Add_nodelist.add(6);
  llc_my_addr = testAddr(0);
  myNodeAddr = 0;
  MyNodeNumber = MyGSNumber = 1;
  vrcInitTables();
  if (ClusterConfiguration::init() != E_OK)
    abort();
}
