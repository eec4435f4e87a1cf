// A test program of the per-file commands: one command of the user
// library on a file of a mount, its answer printed as "rc=N errno=NAME"
// and what it returned, so that a shell test on real daemons checks the
// effect beside what ordinary programs see (stat, reads).
//   karvfattr_probe buffering FILE VALUE
//   karvfattr_probe repl FILE
//   karvfattr_probe prealloc FILE START LENGTH [ro]
//   karvfattr_probe hint FILE access START LENGTH [w] | free START LENGTH |
//                   clear | cancel | mult BLOCK... | raw LENGTH TYPE RECLEN | ds
//   karvfattr_probe readhinted FILE BLOCKSIZE BLOCK...  (hint, then read them)
//   karvfattr_probe code FILE CODE      (a bare command, the result word too)
//   karvfattr_probe iopen FILE INODE
//   karvfattr_probe iscan FILE
//   karvfattr_probe lockperf FILE ITERATIONS
//   karvfattr_probe ireadx FILE PREVSNAP [LIMIT [BUFLEN]]  (the file's changes
//                   since snapshot PREVSNAP, one line a record, call by call)
//   karvfattr_probe getattrs FILE OUT [SPACE]   (the attribute image into OUT)
//   karvfattr_probe putattrs FILE IN|-          (the image of IN, or none)
//   karvfattr_probe putmapped FILE   (PUT_ALL_ATTRS of an image in FILE's own
//                   second page, mapped and not yet read in)
// By inode number, on any file FILE of the mount (each opens INODE first,
// as a restore program would, for its generation):
//   karvfattr_probe iread FILE INODE OFFSET LENGTH OUT
//   karvfattr_probe iwrite FILE INODE OFFSET IN
//   karvfattr_probe ihole FILE INODE OFFSET LENGTH
//   karvfattr_probe idir FILE INODE [BUFLEN]    (one "NAME INODE TYPE" a line)
//   karvfattr_probe ilink FILE INODE
//   karvfattr_probe igetattrs FILE INODE OUT | iputattrs FILE INODE IN|-
//   karvfattr_probe iputfaulting FILE CALLS  (iputattrs of no image on FILE's
//                   own inode while a thread faults pages of FILE's mapping)
//   karvfattr_probe icreate DIR INODE MODE [LINK]  (a restore's inode, no entry)
//   karvfattr_probe ientry DIR DIRINODE NAME INODE TYPE  (its entry; TYPE mode>>12)
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "classes/basic/ByteOrder.h"
#include "classes/basic/Checksum.h"
#include "kernext/FattrRecords.h"
#include "kernext/linux/PageFaulter.h"
#include "kernext/linux/XAttrImages.h"
#include "platform/zelt/Zelt.h"

