// The events exporter's anchor: its start, the list of clients, the
// listener that admits them, the publishing of event lines and the dump.
// The listener is on the node's own address, where the group services and
// the other daemons reach it, and admits only callers the daemon trusts:
// root on this node, or a cluster node from a port that only root binds.
#include "cfgmgr/EventsExporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>

#include "cfgmgr/EEWatchDog.h"
#include "cfgmgr/TcpTable.h"
#include "classes/basic/MutexNames.h"
#include "classes/basic/ReservedPort.h"
#include "classes/vrcomm/IpArray.h"
#include "karvd/ConfigSettings.h"
#include "logger/Assert.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"

EventsExporterAnchor* theEventsExporterAnchor = nullptr;

EventsExporterAnchor::EventsExporterAnchor(Errno* err)
  : listMutex(mtxEventsExporterLinkedListMutex),
    iterAnchor(&listMutex, EventsExporter::getNexteeP),
    listenPort(eventsExporterTcpPort)
{
  theEventsExporterAnchor = this;
  listenerThreadP = newThread(thnEventsExporterListener, connectionHandlerBody, this);
  if (listenerThreadP == nullptr) {
    *err = E_NOMEM;
    return;
  }
  Errno e = E_OK;
  receiverP = new (std::nothrow) EventsExporterReceiver(&e);
  *err = receiverP == nullptr ? E_NOMEM : e;
}

Errno EventsExporterAnchor::init()
{
  ASSERT(theEventsExporterAnchor == nullptr);
  Errno e = E_OK;
  auto* a = new (std::nothrow) EventsExporterAnchor(&e);
  if (a != nullptr && e == E_OK)
    return E_OK;
  theEventsExporterAnchor = nullptr;
  if (a != nullptr) {
    if (a->listenerThreadP != nullptr) {
      // The listener may still use the anchor: it is told to end, and the
      // anchor stays allocated for it.
      a->abandoned = 1;
      if (a->listenSock >= 0)
        shutdown(a->listenSock, SHUT_RDWR);
    } else {
      delete a;
    }
  }
  return E_NOMEM;
}

static bool setClientOptions(int s)
{
  int on = 1;
  struct linger lg = {1, 0};
  return ioctl(s, FIONBIO, &on) == 0 &&
         setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) == 0 &&
         setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

