// The mapped and direct transfers of the mount's tests, as one step each:
//   store FILE OFFSET TEXT       a shared writable mapping: TEXT stored, msync
//   load FILE OFFSET LENGTH      a shared read-only mapping: the bytes printed
//   watch FILE OFFSET LENGTH GO  as load, then again through the same mapping
//                                once the file GO exists (one line each)
//   private FILE OFFSET TEXT     a private mapping: TEXT stored, read back
//   touch FILE LENGTH OFFSET GO [LATER]  maps LENGTH bytes and reads OFFSET,
//                                waits for GO, then reads OFFSET again (or
//                                LATER): prints "SIGBUS" or the byte, each
//                                time; with LATER, before the wait also
//                                whether LATER's page is in memory
//                                ("resident" or "absent")
//   dread FILE OFFSET LENGTH     an O_DIRECT read into an aligned buffer: the
//                                bytes printed, or the error's name
//   dwrite FILE OFFSET TEXT BYTES  an O_DIRECT write of BYTES bytes of TEXT
//                                repeated: "ok" or the error's name
//   churn DIR PROCS ROUNDS SEED  PROCS processes, each in a file of its own
//                                in DIR, open, map (for reading or writing),
//                                store, load and close again at random
//                                (seeded), several opens at once, so that
//                                the kernel's releases cross the next
//                                mapping's page-ins: "ok", or what a load
//                                found in place of the last store
//   turns FILE OFFSET TURNS      one of two takers, each on its own node:
//                                maps FILE shared and, TURNS times under an
//                                fcntl lock, raises the 32-bit counter at
//                                OFFSET by one: "ok"
//   pagedwrites FILE WRITES      WRITES write(2)s of a page each at random
//                                offsets of FILE while a thread pages in
//                                FILE's shared mapping: "ok"
//   pagedcloses FILE TURNS       TURNS times opens FILE for writing, writes
//                                it whole and closes it again, while a
//                                thread pages in FILE's shared mapping: "ok"
//   paged FILE GO                a thread pages in FILE's shared mapping
//                                until the file GO exists: "paging" once it
//                                runs, then "ok"
// A failing call prints its errno's name and exits 1.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernext/linux/PageFaulter.h"

namespace {

sigjmp_buf onBus;

void busHandler(int) { siglongjmp(onBus, 1); }

int fail(const char* what)
{
  std::printf("%s: %s\n", what, strerrorname_np(errno));
  return 1;
}

void waitFor(const char* path)
{
  struct stat st;
  while (::stat(path, &st) != 0)
    ::usleep(20000);
}

void printBytes(const char* p, size_t n)
{
  std::fwrite(p, 1, n, stdout);
  std::printf("\n");
  std::fflush(stdout);
}

char* mapFile(const char* path, int openFlags, int prot, int kind, size_t length, int* fdP)
{
  int fd = ::open(path, openFlags);
  if (fd < 0)
    return nullptr;
  void* p = ::mmap(nullptr, length, prot, kind, fd, 0);
  *fdP = fd;
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// A shared store is synced and says ok; a private one prints what the
// mapping holds.
int store(const char* path, long off, const char* text, bool shared)
{
  size_t n = std::strlen(text);
  int fd;
  char* p = mapFile(path, shared ? O_RDWR : O_RDONLY, PROT_READ | PROT_WRITE,
                    shared ? MAP_SHARED : MAP_PRIVATE, off + n, &fd);
  if (p == nullptr)
    return fail("map");
  std::memcpy(p + off, text, n);
  if (!shared) {
    printBytes(p + off, n);
    return 0;
  }
  if (::msync(p, off + n, MS_SYNC) != 0)
    return fail("msync");
  std::printf("ok\n");
  return 0;
}

int load(const char* path, long off, long len, const char* go)
{
  int fd;
  char* p = mapFile(path, O_RDONLY, PROT_READ, MAP_SHARED, off + len, &fd);
  if (p == nullptr)
    return fail("map");
  printBytes(p + off, len);
  if (go == nullptr)
    return 0;
  waitFor(go);
  printBytes(p + off, len);
  return 0;
}

// Whether the page of off in the mapping p is in memory.
bool resident(volatile char* p, long off)
{
  long page = ::sysconf(_SC_PAGESIZE);
  unsigned char in = 0;
  void* at = const_cast<char*>(p) + off / page * page;
  return ::mincore(at, size_t(page), &in) == 0 && (in & 1);
}

int touch(const char* path, long length, long off, const char* go, long later)
{
  int fd;
  volatile char* p = mapFile(path, O_RDONLY, PROT_READ, MAP_SHARED, length, &fd);
  if (p == nullptr)
    return fail("map");
  struct sigaction sa{};
  sa.sa_handler = busHandler;
  ::sigaction(SIGBUS, &sa, nullptr);
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) {
      if (later >= 0)
        std::printf("%s\n", resident(p, later) ? "resident" : "absent");
      waitFor(go);
    }
    if (sigsetjmp(onBus, 1) != 0) {
      std::printf("SIGBUS\n");
      continue;
    }
    char c = p[pass == 1 && later >= 0 ? later : off];
    std::printf("%d\n", int(c) & 0xff);
  }
  return 0;
}

