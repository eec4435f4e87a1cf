// The node list file, this host's interface addresses, and the arrays that
// hold them.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "classes/basic/MsgCatalog.h"
#include "classes/vrcomm/IpArray.h"
#include "classes/vrcomm/TcpConn.h"
#include "logger/Assert.h"
#include "tasking/linux/SigChildNotify.h"
#include "tasking/DebugOutput.h"

IpArray llc_my_interfaces;
IpArray llc_nodelist;
IpAddr llc_my_addr = allOnesAddr();
IpAddr llc_partner_addr = allOnesAddr();
int llc_nodecount = 0;
int llc_quorumFlagCount = 0;
NodeSet Add_nodelist;
NodeSet Del_nodelist;

bool NodeSet::has(int32_t n) const
{
  for (int i = 0; i < count; i++)
    if (nodes[i] == n)
      return true;
  return false;
}
// A node already present counts as success; false means that a new one finds all 2048 places
// taken.
bool NodeSet::add(int32_t n)
{
  if (has(n))
    return true;
  if (count >= 2048)
    return false;
  nodes[count++] = n;
  return true;
}
bool NodeSet::remove(int32_t n)
{
  for (int i = 0; i < count; i++)
    if (nodes[i] == n) {
      // The last node fills the gap, so order is not kept: removing 3 from {3, 5, 8} leaves {8,
      // 5}.
      nodes[i] = nodes[--count];
      break;
    }
  return true;
}

int IpArray::find(const IpAddr& a) const
{
  for (int i = 0; i < count; i++)
    if (entries[i].addr == a)
      return i;
  return -1;
}

// Finds the first entry with another address and none of the mask's flags; with IPF_OUTSIDER,
// outsiders are passed over.
int IpArray::findNot(const IpAddr& a, uint16_t mask) const
{
  for (int i = 0; i < count; i++)
    if (!(entries[i].addr == a) && !(entries[i].flags & mask))
      return i;
  return -1;
}

// All ones means that the node has no entry; callers test for it with isAllOnes.
IpAddr IpArray::findaddr(int16_t node) const
{
  for (int i = 0; i < count; i++)
    if (entries[i].node == node)
      return entries[i].addr;
  return allOnesAddr();
}

// cap must be at least count, since all entries in use are copied. If memory runs out the old
// array stays as it was; after success, pointers into it are stale.
Errno IpArray::extend_IpArray(int cap)
{
  IpEntry* e = new (std::nothrow) IpEntry[cap]();
  if (!e)
    return E_NOMEM;
  for (int i = 0; i < count; i++)
    e[i] = entries[i];
  delete[] entries;
  entries = e;
  capacity = cap;
  return E_OK;
}

// The node leaves Del_nodelist only once it is in Add_nodelist, so a full set leaves both
// unchanged.
Errno AddToNewList(int32_t node, int, uint16_t)
{
  if (!Add_nodelist.add(node))
    return E_NOMEM;
  Del_nodelist.remove(node);
  return E_OK;
}

Errno IpArray::add(const IpAddr& a, int16_t node, uint16_t flags)
{
  // A known address keeps its stored node and flags. The add and delete lists are still updated,
  // for the node number that was passed in.
  if (find(a) >= 0) {
    if (flags & IPF_NEW)
      ASSERT(AddToNewList(node, 0, flags) == E_OK);
    Del_nodelist.remove(node);
    return E_OK;
  }
  // The first add to an empty array makes room for 64 entries, the 65th for 128.
  if (count == capacity) {
    Errno e = extend_IpArray(capacity + 64);
    if (e)
      return e;
  }
  entries[count++] = {a, node, flags};
  if (flags & IPF_NEW)
    ASSERT(AddToNewList(node, 0, flags) == E_OK);
  return E_OK;
}

void IpArray::dump(const char* title) const
{
  dprintf("%s  %d node%s", title, count, count == 1 ? ":" : count > 1 ? "s:" : "s");
  if (count > 4)
    dprintf("\n  ");
  char a[20];
  for (int i = 0; i < count; i++) {
    dprintf("  %s%s%s%s", IpAddr::tostring(entries[i].addr, a),
            (entries[i].flags & IPF_NEW) ? "[new]" : "",
            (entries[i].flags & IPF_OUTSIDER) ? "[out]" : "",
            (entries[i].flags & IPF_QUORUM) ? "[quorum]" : "");
    // Breaks the line after the entries at index 4, 9 and so on, but not after the last one, which
    // gets the final newline.
    if (i % 5 == 4 && i + 1 < count)
      dprintf("\n  ");
  }
  dprintf("\n");
}

