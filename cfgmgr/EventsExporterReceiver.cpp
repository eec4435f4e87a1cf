// The events exporter's receiver: one thread reads the requests of every
// client, splits them into lines, keeps an unfinished line for the next read
// and runs each request.  A new or departed client wakes it by SIGUSR1.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "cfgmgr/EventsExporter.h"
#include "logger/Assert.h"
#include "tasking/Thread.h"

EventsExporterReceiver::EventsExporterReceiver(Errno* err)
{
  receiverThreadP = newThread(thnEventsExporterSender, receiverHandlerBody, this);
  *err = receiverThreadP == nullptr ? E_NOMEM : E_OK;
}

void EventsExporterReceiver::wakeup()
{
  if (receiverThreadP != nullptr)
    receiverThreadP->wakeup();
}

const char* EventsExporterReceiver::stateName(int s)
{
  static const char* const names[] = {"uninitialized", "waiting in select", "awake",
                                      "processing socket"};
  return s >= 0 && s < 4 ? names[s] : "**invalid**";
}

// Splits what one read brought after the carry-over into request lines;
// the unfinished rest becomes the new carry-over unless it is too long.
static void takeLines(EventsExporterAnchor* a, int sock, char* buf, int c, int n)
{
  int start = 0;
  for (int i = c; i < c + n; i++) {
    if (buf[i] != '\n')
      continue;
    buf[i] = '\0';
    a->handleClientRequest(sock, buf + start);
    start = i + 1;
  }
  int rest = c + n - start;
  a->storeCachedBytes(sock, buf + start, rest > EE_CARRY_KEEP ? 0 : rest);
}

static void readClient(EventsExporterAnchor* a, int sock)
{
  char buf[EE_CACHE_MAX + 1];
  int c = a->retrieveCachedBytes(sock, buf);
  ssize_t n;
  do {
    n = ::recv(sock, buf + c, (size_t)(EE_CACHE_MAX - c), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EAGAIN)
    return;
  if (n <= 0) {
    a->setIOError(sock);
    a->storeCachedBytes(sock, buf, 0);
    return;
  }
  takeLines(a, sock, buf, c, (int)n);
}

// Waits up to 5 seconds for requests; SIGUSR1 is let in only inside the
// wait, so that a wake-up sent while the set was rebuilt is not lost.
static int waitForRequests(EventsExporterAnchor* a, pollfd* p, int* n, const sigset_t* open)
{
  int fds[EE_MAX_CLIENTS];
  *n = a->constructReadSelList(fds);
  for (int i = 0; i < *n; i++)
    p[i] = {fds[i], POLLIN, 0};
  timespec tick = {5, 0};
  return ppoll(p, (nfds_t)*n, &tick, open);
}

void EventsExporterReceiver::receiverHandlerBody(void* parm)
{
  auto* r = static_cast<EventsExporterReceiver*>(parm);
  EventsExporterAnchor* a = theEventsExporterAnchor;
  ASSERT(a != nullptr);
  sigset_t usr1, open;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &open);
  sigdelset(&open, SIGUSR1);
  pollfd p[EE_MAX_CLIENTS];
  for (;;) {
    r->state = waitingInSelect;
    Thread::setStatus(statIdle);
    int n = 0, rc;
    while ((rc = waitForRequests(a, p, &n, &open)) == 0) {
    }
    Thread::setStatus(statRunning);
    r->state = awake;
    if (rc < 0) {
      // A wake-up; any other failure is waited out instead of ending the
      // daemon.
      if (errno != EINTR)
        sleep(1);
      continue;
    }
    r->state = processingSocket;
    for (int i = 0; i < n && rc > 0; i++) {
      if (p[i].revents == 0)
        continue;
      readClient(a, p[i].fd);
      rc--;
    }
  }
}
