// The events exporter: monitoring clients connect over TCP, send one-line
// requests and read framed answers and the event lines that any daemon
// thread publishes.  One listener, one receiver for every client's requests,
// and one send thread per client, each with its bounded queue of lines.
#pragma once

#include <ctime>

#include "classes/basic/Errno.h"
#include "classes/basic/Iterator.h"
#include "classes/basic/NodeAddr.h"
#include "tasking/ThMutex.h"

class Thread;

constexpr int EE_MAX_CLIENTS = 16;
// The clients of one caller (one node's address) at most.
constexpr int EE_MAX_CLIENTS_PER_CALLER = 8;
constexpr int EE_LINE_MAX = 1024;          // a line and its NUL
constexpr int EE_CACHE_MAX = 1024;         // receive carry-over buffer
constexpr int EE_CARRY_KEEP = 512;         // longest unfinished request kept
constexpr int EE_QUEUE_BYTES_MAX = 524287; // a client's queue stays below 512 KB
constexpr int EE_QUEUE_ITEMS_MAX = 8191;   // and below 8192 lines

extern const char EE_MALLOC_FAILURE_LINE[];
extern const char EE_BUFFER_OVERFLOW_LINE[];

// A line of text on the daemon heap in a doubly linked chain.
class StrLLItem {
 public:
  char* text = nullptr;
  StrLLItem* prev = nullptr;
  StrLLItem* next = nullptr;

  StrLLItem() = default;
  ~StrLLItem();
  StrLLItem(const StrLLItem&) = delete;
  StrLLItem& operator=(const StrLLItem&) = delete;

  // A new item with a copy of s; null when either allocation fails.
  static StrLLItem* strdup(const char* s);
  void append(StrLLItem* other);
  // Counts the items from this one on and the sum of their lengths plus
  // one; returns the last item.
  StrLLItem* getStats(int* items, int* bytes);
  void copyBuf(char* buf) const;
  // Deletes every successor of head, then head.
  static void destroyList(StrLLItem* head);
};

// One connected monitoring client.
class EventsExporter {
 public:
  ThMutex eeMutex;
  ThCond eeCond;
  EventsExporter* nexteeP = nullptr;
  time_t created;
  IpAddr peer;
  unsigned pendingOverflows = 0;
  unsigned totalOverflows = 0;
  unsigned pendingMallocFailures = 0;
  unsigned totalMallocFailures = 0;
  unsigned itemsProcessed = 0;
  Thread* sendThreadP = nullptr;
  int sock;
  StrLLItem queueHead;
  StrLLItem* tailP;
  int bytesQueued = 0;
  int itemsQueued = 0;
  int ioError = 0;
  int cacheCount = 0;
  char cache[EE_CACHE_MAX];

  // Creates the client of an accepted socket; 12 when its send thread
  // cannot be started (the socket is then the caller's to close).
  static Errno init(int sock, IpAddr peer);
  EventsExporter(int sock, IpAddr peer, Errno* err);
  ~EventsExporter();
  EventsExporter(const EventsExporter&) = delete;
  EventsExporter& operator=(const EventsExporter&) = delete;

  // The operations below expect the client mutex held.
  void appendLLtoCollList(StrLLItem* first, StrLLItem* last, int items, int bytes);
  int getLLItemfromCollList(char* buf);
  int retrieveCachedBytes(char* buf);
  void storeCachedBytes(const char* bytes, int count);
  void setIOError();
  void setMallocFailure();
  // Frames and queues the answer of the request line (made beforehand,
  // without the client's mutex).
  void handleClientRequest(const char* line, StrLLItem* answer, unsigned mallocFlag);
  void dump();

  static void* getNexteeP(void* ee) { return static_cast<EventsExporter*>(ee)->nexteeP; }
  static void sendHandlerBody(void* parm);

 private:
  bool hasWork() const;
  void signalSender();
};

class EventsExporterReceiver {
 public:
  enum { uninitialized = 0, waitingInSelect = 1, awake = 2, processingSocket = 3 };
  int state = uninitialized;
  Thread* receiverThreadP = nullptr;

  explicit EventsExporterReceiver(Errno* err);
  void wakeup();
  static void receiverHandlerBody(void* parm);
  static const char* stateName(int s);
};

class EventsExporterAnchor {
 public:
  ThMutex listMutex;
  IteratorAnchor iterAnchor;
  EventsExporter* eeListP = nullptr;
  int nClients = 0;
  int listenPort;
  int listenSock = -1;
  Thread* listenerThreadP = nullptr;
  EventsExporterReceiver* receiverP = nullptr;
  int tmEventsFlow = 0;
  // Set when start-up failed after the listener ran: the listener then
  // ends without touching the anchor again.
  volatile int abandoned = 0;

  static Errno init();
  // Queues one formatted line to every client; callable from any thread
  // that does not hold the exporter's own mutexes.
  void appendExporterEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void dump();

  void addToList(EventsExporter* ee);
  void remFromList(EventsExporter* ee);
  // The socket-keyed operations find the client and work under its mutex;
  // nothing happens for a socket no client has.
  void handleClientRequest(int sock, const char* line);
  int retrieveCachedBytes(int sock, char* buf);
  void storeCachedBytes(int sock, char* bytes, int count);
  void setIOError(int sock);
  // The sockets of every client without an I/O error, into fds (room for
  // EE_MAX_CLIENTS); returns their number.
  int constructReadSelList(int* fds);
  EventsExporter* getEEP(int sock);
  Iterator* newIterator() { return iterAnchor.newIterator(eeListP); }
  void delIterator(Iterator* it) { it->end(); }
  void wakeupReceiver();

  static void connectionHandlerBody(void* parm);
  // The clients connected from one address.
  int clientsOf(IpAddr from);
  const char* noSlotFor(IpAddr from, char* why, int size);

 private:
  EventsExporterAnchor(Errno* err);
  ~EventsExporterAnchor() = default;
  // Finds the client of sock and returns it with its mutex held and the
  // list mutex released; null (list mutex released) when none has it.
  EventsExporter* lockClient(int sock);
};

extern EventsExporterAnchor* theEventsExporterAnchor;

// The request interpreter (EventsExporterRequests.cpp): the answer lines of
// one request, or null; *mallocFlag tells whether null means an allocation
// failure.
StrLLItem* doEventsExporterCmd(const char* line, unsigned* mallocFlag);
// The console's way in: answer lines printed verbatim on its socket.
void DoEventsExporterCmd(int fd, const char* line);