char* alignedBuffer(size_t n)
{
  void* p = nullptr;
  return ::posix_memalign(&p, 4096, n + 4096) == 0 ? static_cast<char*>(p) : nullptr;
}

int directRead(const char* path, long off, long len)
{
  int fd = ::open(path, O_RDONLY | O_DIRECT);
  if (fd < 0)
    return fail("open");
  char* buf = alignedBuffer(len);
  ssize_t n = ::pread(fd, buf, len, off);
  if (n < 0)
    return fail("pread");
  printBytes(buf, size_t(n));
  return 0;
}

int directWrite(const char* path, long off, const char* text, long bytes)
{
  int fd = ::open(path, O_WRONLY | O_CREAT | O_DIRECT, 0644);
  if (fd < 0)
    return fail("open");
  char* buf = alignedBuffer(bytes);
  size_t n = std::strlen(text);
  for (long i = 0; i < bytes; i++)
    buf[i] = text[i % n];
  if (::pwrite(fd, buf, bytes, off) != bytes)
    return fail("pwrite");
  std::printf("ok\n");
  return 0;
}

// One churning process: its file's page 0 holds the count of its stores.
int churnOne(const char* dir, int me, long rounds, unsigned seed)
{
  char path[4096];
  std::snprintf(path, sizeof path, "%s/c%d", dir, me);
  int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::ftruncate(fd, 3 * 4096) != 0)
    return fail("create");
  ::close(fd);
  uint32_t stored = 0;
  std::srand(seed * 977u + unsigned(me));
  int held[3] = {-1, -1, -1};
  for (long r = 0; r < rounds; r++) {
    int slot = std::rand() % 3;
    if (held[slot] >= 0) {
      ::close(held[slot]);
      held[slot] = -1;
    }
    bool writes = std::rand() % 2;
    int f = ::open(path, writes ? O_RDWR : O_RDONLY);
    if (f < 0)
      return fail("open");
    void* m = ::mmap(nullptr, 3 * 4096, writes ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED,
                     f, 0);
    if (m == MAP_FAILED)
      return fail("mmap");
    auto* word = static_cast<volatile uint32_t*>(m);
    if (word[0] != stored) {
      std::printf("process %d round %ld: loaded %u, stored %u\n", me, r, word[0], stored);
      return 1;
    }
    if (writes)
      word[0] = ++stored;
    ::munmap(m, 3 * 4096);
    // Some opens stay open across rounds, some close at once.
    if (std::rand() % 2)
      held[slot] = f;
    else
      ::close(f);
  }
  return 0;
}

int churn(const char* dir, long procs, long rounds, unsigned seed)
{
  for (int i = 0; i < procs; i++)
    if (::fork() == 0)
      ::_exit(churnOne(dir, i, rounds, seed));
  int bad = 0;
  for (int i = 0; i < procs; i++) {
    int status = 0;
    if (::wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      bad++;
  }
  std::printf(bad == 0 ? "ok\n" : "%d of %ld processes failed\n", bad, procs);
  return bad == 0 ? 0 : 1;
}

bool rangeLock(int fd, short type, long off)
{
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = 4;
  return ::fcntl(fd, F_SETLKW, &fl) == 0;
}

// The taker's turns: each time it holds the lock it raises the counter by
// one, so that two takers leave it at twice TURNS unless a store was lost.
int turns(const char* path, long off, long count)
{
  int fd = ::open(path, O_RDWR);
  if (fd < 0)
    return fail("open");
  size_t len = size_t(off) + 4;
  void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED)
    return fail("mmap");
  auto* counter = reinterpret_cast<volatile uint32_t*>(static_cast<char*>(m) + off);
  for (long done = 0; done < count; done++) {
    if (!rangeLock(fd, F_WRLCK, off))
      return fail("lock");
    *counter = *counter + 1;
    if (!rangeLock(fd, F_UNLCK, off))
      return fail("unlock");
  }
  std::printf("ok\n");
  return 0;
}