// ---- Local interfaces --------------------------------------------------------

Errno llc_init_interfaces()
{
  Errno e = E_OK;
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  char* buf = nullptr;
  if (s < 0) {
    e = errno;
  } else {
    int size = 4096;
    struct ifconf ifc;
    for (;;) {
      buf = (char*)malloc(size);
      if (!buf) {
        e = E_NOMEM;
        break;
      }
      ifc.ifc_len = size;
      ifc.ifc_buf = buf;
      if (ioctl(s, SIOCGIFCONF, &ifc) < 0) {
        e = errno;
        break;
      }
      // SIOCGIFCONF cuts its answer to the buffer's size without an error. A nearly full buffer
      // may thus lack interfaces, so the call is repeated with 1024 bytes more until over 270 are
      // left.
      if (size - ifc.ifc_len > 270)
        break;
      free(buf);
      size += 1024;
    }
    for (int off = 0; !e && off + (int)sizeof(struct ifreq) <= ifc.ifc_len; off += sizeof(struct ifreq)) {
      struct ifreq* r = (struct ifreq*)(buf + off);
      if (r->ifr_addr.sa_family != AF_INET)
        continue;
      IpAddr a;
      memcpy(a.b, &((struct sockaddr_in*)&r->ifr_addr)->sin_addr, 4);
      if (a == IpAddr{{127, 0, 0, 1}})
        continue;
      e = llc_my_interfaces.add(a, 0, 0);
    }
    // A host with nothing but loopback has no address that other nodes could reach, so this is an
    // error too.
    if (!e && llc_my_interfaces.count == 0)
      e = ENETDOWN;
  }
  if (e) {
    // perror takes its text from errno, and e may hold an error that no system call set.
    errno = e;
    perror(CatGets(5, 1, "Could not retrieve the network interface configuration"));
  }
  if (s >= 0)
    close(s);
  free(buf);
  return e;
}

// ---- The node list file --------------------------------------------------------