namespace {

int report(int rc)
{
  std::printf("rc=%d errno=%s\n", rc, rc == 0 ? "0" : strerrorname_np(errno));
  return rc == 0 ? 0 : 1;
}

int openFile(const char* path, int flags)
{
  int fd = open(path, flags);
  if (fd < 0) {
    std::perror(path);
    std::exit(2);
  }
  return fd;
}

long long num(const char* s) { return std::strtoll(s, nullptr, 0); }

// A request of one record after the header.
std::vector<unsigned char> request(int type, int recLen)
{
  std::vector<unsigned char> r(HINT_HEADER_BYTES + recLen);
  putLE32(r.data(), (uint32_t)r.size());
  putLE32(r.data() + 4, 1);
  putLE32(r.data() + 16, (uint32_t)recLen);
  putLE32(r.data() + 20, (uint32_t)type);
  return r;
}

int hintCall(int fd, std::vector<unsigned char>& r)
{
  int rc = vrfattr(fd, IO_HINTS, r.data(), nullptr);
  std::printf("erroroffset=%u\n", getLE32(r.data() + 8));
  return report(rc);
}

// The multiple access range hint over whole blocks; *acceptedP the count
// the module queued.
int multHint(int fd, int blockSize, char** blocks, int n, int* acceptedP)
{
  std::vector<unsigned char> r = request(HINT_MULT_ACCESS_RANGE, 400);
  unsigned char* rec = r.data() + HINT_HEADER_BYTES;
  putLE32(rec + 8, (uint32_t)n);
  for (int i = 0; i < n; i++) {
    unsigned char* a = rec + MULT_ACCESS_OFF + MULT_RANGE_BYTES * i;
    putLE64(a, (uint64_t)num(blocks[i]));
    putLE32(a + 12, (uint32_t)blockSize);
  }
  int rc = vrfattr(fd, IO_HINTS, r.data(), nullptr);
  *acceptedP = (int)getLE32(rec + 8);
  std::printf("accepted=%d\n", *acceptedP);
  return rc;
}

int hint(int fd, int argc, char** argv)
{
  const char* kind = argv[3];
  std::vector<unsigned char> r;
  if (std::strcmp(kind, "access") == 0 || std::strcmp(kind, "free") == 0) {
    bool access = kind[0] == 'a';
    r = request(access ? HINT_ACCESS_RANGE : HINT_FREE_RANGE, access ? 32 : 24);
    putLE64(r.data() + 24, (uint64_t)num(argv[4]));
    putLE64(r.data() + 32, (uint64_t)num(argv[5]));
    if (access)
      putLE32(r.data() + 40, argc > 6 && argv[6][0] == 'w');
  } else if (std::strcmp(kind, "clear") == 0) {
    r = request(HINT_CLEAR_FILE_CACHE, 8);
  } else if (std::strcmp(kind, "cancel") == 0) {
    r = request(DIRECTIVE_CANCEL_HINTS, 8);
  } else if (std::strcmp(kind, "ds") == 0) {
    // A start whose map names node 99, which no cluster here has.
    r = request(DIRECTIVE_DS_MAP, 24);
    putLE32(r.data() + 24, 262144);
    putLE32(r.data() + 28, 1);
    putLE32(r.data() + 32, 99);
    r.resize(r.size() + 16, 0);
    putLE32(r.data(), (uint32_t)r.size());
    putLE32(r.data() + 40, 16);
    putLE32(r.data() + 44, DIRECTIVE_DS_START);
    putLE32(r.data() + 48, 1);
  } else if (std::strcmp(kind, "raw") == 0) {
    // A header of the given total length over one record of the given
    // type and record length (bad input).
    int total = (int)num(argv[4]);
    r.assign((size_t)(total > 24 ? total : 24), 0);
    putLE32(r.data(), (uint32_t)total);
    putLE32(r.data() + 4, 1);
    putLE32(r.data() + 16, (uint32_t)num(argv[6]));
    putLE32(r.data() + 20, (uint32_t)num(argv[5]));
  } else if (std::strcmp(kind, "mult") == 0) {
    int accepted = 0;
    return report(multHint(fd, 0, argv + 4, argc - 4, &accepted));
  } else {
    std::fprintf(stderr, "unknown hint %s\n", kind);
    return 2;
  }
  return hintCall(fd, r);
}

// The blocks hinted, then read: prints how long each read took, so that the
// test sees the later reads come from the buffers the hint filled.
int readHinted(int fd, int blockSize, char** blocks, int n)
{
  int accepted = 0;
  if (int rc = multHint(fd, blockSize, blocks, n, &accepted))
    return report(rc);
  usleep(300000);   // the prefetch workers fill the buffers meanwhile
  std::vector<char> buf((size_t)blockSize);
  for (int i = 0; i < n; i++) {
    auto t0 = std::chrono::steady_clock::now();
    ssize_t got = pread(fd, buf.data(), buf.size(), num(blocks[i]) * blockSize);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::steady_clock::now() - t0).count();
    std::printf("block=%s bytes=%zd us=%lld\n", blocks[i], got, (long long)us);
  }
  return report(0);
}

// Every inode of the file system, as a backup program scans them: one call
// per inode-file block until a call brings no block (the end).
int iscan(int fd)
{
  std::vector<unsigned char> recs(512 * IATTR_BYTES);
  zelt_iscan s{};
  s.scanId = (int64_t)getpid();
  zelt_snap_ident id{};
  id.magic = SNAP_IDENT_MAGIC;
  id.encode(s.scanSnapId);
  int result = 0, rc = 0, calls = 0, inodes = 0;
  for (;;) {
    s.bufLen = (int32_t)recs.size();
    s.bufP = (uint64_t)recs.data();
    uint32_t before = s.nextIno;
    rc = vrfattr(fd, GET_INODE_BLOCK, &s, &result);
    calls++;
    if (rc != 0)
      break;
    for (uint32_t off = 0; off + IATTR_BYTES <= s.bufUsed; off += IATTR_BYTES, inodes++)
      std::printf("inode=%u mode=%o size=%lld\n",
                  getHost32(recs.data() + off + iattr_off::inodeNum),
                  getHost32(recs.data() + off + iattr_off::mode),
                  (long long)getHost64(recs.data() + off + iattr_off::size));
    if (s.nextIno == before)
      break;
  }
  std::printf("result=%d nextIno=%u calls=%d inodes=%d\n", result, s.nextIno, calls, inodes);
  return report(rc);
}