// step(fd, size) on FILE opened with flags, while a thread pages in its
// shared mapping: "ok", or the step's failure.
template <typename Step>
int whilePagedIn(const char* path, int flags, Step step)
{
  int fd = ::open(path, flags);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0)
    return fail("open");
  PageFaulter faulter;
  if (!faulter.start(fd, size_t(st.st_size)))
    return fail("mmap");
  if (int failed = step(fd, st.st_size))
    return failed;
  faulter.stop();
  std::printf("ok\n");
  return 0;
}

int pagedWrites(const char* path, long count)
{
  return whilePagedIn(path, O_RDWR, [count](int fd, off_t size) {
    char page[4096];
    std::memset(page, 'w', sizeof page);
    unsigned seed = 2;
    long pages = size / long(sizeof page);
    for (long done = 0; done < count; done++)
      if (::pwrite(fd, page, sizeof page, off_t(rand_r(&seed) % pages) * off_t(sizeof page)) < 0)
        return fail("pwrite");
    return 0;
  });
}

// A sequential write leaves prefetching behind it, so that its close goes
// to the daemon, which shrinks the partial last block it filled out.
int pagedCloses(const char* path, long turns)
{
  return whilePagedIn(path, O_RDONLY, [path, turns](int, off_t size) {
    std::string data(size_t(size), 'c');
    for (long done = 0; done < turns; done++) {
      int w = ::open(path, O_WRONLY);
      if (w < 0)
        return fail("open");
      for (off_t at = 0; at < size; at += 65536)
        if (::pwrite(w, data.data() + at, size_t(std::min<off_t>(65536, size - at)), at) < 0)
          return fail("pwrite");
      if (::close(w) != 0)
        return fail("close");
    }
    return 0;
  });
}

// What another program does to FILE meanwhile its mapping is paged in.
int pagedUntil(const char* path, const char* go)
{
  return whilePagedIn(path, O_RDONLY, [go](int, off_t) {
    std::printf("paging\n");
    waitFor(go);
    return 0;
  });
}

}  // namespace

int main(int argc, char** argv)
{
  // A waiting step's first line must be out before it waits.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string op = argc > 1 ? argv[1] : "";
  auto num = [&](int i) { return std::strtol(argv[i], nullptr, 0); };
  if (op == "store" && argc == 5)
    return store(argv[2], num(3), argv[4], true);
  if (op == "load" && argc == 5)
    return load(argv[2], num(3), num(4), nullptr);
  if (op == "watch" && argc == 6)
    return load(argv[2], num(3), num(4), argv[5]);
  if (op == "private" && argc == 5)
    return store(argv[2], num(3), argv[4], false);
  if (op == "touch" && (argc == 6 || argc == 7))
    return touch(argv[2], num(3), num(4), argv[5], argc == 7 ? num(6) : -1);
  if (op == "dread" && argc == 5)
    return directRead(argv[2], num(3), num(4));
  if (op == "dwrite" && argc == 6)
    return directWrite(argv[2], num(3), argv[4], num(5));
  if (op == "churn" && argc == 6)
    return churn(argv[2], num(3), num(4), unsigned(num(5)));
  if (op == "turns" && argc == 5)
    return turns(argv[2], num(3), num(4));
  if (op == "pagedwrites" && argc == 4)
    return pagedWrites(argv[2], num(3));
  if (op == "pagedcloses" && argc == 4)
    return pagedCloses(argv[2], num(3));
  if (op == "paged" && argc == 4)
    return pagedUntil(argv[2], argv[3]);
  std::fprintf(stderr, "usage: see the head of MmapProbe_main.cpp\n");
  return 2;
}