static int openListener(int port)
{
  int s = Thread::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0)
    return -1;
  int on = 1;
  struct linger lg = {1, 0};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  // Never on every interface, whatever listenOnAllInterfaces says: what
  // the exporter tells is for the cluster's own network.
  if (isAllOnes(llc_my_addr))
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  else
    std::memcpy(&a.sin_addr, llc_my_addr.b, 4);
  if (fcntl(s, F_SETFD, FD_CLOEXEC) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(s, (sockaddr*)&a, sizeof a) != 0 || listen(s, 128) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Why a caller is refused, or null when it is trusted: a process of this
// node (its socket is in the node's TCP table) must be root's; another
// node must be one of the cluster's, calling from a reserved port.
static const char* untrusted(int c, const sockaddr_in& peer)
{
  static const char why[] =
      "only root on this node, or a cluster node from a reserved port, may connect";
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (getsockname(c, (sockaddr*)&mine, &len) != 0)
    return why;
  TcpTableEntry entry;
  if (findTcpEntry(peer, mine, &entry))
    return entry.uid == 0 ? nullptr : why;
  IpAddr from;
  std::memcpy(from.b, &peer.sin_addr, 4);
  return fromReservedPort(peer) && llc_nodelist.find(from) >= 0 ? nullptr : why;
}

int EventsExporterAnchor::clientsOf(IpAddr from)
{
  listMutex.acquire();
  int n = 0;
  for (EventsExporter* ee = eeListP; ee != nullptr; ee = ee->nexteeP)
    n += ee->peer == from;
  listMutex.release();
  return n;
}

// A refused caller is told why in one line, the exporter's error form,
// and the connection ends in order, so that the line is not lost to a
// reset.
static void refuse(int c, const char* why)
{
  char line[200];
  int n = std::snprintf(line, sizeof line, "_error_ 'refused' _reason_ '%s'\n", why);
  (void)!send(c, line, size_t(n), MSG_NOSIGNAL | MSG_DONTWAIT);
  struct linger lg = {0, 0};
  setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  shutdown(c, SHUT_WR);
  ::close(c);
}

// Null when the caller may have a slot, else why not: every slot is taken,
// or the caller has its share, so that no one caller locks the others out.
const char* EventsExporterAnchor::noSlotFor(IpAddr from, char* why, int size)
{
  if (nClients > EE_MAX_CLIENTS - 1) {
    std::snprintf(why, size, "all %d connections are in use", EE_MAX_CLIENTS);
    return why;
  }
  char text[16];
  if (clientsOf(from) >= EE_MAX_CLIENTS_PER_CALLER) {
    std::snprintf(why, size, "%s has %d connections, as many as one caller may",
                  IpAddr::tostring(from, text), EE_MAX_CLIENTS_PER_CALLER);
    return why;
  }
  return nullptr;
}

void EventsExporterAnchor::connectionHandlerBody(void* parm)
{
  auto* a = static_cast<EventsExporterAnchor*>(parm);
  int s = openListener(a->listenPort);
  if (s < 0 || a->abandoned) {
    if (s >= 0)
      ::close(s);
    return;
  }
  a->listenSock = s;
  while (!a->abandoned) {
    sockaddr_in peer{};
    unsigned len = sizeof peer;
    Thread::setStatus(statIdle);
    int c = Thread::coAccept(s, (sockaddr*)&peer, &len);
    Thread::setStatus(statRunning);
    if (c < 0 || a->abandoned) {
      if (c >= 0)
        ::close(c);
      continue;
    }
    if (!setClientOptions(c)) {
      ::close(c);
      continue;
    }
    fcntl(c, F_SETFD, FD_CLOEXEC);
    IpAddr from;
    std::memcpy(from.b, &peer.sin_addr, 4);
    char text[16];
    a->appendExporterEvent("_event_ newconnection _node_ %s\n", IpAddr::tostring(from, text));
    // A caller without a slot is refused after the others saw it come.
    char why[100];
    const char* refused = untrusted(c, peer);
    if (refused == nullptr)
      refused = a->noSlotFor(from, why, sizeof why);
    if (refused != nullptr)
      refuse(c, refused);
    else if (EventsExporter::init(c, from) != E_OK)
      ::close(c);
  }
  ::close(s);
  a->listenSock = -1;
}

void EventsExporterAnchor::appendExporterEvent(const char* format, ...)
{
  char line[EE_LINE_MAX];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  int bytes = (int)std::strlen(line) + 1;
  listMutex.acquire();
  Iterator* it = newIterator();
  while (auto* ee = static_cast<EventsExporter*>(it->getNext())) {
    ee->eeMutex.acquire();
    listMutex.release();
    if (StrLLItem* item = StrLLItem::strdup(line))
      ee->appendLLtoCollList(item, item, 1, bytes);
    else
      ee->setMallocFailure();
    ee->eeMutex.release();
    listMutex.acquire();
  }
  delIterator(it);
  listMutex.release();
}

void EventsExporterAnchor::addToList(EventsExporter* ee)
{
  listMutex.acquire();
  ee->nexteeP = eeListP;
  eeListP = ee;
  nClients++;
  listMutex.release();
  wakeupReceiver();
}

void EventsExporterAnchor::remFromList(EventsExporter* ee)
{
  listMutex.acquire();
  ee->eeMutex.acquire();
  EventsExporter** pp = &eeListP;
  while (*pp != nullptr && *pp != ee)
    pp = &(*pp)->nexteeP;
  ASSERT(*pp == ee);
  *pp = ee->nexteeP;
  nClients--;
  iterAnchor.fix(ee, ee->nexteeP);
  listMutex.release();
  ee->eeMutex.release();
  wakeupReceiver();
}

EventsExporter* EventsExporterAnchor::getEEP(int sock)
{
  ASSERT(listMutex.isLockedBySelfOrEnded());
  int links = 0;
  for (EventsExporter* ee = eeListP; ee != nullptr; ee = ee->nexteeP) {
    ASSERT(++links <= EE_MAX_CLIENTS);
    if (ee->sock == sock)
      return ee;
  }
  return nullptr;
}

EventsExporter* EventsExporterAnchor::lockClient(int sock)
{
  listMutex.acquire();
  EventsExporter* ee = getEEP(sock);
  if (ee != nullptr)
    ee->eeMutex.acquire();
  listMutex.release();
  return ee;
}

void EventsExporterAnchor::handleClientRequest(int sock, const char* line)
{
  // The answer is made before the client's mutex is taken: threads that
  // publish events while they hold the locks the answer reads (the node
  // table's, a mount list's) take the exporter's mutexes after those.
  unsigned mallocFlag = 1;
  StrLLItem* answer = doEventsExporterCmd(line, &mallocFlag);
  if (EventsExporter* ee = lockClient(sock)) {
    ee->handleClientRequest(line, answer, mallocFlag);
    ee->eeMutex.release();
  } else if (answer != nullptr) {
    StrLLItem::destroyList(answer);
  }
}

int EventsExporterAnchor::retrieveCachedBytes(int sock, char* buf)
{
  int n = 0;
  if (EventsExporter* ee = lockClient(sock)) {
    n = ee->retrieveCachedBytes(buf);
    ee->eeMutex.release();
  }
  return n;
}

void EventsExporterAnchor::storeCachedBytes(int sock, char* bytes, int count)
{
  if (EventsExporter* ee = lockClient(sock)) {
    ee->storeCachedBytes(bytes, count);
    ee->eeMutex.release();
  }
}

void EventsExporterAnchor::setIOError(int sock)
{
  if (EventsExporter* ee = lockClient(sock)) {
    ee->setIOError();
    ee->eeMutex.release();
  }
}

int EventsExporterAnchor::constructReadSelList(int* fds)
{
  int n = 0;
  listMutex.acquire();
  for (EventsExporter* ee = eeListP; ee != nullptr && n < EE_MAX_CLIENTS; ee = ee->nexteeP)
    if (!ee->ioError)
      fds[n++] = ee->sock;
  listMutex.release();
  return n;
}

void EventsExporterAnchor::wakeupReceiver()
{
  if (receiverP != nullptr)
    receiverP->wakeup();
}

void EventsExporterAnchor::dump()
{
  listMutex.acquire();
  dprintf("Events Exporter Anchor:\n");
  dprintf("  Listen port is %d\n", listenPort);
  dprintf("  Listen socket is %d\n", listenSock);
  dprintf("  Token mgr events flow %s active\n", tmEventsFlow ? "is" : "is not");
  dprintf("  %d active Events Exporter objects\n", nClients);
  Iterator* it = newIterator();
  while (auto* ee = static_cast<EventsExporter*>(it->getNext())) {
    ee->eeMutex.acquire();
    listMutex.release();
    ee->dump();
    ee->eeMutex.release();
    listMutex.acquire();
  }
  delIterator(it);
  listMutex.release();
  dprintf("Events Exporter Receiver\n");
  dprintf("  State is %s\n",
          EventsExporterReceiver::stateName(receiverP != nullptr ? receiverP->state : 0));
  EEWatchDog::dump();
}