// The handle of a file system by name (or, with a code, that command on
// it), then its names and path by handle, and the handle of the file's
// file system through the file.
int handle(int fd, const char* fsName, int code)
{
  zelt_fssnap_handle h{};
  h.magic = code == 195 ? 0 : FSSNAP_HANDLE_MAGIC;
  h.fsNameP = (uint64_t)fsName;
  int rc = vrfsattr(code > 0 && code != 195 ? code : 30, &h);
  if (rc != 0)
    return report(rc);
  char name[256] = {}, path[8] = {}, snap[16] = {};
  h.fsNameLen = sizeof name;
  h.fsNameP = (uint64_t)name;
  h.pathLen = sizeof path;   // too small: the size needed comes back
  h.pathP = (uint64_t)path;
  h.snapNameLen = sizeof snap;
  h.snapNameP = (uint64_t)snap;
  int rcName = vrfsattr(33, &h);
  int rcPath = vrfsattr(32, &h);
  int errPath = errno;
  int rcSnap = vrfsattr(34, &h);
  zelt_snap_ident id = zelt_snap_ident::decode(h.ident);
  std::printf("fsname=%s rc=%d path rc=%d errno=%s needed=%d snapname='%s' rc=%d snapId=%llu "
              "blockSize=%u inodes=%u\n",
              name, rcName, rcPath, strerrorname_np(errPath), h.pathLen, snap, rcSnap,
              (unsigned long long)id.snapId, h.blockSize, h.inodeLimit);
  zelt_fssnap_handle viaFile{};
  viaFile.magic = FSSNAP_HANDLE_MAGIC;
  int rcFile = vrfattr(fd, ZELT_OPEN_FSSNAPHANDLE, &viaFile, nullptr);
  std::printf("through the file: rc=%d same=%d\n", rcFile,
              std::memcmp(viaFile.ident, h.ident, SNAP_IDENT_BYTES) == 0);
  return report(rcName | rcSnap | rcFile);
}

// One round trip of a raw futex between two processes, in nanoseconds: the
// reference beside the module's figures.
double futexRoundTrip(int rounds)
{
  auto* w = static_cast<std::atomic<int>*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (w) std::atomic<int>(0);
  auto wait = [w](int v) {
    while (w->load() == v)
      syscall(SYS_futex, w, FUTEX_WAIT, v, nullptr, nullptr, 0);
  };
  auto wake = [w](int v) {
    w->store(v);
    syscall(SYS_futex, w, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  };
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < rounds; i++) {
      wait(2 * i);
      wake(2 * i + 2);
    }
    _exit(0);
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) {
    wake(2 * i + 1);
    wait(2 * i + 1);
  }
  double ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now() - t0).count();
  waitpid(child, nullptr, 0);
  munmap(w, 4096);
  return ns / rounds;
}

int lockPerf(int fd, int iterations)
{
  static const char* names[7] = {"file lock (lockFile+unlockFile)", "lock object under mutex",
                                 "object mutex", "bare loop", "time of day",
                                 "time of day copied", "daemon round trip (no-op request)"};
  int bad = 0;
  for (int t = 0; t <= 6; t++) {
    vrLockPerf rec{t, t == 6 ? iterations / 50 + 1 : iterations, 0, 0, 0, 0};
    int rc = vrfattr(fd, TEST_LOCK_PERF, &rec, nullptr);
    if (rc != 0)
      return report(rc);
    double ns = ((double)rec.seconds * 1e9 + rec.nanoseconds) /
                ((double)rec.iterations * rec.opsPerIteration);
    std::printf("test %d %-36s %10.1f ns/op  (iterations %d, result %d)\n", t, names[t], ns,
                rec.iterations, rec.result);
    bad |= rec.result != 0;
  }
  vrLockPerf seven{7, 10, 0, 0, 0, 0};
  vrfattr(fd, TEST_LOCK_PERF, &seven, nullptr);
  std::printf("test 7 result %d elapsed %d.%09d\n", seven.result, seven.seconds, seven.nanoseconds);
  std::printf("reference: raw futex round trip between two processes %10.1f ns\n",
              futexRoundTrip(20000));
  if (bad)
    return 1;
  return report(0);
}

