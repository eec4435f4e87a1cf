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
// A failing call prints its errno's name and exits 1.
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
  std::fprintf(stderr, "usage: see the head of MmapProbe_main.cpp\n");
  return 2;
}