static bool isDottedQuad(const char* t, IpAddr* a)
{
  unsigned v[4];
  char end;
  if (sscanf(t, "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &end) != 4)
    return false;
  for (int i = 0; i < 4; i++) {
    if (v[i] > 255)
      return false;
    a->b[i] = (uint8_t)v[i];
  }
  return true;
}

// Tries up to four times, without a pause; a definite "no such host" or "no address" ends the
// tries at once.
static bool resolveHost(const char* name, const char* path, IpAddr* a)
{
  struct hostent* h = nullptr;
  for (int i = 0; i < 4; i++) {
    h = gethostbyname(name);
    if (h || h_errno == HOST_NOT_FOUND || h_errno == NO_DATA)
      break;
    fprintf(stderr, "gethostbyname(%s) returns NULL (h_errno %d). Retrying ...\n", name, h_errno);
  }
  if (h && (h->h_addrtype != AF_INET || h->h_length != 4)) {
    fprintf(stderr, "Address family not supported by protocol family; hostname: %s\n", name);
    h = nullptr;
  }
  if (!h || !h->h_addr_list[0]) {
    fprintf(stderr, CatGets(5, 2, "Host '%s' in %s is not valid.\n"), name, path);
    return false;
  }
  memcpy(a->b, h->h_addr_list[0], 4);
  return true;
}

// Bad host names are counted in *errors and reading goes on; the return value tells of a failed
// open or a failed add. The list is not cleared first, so on a refresh the entries of earlier
// reads are still there to compare with.
Errno read_clustfile(const char* path, int pass, int* errors)
{
  FILE* f = fopen(path, "r");
  if (!f) {
    Errno e = errno;
    char prefix[1100];
    snprintf(prefix, sizeof prefix, "Could not open node list file %s", path);
    perror(prefix);
    return e;
  }
  Errno result = E_OK;
  int16_t node = 0;
  int counted = 0, outsiders = 0, quorums = 0;
  char line[1024];
  while (fgets(line, sizeof line, f)) {
    char* save;
    char* tok = strtok_r(line, " \t\n", &save);
    if (!tok || tok[0] == '#')
      continue;
    IpAddr a;
    bool haveAddr = isDottedQuad(tok, &a);
    const char* host = tok;
    uint16_t flags = 0;
    // A dotted address after the host name replaces the name lookup. Flag words match in either
    // case, and other words are ignored.
    while ((tok = strtok_r(nullptr, " \t\n", &save))) {
      IpAddr b;
      if (isDottedQuad(tok, &b)) {
        a = b;
        haveAddr = true;
      } else if (!strcasecmp(tok, "new")) {
        flags |= IPF_NEW;
      } else if (!strcasecmp(tok, "outsider")) {
        flags |= IPF_OUTSIDER;
      } else if (!strcasecmp(tok, "quorum")) {
        flags |= IPF_QUORUM;
      }
    }
    if (!haveAddr && !resolveHost(host, path, &a)) {
      (*errors)++;
      // Skips node++ as well, so the lines below move up: after a bad second line, the third
      // becomes node 1 instead of 2.
      continue;
    }
    if (a == IpAddr{{127, 0, 0, 1}}) {
      // On a refresh, a placeholder whose number still has an address means that the node was
      // deleted. Its entry stays in llc_nodelist; the deletion is recorded in the set alone.
      if (pass == 2 && !isAllOnes(llc_nodelist.findaddr(node))) {
        ASSERT(Del_nodelist.add(node));
        Add_nodelist.remove(node);
      }
    } else {
      int i = llc_nodelist.find(a);
      if (i < 0) {
        Errno e = llc_nodelist.add(a, node, flags);
        if (e)
          result = e;
      } else {
        // The node number comes from the stored entry, not from this line's position. A line
        // without "new" takes the node off the added list, and the flags are replaced as a whole.
        if (flags & IPF_NEW)
          ASSERT(AddToNewList(llc_nodelist.entries[i].node, i, flags) == E_OK);
        else
          Add_nodelist.remove(llc_nodelist.entries[i].node);
        llc_nodelist.entries[i].flags = flags;
      }
      counted++;
      if (flags & IPF_OUTSIDER)
        outsiders++;
      if (flags & IPF_QUORUM)
        quorums++;
    }
    node++;
  }
  fclose(f);
  // After a failed add both totals keep their earlier values.
  if (result == E_OK) {
    llc_quorumFlagCount = quorums;
    // The placeholder lines of deleted nodes count as lines too.
    llc_nodecount = node - outsiders;
  }
  (void)counted;
  return result;
}

int refrshClustFileFromKbr()
{
  char tmp[] = "/var/karv/tmp/qxcommon.XXXXXX";
  int t = mkstemp(tmp);
  if (t < 0) {
    fprintf(stderr, "refrshClustFileFromKbr() unable to create temporary file.\n");
    return 2;
  }
  close(t);
  char cmd[512];
  // The child's error output goes to the temporary file, which pipeShowErrors gets after the pipe
  // is closed.
  snprintf(cmd, sizeof cmd, "%s/bin/qxcommon init nolock 2>%s", vrcSettings.installDir, tmp);
  int child = 0;
  FILE* p = SCN.pipeOpen(cmd, "r", &child);
  char line[50] = "";
  bool got = p && fgets(line, sizeof line, p) != nullptr;
  // Success needs a first line with one of these words, looked for in its first 49 characters.
  // Other text is passed on to stderr and gives 1; 2 means that no temporary file could be made.
  bool typed = strstr(line, "qw ") || strstr(line, "lc ") || strstr(line, "quorl ") || strstr(line, "zmk ");
  if (got && !typed)
    fprintf(stderr, "%s", line);
  int rc = 0;
  if (!got || !typed) {
    fprintf(stderr, "%s failed\n", cmd);
    rc = 1;
  }
  if (p)
    SCN.pipeClose(p, child);
  SCN.pipeShowErrors(tmp, -1);
  unlink(tmp);
  return rc;
}

Errno refresh_clustfile()
{
  ASSERT(vrcSettings.clusterType != 0);
  // A failed rewrite leaves the list as it stands; it is read again.
  int kbr = refrshClustFileFromKbr();
  int errors = 0;
  Errno e = read_clustfile(vrcSettings.ClusterNodesFile, 2, &errors);
  if (e)
    return e;
  // A read error is returned first, then bad lines, then the failed rewrite. In these cases the
  // two-node check is not run.
  if (errors)
    return E_INVAL;
  if (kbr)
    return E_IO;
  vrcCheckTwoNodeCount(vrcSettings.ClusterNodesFile);
  return E_OK;
}

// Single-node quorum stays on with exactly two nodes. With more it is switched off with a message,
// with fewer silently; the program's own copy of the setting, if there is one, follows.
void vrcCheckTwoNodeCount(const char* path)
{
  if (!vrcSettings.useSingleNodeQuorum || llc_nodecount == 2)
    return;
  if (llc_nodecount > 2)
    fprintf(stderr, "Two node cluster initially selected: more than 2 nodes are defined in %s. Using default quorum behavior.\n",
            path);
  vrcSettings.useSingleNodeQuorum = 0;
  if (vrcSettings.programSingleNodeQuorum)
    *vrcSettings.programSingleNodeQuorum = 0;
}