// The change records of the file (the version the path names) since the
// older snapshot prev, asked call after call until nothing is left.
int ireadx(int fd, long long prev, long long limit, int bufLen)
{
  zelt_fssnap_handle h{};
  h.magic = FSSNAP_HANDLE_MAGIC;
  if (int rc = vrfattr(fd, ZELT_OPEN_FSSNAPHANDLE, &h, nullptr))
    return report(rc);
  zelt_snap_ident id = zelt_snap_ident::decode(h.ident);
  struct stat st;
  fstat(fd, &st);
  zelt_ifile f{};
  f.magic = IFILE_MAGIC;
  f.inodeNum = (uint32_t)st.st_ino;
  f.snapId = (int64_t)id.snapId;
  int result = 0;
  if (int rc = vrfattr(fd, ZELT_IOPEN, &f, &result))
    return report(rc);
  std::vector<unsigned char> recs((size_t)(bufLen > 0 ? bufLen : 0) + 1);
  f.prevSnapId = prev;
  std::memcpy(f.fsId, id.fsId, 8);
  f.deltaP = (uint64_t)recs.data();
  f.deltaBufLen = bufLen;
  f.offset = 0;
  int calls = 0;
  for (;;) {
    f.deltaPos = limit;
    int rc = vrfattr(fd, ZELT_IREADX, &f, nullptr);
    if (rc != 0)
      return report(rc);
    calls++;
    for (int i = 0; i < f.nDeltas; i++) {
      const unsigned char* r = recs.data() + i * DELTA_REC_BYTES;
      std::printf("%s %lld %lld\n", getHost32(r) ? "hole" : "data", (long long)getHost64(r + 4),
                  (long long)getHost64(r + 12));
    }
    if (f.deltaPos == 0x7FFFFFFFFFFFFFFFLL || calls > 10000)
      break;
    f.offset = f.deltaPos;
  }
  std::printf("calls=%d\n", calls);
  return report(0);
}

// GET_ALL_ATTRS into a buffer of space bytes, written to out.
int getAttrs(int fd, const char* out, int space)
{
  std::vector<char> img((size_t)space);
  int32_t size = -1;
  xattrsparms parms{0, img.data(), space, &size};
  int rc = vrfattr(fd, GET_ALL_ATTRS, &parms, nullptr);
  std::printf("size=%d\n", size);
  if (rc == 0) {
    FILE* f = std::fopen(out, "wb");
    if (f == nullptr || std::fwrite(img.data(), 1, (size_t)size, f) != (size_t)size ||
        std::fclose(f) != 0) {
      std::perror(out);
      return 2;
    }
  }
  return report(rc);
}

// PUT_ALL_ATTRS of the image in the file in, or of none ("-").
int putAttrs(int fd, const char* in)
{
  std::vector<char> img;
  if (std::strcmp(in, "-") != 0) {
    FILE* f = std::fopen(in, "rb");
    if (f == nullptr) {
      std::perror(in);
      return 2;
    }
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      img.insert(img.end(), buf, buf + n);
    std::fclose(f);
  }
  xattrsparms parms{0, img.empty() ? nullptr : img.data(), (int32_t)img.size(), nullptr};
  return report(vrfattr(fd, PUT_ALL_ATTRS, &parms, nullptr));
}

// PUT_ALL_ATTRS whose image lies in the file's own mapping, in a page not
// read in yet: the copy of it must not wait for the lock the command holds.
int putMapped(int fd)
{
  const long page = sysconf(_SC_PAGESIZE);
  if (posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0)
    return 2;
  char* m = static_cast<char*>(mmap(nullptr, size_t(2 * page), PROT_READ, MAP_SHARED, fd, 0));
  if (m == MAP_FAILED) {
    std::perror("mmap");
    return 2;
  }
  xattrsparms parms{0, m + page, int32_t(page), nullptr};
  return report(vrfattr(fd, PUT_ALL_ATTRS, &parms, nullptr));
}

// The record of a file by inode number, opened for its generation.
int ifileOpen(int fd, const char* ino, zelt_ifile* f)
{
  *f = zelt_ifile{};
  f->magic = IFILE_MAGIC;
  f->inodeNum = (uint32_t)num(ino);
  return vrfattr(fd, ZELT_IOPEN, f, nullptr);
}

int byInode(int fd, const char* cmd, char** argv, int argc)
{
  zelt_ifile f;
  if (int rc = ifileOpen(fd, argv[3], &f))
    return report(rc);
  std::vector<char> buf;
  if (std::strcmp(cmd, "iread") == 0 && argc > 6) {
    buf.resize((size_t)num(argv[5]) + 1);
    f.offset = num(argv[4]);
    f.length = num(argv[5]);
    f.bufP = (uint64_t)buf.data();
    int rc = vrfattr(fd, ZELT_IREAD, &f, nullptr);
    std::printf("bytes=%lld offset=%lld\n", (long long)f.length, (long long)f.offset);
    FILE* o = std::fopen(argv[6], "wb");
    if (rc == 0 && (o == nullptr || std::fwrite(buf.data(), 1, (size_t)f.length, o) != (size_t)f.length))
      return 2;
    if (o != nullptr)
      std::fclose(o);
    return report(rc);
  }
  if ((std::strcmp(cmd, "iwrite") == 0 && argc > 5) || (std::strcmp(cmd, "ihole") == 0 && argc > 5)) {
    f.offset = num(argv[4]);
    if (cmd[1] == 'h') {
      f.hole = 1;
      f.length = num(argv[5]);
    } else {
      FILE* in = std::fopen(argv[5], "rb");
      char chunk[4096];
      for (size_t n; in != nullptr && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        buf.insert(buf.end(), chunk, chunk + n);
      if (in != nullptr)
        std::fclose(in);
      f.length = (int64_t)buf.size();
      f.bufP = (uint64_t)buf.data();
    }
    int rc = vrfattr(fd, ZELT_IWRITE, &f, nullptr);
    std::printf("bytes=%lld offset=%lld\n", (long long)f.length, (long long)f.offset);
    return report(rc);
  }
  if (std::strcmp(cmd, "idir") == 0) {
    buf.resize(argc > 4 ? (size_t)num(argv[4]) : 4096);
    f.dirOffset = 0;
    for (int calls = 0; calls < 100000; calls++) {
      f.bufP = (uint64_t)buf.data();
      f.bufLen = (int32_t)buf.size();
      if (int rc = vrfattr(fd, GET_DIR_BLOCK, &f, nullptr))
        return report(rc);
      if (f.nDeltas == 0)
        break;
      for (int64_t at = 0, k = 0; k < f.nDeltas; k++) {
        const unsigned char* r = reinterpret_cast<const unsigned char*>(buf.data()) + at;
        std::printf("%s %u %u\n", reinterpret_cast<const char*>(r + 16), getHost32(r + 8), getHost16(r + 6));
        at += getHost16(r + 4);
      }
    }
    return report(0);
  }
  if (std::strcmp(cmd, "ilink") == 0) {
    buf.resize(1025);
    f.bufP = (uint64_t)buf.data();
    f.offset = 0;
    f.length = 1024;
    int rc = vrfattr(fd, ZELT_IREAD_SYMLINK, &f, nullptr);
    std::printf("link=%.*s\n", rc == 0 ? (int)f.length : 0, buf.data());
    return report(rc);
  }
  if (std::strcmp(cmd, "igetattrs") == 0 && argc > 4) {
    buf.resize(65536);
    int32_t size = -1;
    f.bufP = (uint64_t)buf.data();
    f.bufLen = (int32_t)buf.size();
    f.sizeP = (uint64_t)&size;
    int rc = vrfattr(fd, ZELT_IGET_ATTRS, &f, nullptr);
    std::printf("size=%d\n", size);
    FILE* o = std::fopen(argv[4], "wb");
    if (rc == 0 && (o == nullptr || std::fwrite(buf.data(), 1, (size_t)size, o) != (size_t)size))
      return 2;
    if (o != nullptr)
      std::fclose(o);
    return report(rc);
  }
  if (std::strcmp(cmd, "iputattrs") == 0 && argc > 4) {
    FILE* in = std::strcmp(argv[4], "-") == 0 ? nullptr : std::fopen(argv[4], "rb");
    char chunk[4096];
    for (size_t n; in != nullptr && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
      buf.insert(buf.end(), chunk, chunk + n);
    if (in != nullptr)
      std::fclose(in);
    f.bufP = buf.empty() ? 0 : (uint64_t)buf.data();
    return report(vrfattr(fd, ZELT_IPUT_ATTRS, &f, nullptr));
  }
  std::fprintf(stderr, "bad arguments for %s\n", cmd);
  return 2;
}

// ZELT_IPUT_ATTRS of no image, calls times on the file's own inode, while
// another thread pages the file's mapping in.
int iputFaulting(int fd, const char* file, int calls)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return 2;
  zelt_ifile f{};
  f.magic = IFILE_MAGIC;
  f.inodeNum = (uint32_t)st.st_ino;
  if (int rc = vrfattr(fd, ZELT_IOPEN, &f, nullptr))
    return report(rc);
  PageFaulter faulter;
  if (!faulter.start(fd, size_t(st.st_size))) {
    std::perror("mmap");
    return 2;
  }
  int rc = 0;
  for (int i = 0; i < calls && rc == 0; i++) {
    zelt_ifile g = f;
    rc = vrfattr(fd, ZELT_IPUT_ATTRS, &g, nullptr);
  }
  std::printf("%s: faults=%ld\n", file, faulter.stop());
  return report(rc);
}

// A restore's inode of the given number and mode (owner root, times now,
// generation 70000), created without a directory entry.
int icreate(int dirFd, uint32_t ino, uint32_t mode, const char* link)
{
  unsigned char a[IATTR_BYTES] = {};
  putHost32(a + iattr_off::version, 1);
  putHost32(a + iattr_off::recLen, IATTR_BYTES);
  putHost32(a + iattr_off::mode, mode);
  putHost32(a + iattr_off::inodeNum, ino);
  putHost32(a + iattr_off::generation, 70000);
  putHost16(a + iattr_off::nlink, 1);
  uint32_t now = (uint32_t)time(nullptr);
  for (int t : {iattr_off::atime, iattr_off::mtime, iattr_off::ctime})
    putHost32(a + t, now);
  if (link != nullptr)
    putHost64(a + iattr_off::size, std::strlen(link));
  putHost32(a + iattr_off::checksum, CalcChecksum(a, IATTR_BYTES, iattr_off::checksum));
  zelt_ifile f{};
  f.magic = IFILE_MAGIC;
  f.inodeNum = ino;
  f.flags = 0x40 | 1;   // create, for writing
  f.iattrP = (uint64_t)a;
  f.linkP = (uint64_t)link;
  int rc = vrfattr(dirFd, ZELT_IOPEN, &f, nullptr);
  std::printf("gen=%u mode=%o size=%lld\n", f.gen, f.mode, (long long)f.fileSize);
  return report(rc);
}

// The directory entry NAME for inode INODE, the directory by inode.
int ientry(int fd, char** argv)
{
  zelt_ifile f, target;
  if (int rc = ifileOpen(fd, argv[3], &f))
    return report(rc);
  if (int rc = ifileOpen(fd, argv[5], &target))
    return report(rc);
  unsigned char e[272] = {};
  putHost32(e, 1);
  putHost16(e + 6, (uint16_t)num(argv[6]));
  putHost32(e + 8, target.inodeNum);
  putHost32(e + 12, target.gen);
  std::snprintf(reinterpret_cast<char*>(e + 16), 256, "%s", argv[4]);
  f.bufP = (uint64_t)e;
  return report(vrfattr(fd, SET_DIR_ENTRY, &f, nullptr));
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s COMMAND FILE ...\n", argv[0]);
    return 2;
  }
  const char* cmd = argv[1];
  const char* file = argv[2];
  if (std::strcmp(cmd, "buffering") == 0 && argc > 3) {
    int fd = openFile(file, O_RDONLY);
    int32_t v = (int32_t)num(argv[3]);
    int rc = vrfattr(fd, SET_BUFFERING, &v, nullptr);
    int32_t got = -7;
    int rc2 = vrfattr(fd, GET_BUFFERING, &got, nullptr);
    std::printf("set=%d get=%d buffering=%d\n", rc, rc2, got);
    return report(rc != 0 ? rc : rc2);
  }
  if (std::strcmp(cmd, "repl") == 0) {
    int fd = openFile(file, O_RDONLY);
    int32_t f[5] = {};
    int rc = vrfattr(fd, FA_GET_REPL_FACTORS, f, nullptr);
    std::printf("data=%d maxdata=%d meta=%d maxmeta=%d status=%#x\n", f[0], f[1], f[2], f[3], f[4]);
    return report(rc);
  }
  if (std::strcmp(cmd, "prealloc") == 0 && argc > 4) {
    int fd = openFile(file, argc > 5 ? O_RDONLY : O_RDWR);
    unsigned char rec[PREALLOC_RANGE_BYTES] = {};
    putHost64(rec, (uint64_t)num(argv[3]));
    putHost64(rec + 8, (uint64_t)num(argv[4]));
    return report(vrfattr(fd, PREALLOCATE_FILE, rec, nullptr));
  }
  if (std::strcmp(cmd, "hint") == 0 && argc > 3)
    return hint(openFile(file, O_RDWR), argc, argv);
  if (std::strcmp(cmd, "readhinted") == 0 && argc > 4)
    return readHinted(openFile(file, O_RDONLY), (int)num(argv[3]), argv + 4, argc - 4);
  if (std::strcmp(cmd, "code") == 0 && argc > 3) {
    int fd = openFile(file, O_RDONLY);
    int result = -12345;
    int rc = vrfattr(fd, (int)num(argv[3]), nullptr, &result);
    std::printf("result=%d\n", result);
    return report(rc);
  }
  if (std::strcmp(cmd, "iopen") == 0 && argc > 3) {
    int fd = openFile(file, O_RDONLY);
    zelt_ifile f{};
    f.magic = IFILE_MAGIC;
    f.inodeNum = (uint32_t)num(argv[3]);
    int result = -12345;
    int rc = vrfattr(fd, ZELT_IOPEN, &f, &result);
    std::printf("result=%d gen=%u mode=%o size=%lld blockMark=%d\n", result, f.gen, f.mode,
                (long long)f.fileSize, f.blockMark);
    return report(rc);
  }
  if (std::strcmp(cmd, "handle") == 0 && argc > 3)
    return handle(openFile(file, O_RDONLY), argv[3], argc > 4 ? std::atoi(argv[4]) : -1);
  if (std::strcmp(cmd, "iscan") == 0)
    return iscan(openFile(file, O_RDONLY));
  if (std::strcmp(cmd, "lockperf") == 0 && argc > 3)
    return lockPerf(openFile(file, O_RDONLY), (int)num(argv[3]));
  if (std::strcmp(cmd, "ireadx") == 0 && argc > 3)
    return ireadx(openFile(file, O_RDONLY), num(argv[3]), argc > 4 ? num(argv[4]) : 0x7FFFFFFFFFFFFFFFLL,
                  argc > 5 ? (int)num(argv[5]) : 2560);
  if (std::strcmp(cmd, "getattrs") == 0 && argc > 3)
    return getAttrs(openFile(file, O_RDONLY), argv[3], argc > 4 ? (int)num(argv[4]) : 65536);
  if (std::strcmp(cmd, "putattrs") == 0 && argc > 3)
    return putAttrs(openFile(file, O_RDONLY), argv[3]);
  if (std::strcmp(cmd, "putmapped") == 0)
    return putMapped(openFile(file, O_RDONLY));
  if (std::strcmp(cmd, "iputfaulting") == 0 && argc > 3)
    return iputFaulting(openFile(file, O_RDONLY), file, (int)num(argv[3]));
  if (std::strcmp(cmd, "icreate") == 0 && argc > 4)
    return icreate(openFile(file, O_RDONLY), (uint32_t)num(argv[3]), (uint32_t)num(argv[4]),
                   argc > 5 ? argv[5] : nullptr);
  if (std::strcmp(cmd, "ientry") == 0 && argc > 6)
    return ientry(openFile(file, O_RDONLY), argv);
  if (cmd[0] == 'i' && argc > 3 &&
      (std::strcmp(cmd, "iread") == 0 || std::strcmp(cmd, "iwrite") == 0 || std::strcmp(cmd, "ihole") == 0 ||
       std::strcmp(cmd, "idir") == 0 || std::strcmp(cmd, "ilink") == 0 ||
       std::strcmp(cmd, "igetattrs") == 0 || std::strcmp(cmd, "iputattrs") == 0))
    return byInode(openFile(file, O_RDONLY), cmd, argv, argc);
  std::fprintf(stderr, "unknown command %s\n", cmd);
  return 2;
}
