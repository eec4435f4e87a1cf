// The randomized stress of a mounted file system: from a seed, one process
// mixes every file operation (create, write, read, mapped reads and writes,
// direct transfers, truncate, preallocate, punch hole, copy range, link,
// rename, unlink, mkdir and rmdir, readdir, fsync, extended attributes) in
// a tree of its own, where a model in memory checks every answer and the
// final contents, and in a tree that other processes and nodes share, where
// only a fault of the file system (an error no race explains) counts.
//   stress_mix [-v] [-x KIND,...] OWN_DIR SHARED_DIR|- SEED OPERATIONS
// The same seed gives the same operations in the same order; -x leaves the
// kinds it names out (e.g. -x mmapread,mmapwrite), -v shows each operation.  Exits 0 when everything
// matched, 1 on a mismatch or a fault (with the operations that led to it),
// 2 on a usage error.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csetjmp>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

// Three directories of four names make twelve paths in a tree, so random draws often meet a name
// in use, a second link of one inode or a directory that still has files.
constexpr int DIRS = 3;            // d0 .. d2 in each tree
constexpr int NAMES = 4;           // f0 .. f3 in each directory
constexpr int XATTRS = 3;          // user.x0 .. user.x2
constexpr int MAX_FILE_BLOCKS = 5; // largest offset a file reaches, in blocks
constexpr size_t HISTORY = 40;     // operations shown with a failure
constexpr long PROGRESS_EVERY = 1000;
// O_DIRECT wants the file offset, the length and the buffer address aligned; ownDirect and
// sharedOperation use this one value for all three.
constexpr int64_t DIRECT_ALIGN = 4096;

// The values index kindNames, kindWeights and Stress::excluded, so a new kind goes before kKinds
// and takes the same position in both tables. An entry left off the end of a table still compiles,
// as a null name or as a weight of 0 that is never drawn. The kind also needs a case in
// ownOperation, whose default fails the run, and in sharedOperation, whose default does nothing.
enum Kind {
  kCreate, kWrite, kRead, kMmapRead, kMmapWrite, kDirect, kTruncate, kFallocate,
  kPunch, kCopyRange, kLink, kRename, kUnlink, kMkdir, kReaddir, kFsync, kXattr,
  kClose, kKinds
};
const char* const kindNames[kKinds] = {
  "create", "write", "read", "mmapread", "mmapwrite", "direct", "truncate", "fallocate",
  "punch", "copyrange", "link", "rename", "unlink", "mkdir", "readdir", "fsync", "xattr",
  "close"};
// How often each kind is drawn, out of the sum.
const int kindWeights[kKinds] = {4, 10, 8, 4, 4, 4, 4, 3, 3, 3, 2, 3, 2, 2, 2, 2, 3, 3};

// What the model expects of one file. data holds the whole contents, so its size is the expected
// file size. Hard links are several entries of Stress::names that point to one Inode, and a change
// through one name is then expected through the others.
struct Inode {
  std::vector<unsigned char> data;
  std::map<std::string, std::string> xattrs;
  int nlink = 1;
  // A read-write descriptor kept from one operation to the next, or -1. Because it outlives an
  // unlink or a rename, the file system also has to cope with open files that have lost their
  // name.
  int fd = -1;
  long id = 0;      // the model's number of the inode, shown with its operations
};
using InodeP = std::shared_ptr<Inode>;

// The state of one run, handed to every operation. An operation on the own tree draws its
// parameters from rng, notes itself in history, makes the system call and then either updates the
// model or compares the answer with it. A nonzero result ends the run, so the model never has to
// be brought back in line after a failure.
struct Stress {
  std::mt19937_64 rng;
  uint64_t seed = 0;
  int64_t block = 0;
  std::string own, shared;
  bool excluded[kKinds] = {};
  int weightSum = 0;
  // The model of the own tree: names to inodes, and the directories made.
  std::map<std::string, InodeP> names;
  // Holds the d of each directory dN that exists now; ownMkdir alone changes it.
  std::set<int> dirs;
  std::vector<InodeP> open;          // inodes with a descriptor, linked or not
  std::vector<std::string> history;
  long n = 0;
  bool verbose = false;     // every operation shown as it starts
  long inodes = 0;          // inodes made so far
  long current = 0;         // the inode of the operation under way, 0 for none

  // Gives a value in 0 .. k-1. For k == 0 it returns 0 without taking a number from rng. Every
  // choice goes through the one generator, so adding, removing or reordering a draw changes what a
  // given seed does from there on.
  uint64_t below(uint64_t k) { return k == 0 ? 0 : rng() % k; }
  int64_t cap() const { return MAX_FILE_BLOCKS * block; }
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  int fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// Operations call this before their system call, so the one that fails or hangs is already the
// last in the history, and with -v already on the screen. Text beyond 511 characters is cut by
// vsnprintf.
void Stress::note(const char* fmt, ...)
{
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  history.push_back(std::to_string(n) + " " + line +
                    (current ? " #" + std::to_string(current) : std::string()));
  if (verbose)
    std::fprintf(stderr, "  %s\n", history.back().c_str());
  // One entry is added per call, so dropping a single one keeps the limit. An operation that notes
  // twice takes two of the places.
  if (history.size() > HISTORY)
    history.erase(history.begin());
}

// Returns 1 so that a caller can write "return s.fail(...)" and the value travels up to become the
// exit status of main. Callers that found a mismatch without a failing system call can set errno
// to 0 first, so that the message shows no leftover error.
int Stress::fail(const char* fmt, ...)
{
  // Taken before any output, since the stdio calls below may change errno.
  int saved = errno;
  std::fprintf(stderr, "stress_mix: seed %" PRIu64 ", operation %ld: ", seed, n);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fprintf(stderr, " (errno %d: %s)\nstress_mix: the last operations:\n", saved,
               std::strerror(saved));
  for (const auto& h : history)
    std::fprintf(stderr, "  %s\n", h.c_str());
  return 1;
}

// A length from 1 byte to a few blocks, weighted to the edges of a block.
int64_t randomLength(Stress& s)
{
  // Case 3 gives the block size less one, exact, or plus one. The other cases range from a few
  // bytes to two blocks.
  switch (s.below(5)) {
    case 0: return 1 + s.below(16);
    case 1: return 1 + s.below(8192);
    case 2: return 1 + s.below(s.block);
    case 3: return s.block - 1 + s.below(3);
    default: return 1 + s.below(2 * s.block);
  }
}

// An offset below the cap, often next to a block edge.
int64_t randomOffset(Stress& s)
{
  // With 4096-byte blocks and the edge 8192 this gives 8190 .. 8194. Edge 0 is returned as it is,
  // since two less would be negative. The largest edge is four blocks, so two bytes past it is
  // still below the cap of five.
  if (s.below(3) == 0) {
    int64_t edge = s.below(MAX_FILE_BLOCKS) * s.block;
    return edge < 2 ? edge : edge - 2 + s.below(5);
  }
  return s.below(s.cap());
}

// A range [off, off + len) within the cap.
void randomRange(Stress& s, int64_t& off, int64_t& len)
{
  off = randomOffset(s);
  // The offset is below the cap, so at least one byte is left. With a cap of 20480, offset 20000
  // and a drawn length of 4097, the range becomes 480 bytes.
  len = std::min(randomLength(s), s.cap() - off);
}

// Takes one number from rng for each byte, so the length also decides where later draws start in
// the sequence.
std::vector<unsigned char> randomBytes(Stress& s, int64_t len)
{
  std::vector<unsigned char> v(len);
  for (auto& b : v)
    b = (unsigned char)s.rng();
  return v;
}

std::string dirName(int d) { return "d" + std::to_string(d); }
std::string fileName(int d, int f) { return dirName(d) + "/f" + std::to_string(f); }

// Goes on after a short write. A return of 0 counts as a failure, because the loop would otherwise
// never end. On false, a first part may already be in the file.
bool fullPwrite(int fd, const unsigned char* p, int64_t len, int64_t off)
{
  while (len > 0) {
    ssize_t r = pwrite(fd, p, len, off);
    if (r <= 0)
      return false;
    p += r, len -= r, off += r;
  }
  return true;
}

// Reads up to len bytes at off; the count read, or -1.
int64_t fullPread(int fd, unsigned char* p, int64_t len, int64_t off)
{
  // A result below len means the end of the file was reached, which compare relies on when it
  // checks the count.
  int64_t got = 0;
  while (got < len) {
    ssize_t r = pread(fd, p + got, len - got, off + got);
    if (r < 0)
      return -1;
    if (r == 0)
      break;
    got += r;
  }
  return got;
}

// ---- The own tree: every operation is valid in the model and checked. ----

void resizeModel(Inode& ino, int64_t size) { ino.data.resize(size, 0); }

// The descriptor belongs to the inode, not to the name, so all links of a file share it. After a
// failed open ino.fd is negative again and the next call tries anew.
int openOwn(Stress& s, const std::string& name, Inode& ino)
{
  if (ino.fd >= 0)
    return ino.fd;
  ino.fd = open((s.own + "/" + name).c_str(), O_RDWR);
  return ino.fd;
}

void keepOpen(Stress& s, const InodeP& ino)
{
  // An inode may be listed once only. With a second entry ownClose would later close descriptor -1
  // and report a failure that is not the file system's. The entry also keeps the Inode alive once
  // its last name is gone.
  if (std::find(s.open.begin(), s.open.end(), ino) == s.open.end())
    s.open.push_back(ino);
}

// The name's inode with a descriptor, made first when the name is free.
InodeP fileFor(Stress& s, const std::string& name, int& fd)
{
  auto it = s.names.find(name);
  InodeP ino;
  if (it == s.names.end()) {
    // O_EXCL makes this a check too: the model says the name is free, so a file already there
    // fails the run. The null return leaves errno from open for the caller's message.
    fd = open((s.own + "/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
      return nullptr;
    ino = std::make_shared<Inode>();
    ino->fd = fd;
    ino->id = ++s.inodes;
    s.names[name] = ino;
  } else {
    ino = it->second;
    if ((fd = openOwn(s, name, *ino)) < 0)
      return nullptr;
  }
  keepOpen(s, ino);
  return ino;
}

// Checks the count first, then each byte. With size 100, 50 bytes asked at 90 must give 10, and at
// 100 or beyond they must give 0. Because the count has to equal want before the loop starts, the
// loop never looks past what was read. Returns 0, or the 1 of fail.
int compare(Stress& s, const Inode& ino, const unsigned char* got, int64_t off, int64_t asked,
            int64_t count, const char* how, const std::string& name)
{
  int64_t size = ino.data.size();
  int64_t want = off >= size ? 0 : std::min(asked, size - off);
  if (count != want)
    return s.fail("%s %s: %" PRId64 " bytes at %" PRId64 " gave %" PRId64 ", not %" PRId64
                  " (size %" PRId64 ")", how, name.c_str(), asked, off, count, want, size);
  for (int64_t i = 0; i < want; i++)
    if (got[i] != ino.data[off + i])
      return s.fail("%s %s: byte %" PRId64 " is %u, not %u (size %" PRId64 ")", how,
                    name.c_str(), off + i, got[i], ino.data[off + i], size);
  return 0;
}

// Finds a wrong size that a read of some range in the middle of the file would not show.
int checkSize(Stress& s, int fd, const Inode& ino, const std::string& name)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return s.fail("fstat %s", name.c_str());
  if (st.st_size != (off_t)ino.data.size())
    return s.fail("%s: size %jd, not %zu", name.c_str(), (intmax_t)st.st_size, ino.data.size());
  return 0;
}

int ownWrite(Stress& s, const std::string& name)
{
  int64_t off, len;
  randomRange(s, off, len);
  auto bytes = randomBytes(s, len);
  s.note("write %s %" PRId64 " %" PRId64, name.c_str(), off, len);
  int fd;
  InodeP ino = fileFor(s, name, fd);
  if (!ino)
    return s.fail("open %s", name.c_str());
  if (!fullPwrite(fd, bytes.data(), len, off))
    return s.fail("write %s", name.c_str());
  // The model grows before the copy. If the write started past the old end, the gap is filled with
  // zeros, as a hole reads.
  if (off + len > (int64_t)ino->data.size())
    resizeModel(*ino, off + len);
  std::memcpy(ino->data.data() + off, bytes.data(), len);
  return 0;
}

int ownRead(Stress& s, const std::string& name, Inode& ino)
{
  int64_t off, len;
  randomRange(s, off, len);
  s.note("read %s %" PRId64 " %" PRId64, name.c_str(), off, len);
  int fd = openOwn(s, name, ino);
  if (fd < 0)
    return s.fail("open %s", name.c_str());
  std::vector<unsigned char> buf(len);
  int64_t got = fullPread(fd, buf.data(), len, off);
  if (got < 0)
    return s.fail("read %s", name.c_str());
  if (int rc = compare(s, ino, buf.data(), off, len, got, "read", name))
    return rc;
  return checkSize(s, fd, ino, name);
}

// A page-aligned range of the file's present size, for a mapping.
bool mappedRange(Stress& s, const Inode& ino, int64_t& off, int64_t& len)
{
  // With 4096-byte pages and size 10000, a draw of 9000 gives offset 8192 and a length of 1 ..
  // 1808. The range never passes the end of the file, where touching a page could raise SIGBUS. An
  // empty file gives false, and the range is then not to be used.
  int64_t size = ino.data.size();
  int64_t page = sysconf(_SC_PAGESIZE);
  off = (s.below(size) / page) * page;
  len = 1 + s.below(std::min<int64_t>(size - off, 2 * s.block));
  return size > 0;
}

// Maps part of a file that is also read and written through descriptors, so later reads test that
// both views agree. A mapped write cannot extend a file; the range lies within the present size,
// and the model needs no resize.
int ownMmap(Stress& s, const std::string& name, Inode& ino, bool write)
{
  int64_t off = 0, len = 0;
  if (!mappedRange(s, ino, off, len)) {
    s.note("mmap %s: empty, none", name.c_str());
    return 0;
  }
  bool sync = s.below(2) == 0;
  auto bytes = write ? randomBytes(s, len) : std::vector<unsigned char>();
  s.note("mmap%s %s %" PRId64 " %" PRId64 "%s", write ? "write" : "read", name.c_str(), off,
         len, sync ? " msync" : "");
  int fd = openOwn(s, name, ino);
  if (fd < 0)
    return s.fail("open %s", name.c_str());
  void* p = mmap(nullptr, len, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, off);
  if (p == MAP_FAILED)
    return s.fail("mmap %s", name.c_str());
  int rc = 0;
  auto* m = static_cast<unsigned char*>(p);
  if (write) {
    std::memcpy(m, bytes.data(), len);
    std::memcpy(ino.data.data() + off, bytes.data(), len);
    // Only some writes are flushed here. The others leave their dirty pages to the kernel at
    // munmap, and a later read has to see them just the same.
    if (sync && msync(p, len, MS_SYNC) != 0)
      rc = s.fail("msync %s", name.c_str());
  } else {
    rc = compare(s, ino, m, off, len, len, "mapped read", name);
  }
  munmap(p, len);
  return rc;
}

int ownDirect(Stress& s, const std::string& name, Inode& ino)
{
  int64_t off = s.below(s.cap() / DIRECT_ALIGN) * DIRECT_ALIGN;
  int64_t len = (1 + s.below(std::min<int64_t>(s.cap() - off, 2 * s.block) / DIRECT_ALIGN)) *
                DIRECT_ALIGN;
  bool write = s.below(2) == 0;
  auto bytes = write ? randomBytes(s, len) : std::vector<unsigned char>();
  s.note("direct%s %s %" PRId64 " %" PRId64, write ? "write" : "read", name.c_str(), off, len);
  // Uses a descriptor of its own, since the cached one is opened without O_DIRECT. While that one
  // is open, direct and cached access to the same inode are mixed.
  int fd = open((s.own + "/" + name).c_str(), O_RDWR | O_DIRECT);
  if (fd < 0)
    return s.fail("open O_DIRECT %s", name.c_str());
  void* buf = nullptr;
  if (posix_memalign(&buf, DIRECT_ALIGN, len) != 0)
    std::abort();
  int rc = 0;
  auto* b = static_cast<unsigned char*>(buf);
  if (write) {
    std::memcpy(b, bytes.data(), len);
    if (!fullPwrite(fd, b, len, off))
      rc = s.fail("direct write %s", name.c_str());
    else {
      if (off + len > (int64_t)ino.data.size())
        resizeModel(ino, off + len);
      std::memcpy(ino.data.data() + off, bytes.data(), len);
    }
  } else {
    // One read: a short count is the end of the file, and a read after it
    // would start at an unaligned offset.
    int64_t got = pread(fd, b, len, off);
    rc = got < 0 ? s.fail("direct read %s", name.c_str())
                 : compare(s, ino, b, off, len, got, "direct read", name);
  }
  free(buf);
  close(fd);
  return rc;
}

int ownTruncate(Stress& s, const std::string& name, Inode& ino)
{
  // Half of the sizes come from randomOffset and so favour block edges. A larger size than the
  // present one extends the file, and resizeModel adds the zeros expected there.
  int64_t size = s.below(2) ? randomOffset(s) : s.below(s.cap());
  s.note("truncate %s %" PRId64, name.c_str(), size);
  int fd = openOwn(s, name, ino);
  if (fd < 0 || ftruncate(fd, size) != 0)
    return s.fail("truncate %s", name.c_str());
  resizeModel(ino, size);
  return 0;
}

// Preallocation (keeping the size or not) and hole punching.
int ownFallocate(Stress& s, const std::string& name, Inode& ino, bool punch)
{
  int64_t off, len;
  randomRange(s, off, len);
  int mode = punch ? FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE
                   : (s.below(2) ? FALLOC_FL_KEEP_SIZE : 0);
  s.note("fallocate %s mode %d %" PRId64 " %" PRId64, name.c_str(), mode, off, len);
  int fd = openOwn(s, name, ino);
  int64_t size = ino.data.size();
  // The file system may refuse a preallocation past the end that keeps the
  // size (as file systems without the mode do); nothing changes then.
  bool mayRefuse = mode == FALLOC_FL_KEEP_SIZE && off + len > size;
  // A refusal is accepted in the one case described above, and the size must then be unchanged.
  // Any other error, or a refused hole, ends the run.
  if (fd < 0 || fallocate(fd, mode, off, len) != 0) {
    if (!mayRefuse || errno != EOPNOTSUPP)
      return s.fail("fallocate %s", name.c_str());
    return checkSize(s, fd, ino, name);
  }
  if (punch) {
    // A hole never changes the size, so the zeros stop at the end: with size 100, offset 50 and
    // length 100, bytes 50 .. 99 are cleared. Without the test, a hole that starts past the end
    // would give std::fill a reversed range.
    if (off < size)
      std::fill(ino.data.begin() + off, ino.data.begin() + std::min(size, off + len), 0);
  } else if (mode == 0 && off + len > size) {
    resizeModel(ino, off + len);
  }
  return checkSize(s, fd, ino, name);
}

int ownCopyRange(Stress& s, const std::string& from, Inode& src, const std::string& to)
{
  int64_t inOff, outOff, len;
  randomRange(s, inOff, len);
  outOff = s.below(s.cap() - len + 1);
  s.note("copyrange %s %" PRId64 " -> %s %" PRId64 " %" PRId64, from.c_str(), inOff, to.c_str(),
         outOff, len);
  auto it = s.names.find(to);
  // Another name of the source inode counts as the same file, so the copy always runs between two
  // different inodes and the model never has to handle overlapping ranges.
  if (it != s.names.end() && it->second.get() == &src) {
    s.note("copyrange: one inode, none");
    return 0;
  }
  int inFd = openOwn(s, from, src), outFd;
  InodeP dst = fileFor(s, to, outFd);
  if (inFd < 0 || !dst)
    return s.fail("open %s or %s", from.c_str(), to.c_str());
  // Only the bytes that the source really has are copied: with size 100, offset 90 and length 50
  // that is 10, and an offset past the end gives 0. The target is still created in that case, by
  // fileFor above.
  int64_t want = std::max<int64_t>(0, std::min<int64_t>(len, src.data.size() - inOff));
  loff_t in = inOff, out = outOff;
  int64_t done = 0;
  // copy_file_range may copy less than asked and moves in and out itself, so the loop asks for the
  // rest. As want ends within the source, a return of 0 before then is a mismatch.
  while (done < want) {
    ssize_t r = copy_file_range(inFd, &in, outFd, &out, want - done, 0);
    if (r < 0)
      return s.fail("copy_file_range %s -> %s", from.c_str(), to.c_str());
    if (r == 0)
      return s.fail("copy_file_range %s -> %s: ended at %" PRId64 " of %" PRId64, from.c_str(),
                    to.c_str(), done, want);
    done += r;
  }
  if (want > 0) {
    if (outOff + want > (int64_t)dst->data.size())
      resizeModel(*dst, outOff + want);
    std::copy(src.data.begin() + inOff, src.data.begin() + inOff + want,
              dst->data.begin() + outOff);
  }
  return 0;
}

// The name goes from the model; an inode without names or descriptor goes too.
void dropName(Stress& s, const std::string& name)
{
  // The name must be in the model, as operator[] would otherwise insert a null pointer that is
  // followed below. The local pointer keeps the inode alive past the erase.
  InodeP ino = s.names[name];
  s.names.erase(name);
  ino->nlink--;
}

int ownLinkRename(Stress& s, const std::string& from, const std::string& to, bool rename)
{
  s.note("%s %s %s", rename ? "rename" : "link", from.c_str(), to.c_str());
  std::string a = s.own + "/" + from, b = s.own + "/" + to;
  auto src = s.names[from];
  auto it = s.names.find(to);
  if (!rename) {
    if (it != s.names.end()) {
      // The link must fail with EEXIST. Clearing errno keeps an old error out of the message if
      // the call succeeds instead.
      errno = 0;
      if (link(a.c_str(), b.c_str()) == 0 || errno != EEXIST)
        return s.fail("link onto a name in use %s", to.c_str());
      return 0;
    }
    if (link(a.c_str(), b.c_str()) != 0)
      return s.fail("link %s %s", from.c_str(), to.c_str());
    s.names[to] = src;
    src->nlink++;
    return 0;
  }
  if (::rename(a.c_str(), b.c_str()) != 0)
    return s.fail("rename %s %s", from.c_str(), to.c_str());
  if (it != s.names.end() && it->second == src)
    return 0;   // two names of one inode: both stay
  // A rename onto another inode's name takes that name away, so the replaced inode loses a link.
  // The renamed inode keeps its count, as it swaps one name for another.
  if (it != s.names.end())
    dropName(s, to);
  s.names.erase(from);
  s.names[to] = src;
  return 0;
}

int ownUnlink(Stress& s, const std::string& name)
{
  s.note("unlink %s", name.c_str());
  if (unlink((s.own + "/" + name).c_str()) != 0)
    return s.fail("unlink %s", name.c_str());
  dropName(s, name);
  return 0;
}

// Answers from the model, so that ownMkdir can say beforehand whether rmdir has to succeed or
// fail.
bool dirEmpty(const Stress& s, int d)
{
  std::string prefix = dirName(d) + "/";
  for (const auto& [name, ino] : s.names)
    if (name.compare(0, prefix.size(), prefix) == 0)
      return false;
  return true;
}

// Toggles the directory: made when absent, removed when present. An rmdir of a directory with
// files is tried on purpose; it must fail with ENOTEMPTY or EEXIST, the two answers POSIX allows,
// and the model then keeps the directory.
int ownMkdir(Stress& s, int d)
{
  std::string path = s.own + "/" + dirName(d);
  if (!s.dirs.count(d)) {
    s.note("mkdir %s", dirName(d).c_str());
    if (mkdir(path.c_str(), 0755) != 0)
      return s.fail("mkdir %s", path.c_str());
    s.dirs.insert(d);
    return 0;
  }
  bool empty = dirEmpty(s, d);
  s.note("rmdir %s%s", dirName(d).c_str(), empty ? "" : " (not empty)");
  errno = 0;
  int r = rmdir(path.c_str());
  if (empty && r != 0)
    return s.fail("rmdir %s", path.c_str());
  if (!empty && (r == 0 || (errno != ENOTEMPTY && errno != EEXIST)))
    return s.fail("rmdir of a full directory %s", path.c_str());
  if (empty)
    s.dirs.erase(d);
  return 0;
}

std::set<std::string> listDir(const std::string& path, bool& ok)
{
  std::set<std::string> names;
  ok = false;
  DIR* d = opendir(path.c_str());
  if (d == nullptr)
    return names;
  // readdir returns null both at the end and on an error. Only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (struct dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.insert(e->d_name);
  ok = errno == 0;
  closedir(d);
  return names;
}

int ownReaddir(Stress& s, int d)
{
  s.note("readdir %s", dirName(d).c_str());
  std::set<std::string> want;
  std::string prefix = dirName(d) + "/";
  for (const auto& [name, ino] : s.names)
    if (name.compare(0, prefix.size(), prefix) == 0)
      want.insert(name.substr(prefix.size()));
  bool ok;
  auto got = listDir(s.own + "/" + dirName(d), ok);
  if (!ok)
    return s.fail("readdir %s", dirName(d).c_str());
  if (got != want) {
    std::string g, w;
    for (const auto& x : got) g += " " + x;
    for (const auto& x : want) w += " " + x;
    errno = 0;
    return s.fail("readdir %s gave [%s ], not [%s ]", dirName(d).c_str(), g.c_str(), w.c_str());
  }
  return 0;
}

int ownFsync(Stress& s, const std::string& name, Inode& ino)
{
  bool data = s.below(2) == 0;
  s.note("%s %s", data ? "fdatasync" : "fsync", name.c_str());
  int fd = openOwn(s, name, ino);
  if (fd < 0 || (data ? fdatasync(fd) : fsync(fd)) != 0)
    return s.fail("fsync %s", name.c_str());
  return 0;
}

// One case in four each sets, removes, gets or lists. Set and remove change the model; get and
// list compare with it.
int ownXattr(Stress& s, const std::string& name, Inode& ino)
{
  std::string key = "user.x" + std::to_string(s.below(XATTRS));
  std::string path = s.own + "/" + name;
  int how = s.below(4);
  if (how == 0) {
    auto v = randomBytes(s, 1 + s.below(200));
    std::string value(v.begin(), v.end());
    s.note("setxattr %s %s %zu", name.c_str(), key.c_str(), value.size());
    if (setxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0) != 0)
      return s.fail("setxattr %s %s", name.c_str(), key.c_str());
    ino.xattrs[key] = value;
    return 0;
  }
  bool present = ino.xattrs.count(key) != 0;
  char buf[1024];
  errno = 0;
  if (how == 1) {
    s.note("removexattr %s %s", name.c_str(), key.c_str());
    int r = removexattr(path.c_str(), key.c_str());
    // An attribute the model lacks must give ENODATA; a success is as wrong as another error.
    if (present ? r != 0 : (r == 0 || errno != ENODATA))
      return s.fail("removexattr %s %s (present %d)", name.c_str(), key.c_str(), present);
    ino.xattrs.erase(key);
    return 0;
  }
  if (how == 2) {
    s.note("getxattr %s %s", name.c_str(), key.c_str());
    ssize_t r = getxattr(path.c_str(), key.c_str(), buf, sizeof buf);
    // The string is built with the returned length, because the random value may contain zero
    // bytes. The map is read with operator[] only when the key is present, so the model gains no
    // empty entry.
    if (present ? (r < 0 || std::string(buf, r) != ino.xattrs[key])
                : (r >= 0 || errno != ENODATA))
      return s.fail("getxattr %s %s gave %zd (present %d)", name.c_str(), key.c_str(), r,
                    present);
    return 0;
  }
  s.note("listxattr %s", name.c_str());
  ssize_t r = listxattr(path.c_str(), buf, sizeof buf);
  if (r < 0)
    return s.fail("listxattr %s", name.c_str());
  std::set<std::string> got;
  // listxattr gives the names one after another, each with its terminating zero: user.x0 and
  // user.x2 come as 16 bytes and are read at 0 and 8. Names outside "user." may be added by the
  // system and are left out.
  for (ssize_t i = 0; i < r; i += std::strlen(buf + i) + 1)
    if (std::strncmp(buf + i, "user.", 5) == 0)
      got.insert(buf + i);
  std::set<std::string> want;
  for (const auto& [k, v] : ino.xattrs)
    want.insert(k);
  if (got != want) {
    errno = 0;
    return s.fail("listxattr %s: %zu names, not %zu", name.c_str(), got.size(), want.size());
  }
  return 0;
}

// A descriptor closed: of a named file, or of one whose names are all gone.
int ownClose(Stress& s)
{
  if (s.open.empty()) {
    s.note("close: none open");
    return 0;
  }
  // Picks any listed inode. For one without names this was the last use, and erasing the entry
  // frees the model's copy.
  size_t i = s.below(s.open.size());
  InodeP ino = s.open[i];
  s.note("close #%zu (links %d)", i, ino->nlink);
  if (close(ino->fd) != 0)
    return s.fail("close");
  ino->fd = -1;
  s.open.erase(s.open.begin() + i);
  return 0;
}

// Turns a drawn kind into an operation that is valid in the model's present state. A missing
// directory is made first, a free name is created by a write, and a copy, link or rename into a
// missing directory becomes a read. Both paths are drawn before the kind is looked at, so each
// call starts with the same four draws.
int ownOperation(Stress& s, Kind kind)
{
  int d = s.below(DIRS), f = s.below(NAMES);
  std::string name = fileName(d, f);
  int d2 = s.below(DIRS), f2 = s.below(NAMES);
  std::string other = fileName(d2, f2);
  if (kind == kMkdir)
    return ownMkdir(s, d);
  if (kind == kReaddir)
    return s.dirs.count(d) ? ownReaddir(s, d) : ownMkdir(s, d);
  if (kind == kClose)
    return ownClose(s);
  if (!s.dirs.count(d))
    return ownMkdir(s, d);
  auto it = s.names.find(name);
  s.current = it == s.names.end() ? 0 : it->second->id;
  if (kind == kCreate || kind == kWrite || it == s.names.end()) {
    if (kind == kCreate && it != s.names.end()) {
      s.note("create %s O_TRUNC", name.c_str());
      // Truncates through a second descriptor. The inode stays the same, so its cached descriptor,
      // links and attributes stay valid and only the contents are cleared.
      int fd = open((s.own + "/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
      if (fd < 0)
        return s.fail("open O_TRUNC %s", name.c_str());
      close(fd);
      it->second->data.clear();
      return 0;
    }
    if (kind == kCreate) {
      s.note("create %s", name.c_str());
      int fd;
      return fileFor(s, name, fd) ? 0 : s.fail("create %s", name.c_str());
    }
    return ownWrite(s, name);
  }
  Inode& ino = *it->second;
  s.current = ino.id;
  bool otherDir = s.dirs.count(d2) != 0;
  switch (kind) {
    case kRead: return ownRead(s, name, ino);
    case kMmapRead: return ownMmap(s, name, ino, false);
    case kMmapWrite: return ownMmap(s, name, ino, true);
    case kDirect: return ownDirect(s, name, ino);
    case kTruncate: return ownTruncate(s, name, ino);
    case kFallocate: return ownFallocate(s, name, ino, false);
    case kPunch: return ownFallocate(s, name, ino, true);
    case kCopyRange: return otherDir ? ownCopyRange(s, name, ino, other) : ownRead(s, name, ino);
    case kLink: return otherDir ? ownLinkRename(s, name, other, false) : ownRead(s, name, ino);
    case kRename: return otherDir ? ownLinkRename(s, name, other, true) : ownRead(s, name, ino);
    case kUnlink: return ownUnlink(s, name);
    case kFsync: return ownFsync(s, name, ino);
    case kXattr: return ownXattr(s, name, ino);
    default: return s.fail("no operation %d", kind);
  }
}

// ---- The shared tree: others change it too; races are fair answers. ----

sigjmp_buf busJump;
// Set only while touchMapping is at work on a shared file. A SIGBUS at any other time, such as in
// a mapping of the own tree, which nobody else truncates, aborts the process.
volatile sig_atomic_t inMapping = 0;
void onBus(int) { if (inMapping) siglongjmp(busJump, 1); else std::abort(); }

// The answers another process's change can explain.
bool fairError(int e)
{
  // Leaves out errors such as EIO and ESTALE, which therefore fail the run. EINVAL can come from a
  // copy whose two names are one file with overlapping ranges.
  return e == ENOENT || e == EEXIST || e == ENOTEMPTY || e == ENODATA || e == EINVAL ||
         e == ENOSPC || e == EDQUOT || e == E2BIG || e == ERANGE;
}

// Writes bytes to the mapping, or reads it all when bytes is null.  Another
// process may truncate the file under the mapping: SIGBUS then is what
// Linux gives, and no fault of ours.
void touchMapping(unsigned char* m, int64_t len, const unsigned char* bytes)
{
  // The second argument saves the signal mask. SIGBUS is blocked while its handler runs, and the
  // jump out of onBus has to unblock it, or the next one would kill the process. Both ways lead to
  // the reset of inMapping below.
  if (sigsetjmp(busJump, 1) == 0) {
    inMapping = 1;
    unsigned sum = 0;
    for (int64_t i = 0; i < len; i++) {
      if (bytes != nullptr)
        m[i] = bytes[i];
      else
        sum += m[i];
    }
    // Makes the sum count as used, so that the compiler cannot drop the reads of the mapping.
    asm volatile("" : : "r"(sum));
  }
  inMapping = 0;
}

int sharedMapped(Stress& s, int fd, int64_t off, int64_t len, bool write,
                 const std::vector<unsigned char>& bytes)
{
  struct stat st;
  if (fstat(fd, &st) != 0)
    return -1;
  int64_t page = sysconf(_SC_PAGESIZE);
  // Fits the range to the size the file has at this moment: with 4096-byte pages, size 10000,
  // offset 9000 and length 5000, it becomes 1808 bytes at 8192. The length only shrinks, so bytes
  // still covers it. If nothing is left, there is nothing to map and that is no error.
  off = std::min<int64_t>(off, st.st_size) / page * page;
  len = std::min<int64_t>(len, st.st_size - off);
  if (len <= 0)
    return 0;
  void* p = mmap(nullptr, len, write ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, off);
  if (p == MAP_FAILED)
    return -1;
  touchMapping(static_cast<unsigned char*>(p), len, write ? bytes.data() : nullptr);
  munmap(p, len);
  return 0;
}

// Makes one call on a tree without a model. Contents and counts are not compared; r becomes 0 or
// -1, and for -1 errno decides at the end whether a race explains it. All random values are drawn
// before any call, so what other processes do cannot shift the sequence of a seed.
int sharedOperation(Stress& s, Kind kind)
{
  int d = s.below(DIRS), f = s.below(NAMES), d2 = s.below(DIRS), f2 = s.below(NAMES);
  std::string path = s.shared + "/" + fileName(d, f), other = s.shared + "/" + fileName(d2, f2);
  std::string dir = s.shared + "/" + dirName(d);
  int64_t off, len;
  randomRange(s, off, len);
  int64_t off2 = s.below(s.cap() - len + 1);
  int how = s.below(4);
  std::vector<unsigned char> bytes;
  if (kind == kWrite || kind == kMmapWrite || (kind == kDirect && how < 2) || kind == kXattr)
    bytes = randomBytes(s, kind == kXattr ? 1 + len % 200 : len);
  s.note("shared %s %s %s %" PRId64 " %" PRId64 " how %d", kindNames[kind],
         fileName(d, f).c_str(), fileName(d2, f2).c_str(), off, len, how);
  errno = 0;
  int r = 0;
  if (kind == kMkdir) {
    r = how < 2 ? mkdir(dir.c_str(), 0777) : rmdir(dir.c_str());
  } else if (kind == kReaddir) {
    bool ok;
    listDir(dir, ok);
    r = ok ? 0 : -1;
  } else if (kind == kLink || kind == kRename || kind == kUnlink) {
    r = kind == kLink ? link(path.c_str(), other.c_str())
        : kind == kRename ? rename(path.c_str(), other.c_str()) : unlink(path.c_str());
  } else if (kind == kXattr) {
    std::string key = "user.x" + std::to_string(f2 % XATTRS);
    char buf[1024];
    // The two calls that return a length are cut to 0 by std::min, so that r is nonzero only on
    // failure.
    r = how == 0 ? setxattr(path.c_str(), key.c_str(), bytes.data(), bytes.size(), 0)
        : how == 1 ? removexattr(path.c_str(), key.c_str())
        : how == 2 ? (int)std::min<ssize_t>(0, getxattr(path.c_str(), key.c_str(), buf, sizeof buf))
                   : (int)std::min<ssize_t>(0, listxattr(path.c_str(), buf, sizeof buf));
  } else if (kind != kClose) {
    int flags = O_RDWR | (kind == kCreate || kind == kWrite ? O_CREAT : 0) |
                (kind == kCreate && how == 0 ? O_TRUNC : 0) | (kind == kDirect ? O_DIRECT : 0);
    if (kind == kDirect) {
      // The offset is rounded down and the length up: offset 5000 and length 100 become 4096 and
      // 4096.
      off = off / DIRECT_ALIGN * DIRECT_ALIGN;
      len = (len + DIRECT_ALIGN - 1) / DIRECT_ALIGN * DIRECT_ALIGN;
    }
    int fd = open(path.c_str(), flags, 0666);
    if (fd < 0) {
      r = -1;
    } else {
      void* buf = nullptr;
      if (posix_memalign(&buf, DIRECT_ALIGN, std::max<int64_t>(len, bytes.size())) != 0)
        std::abort();
      auto* b = static_cast<unsigned char*>(buf);
      if (!bytes.empty())
        std::memcpy(b, bytes.data(), std::min<int64_t>(len, bytes.size()));
      int ofd = -1;
      switch (kind) {
        case kCreate: break;
        case kWrite: r = fullPwrite(fd, b, len, off) ? 0 : -1; break;
        case kRead: r = fullPread(fd, b, len, off) < 0 ? -1 : 0; break;
        case kMmapRead: case kMmapWrite:
          r = sharedMapped(s, fd, off, len, kind == kMmapWrite, bytes); break;
        case kDirect:
          r = how < 2 ? (fullPwrite(fd, b, len, off) ? 0 : -1) : (pread(fd, b, len, off) < 0 ? -1 : 0);
          break;
        case kTruncate: r = ftruncate(fd, off); break;
        case kFallocate: r = fallocate(fd, how & 1 ? FALLOC_FL_KEEP_SIZE : 0, off, len); break;
        case kPunch: r = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off, len); break;
        case kFsync: r = how & 1 ? fsync(fd) : fdatasync(fd); break;
        case kCopyRange:
          if ((ofd = open(other.c_str(), O_RDWR | O_CREAT, 0666)) < 0) {
            r = -1;
          } else {
            loff_t in = off, out = off2;
            r = copy_file_range(fd, &in, ofd, &out, len, 0) < 0 ? -1 : 0;
            close(ofd);
          }
          break;
        default: break;
      }
      // free and close may change errno, so the operation's own error is kept aside and put back.
      // An error from close counts only if the operation itself succeeded, because a file system
      // may report a failed write only then.
      int e = errno;
      free(buf);
      if (close(fd) != 0 && r == 0)
        r = -1, e = errno;
      errno = e;
    }
  }
  // A preallocation may be unsupported here in any mode, while a hole that is refused as
  // unsupported fails the run.
  if (r != 0 && !fairError(errno) && !(kind == kFallocate && errno == EOPNOTSUPP))
    return s.fail("shared %s %s", kindNames[kind], fileName(d, f).c_str());
  return 0;
}

// ---- The end: every file and directory of the own tree as the model says. ----

int finalCheck(Stress& s)
{
  s.note("final check");
  for (int d = 0; d < DIRS; d++)
    if (s.dirs.count(d))
      if (int rc = ownReaddir(s, d))
        return rc;
  for (auto& [name, ino] : s.names) {
    std::string path = s.own + "/" + name;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
      return s.fail("open %s", name.c_str());
    // One byte more than expected is asked for, so a file that is too long shows: for size 10, a
    // count of 11 is a mismatch. It also keeps the buffer from being empty for an empty file.
    std::vector<unsigned char> buf(ino->data.size() + 1);
    int64_t got = fullPread(fd, buf.data(), buf.size(), 0);
    struct stat st;
    int rc = got < 0 || fstat(fd, &st) != 0
                 ? s.fail("read %s", name.c_str())
                 : compare(s, *ino, buf.data(), 0, buf.size(), got, "final read", name);
    close(fd);
    if (rc)
      return rc;
    // The link count is compared here only, so a count that went wrong in an earlier link, rename
    // or unlink shows up at the end.
    if (st.st_nlink != (nlink_t)ino->nlink) {
      errno = 0;
      return s.fail("%s: %ju links, not %d", name.c_str(), (uintmax_t)st.st_nlink, ino->nlink);
    }
  }
  for (auto& ino : s.open)
    close(ino->fd);
  return 0;
}

// Walks the weights until w falls inside one. With no kind excluded the sum is 66, and w = 15
// passes create (11 left) and write (1 left) and ends at read. main must have set weightSum over
// the same kinds that are not skipped here. The last return is reached only when every kind is
// excluded.
Kind drawKind(Stress& s)
{
  int w = s.below(s.weightSum);
  for (int k = 0; k < kKinds; k++) {
    if (s.excluded[k])
      continue;
    if (w < kindWeights[k])
      return Kind(k);
    w -= kindWeights[k];
  }
  return kRead;
}

int usage()
{
  std::fprintf(stderr, "usage: stress_mix [-v] [-x KIND,...] OWN_DIR SHARED_DIR|- SEED OPERATIONS\n"
                       "kinds:");
  for (const char* k : kindNames)
    std::fprintf(stderr, " %s", k);
  std::fputc('\n', stderr);
  return 2;
}

bool exclude(Stress& s, const char* list)
{
  std::string l = list;
  size_t start = 0;
  // The test includes l.size(), so an empty list or a trailing comma still gives one empty name,
  // which matches no kind and is refused.
  while (start <= l.size()) {
    size_t end = l.find(',', start);
    std::string k = l.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto* found = std::find_if(std::begin(kindNames), std::end(kindNames),
                               [&](const char* n) { return k == n; });
    if (found == std::end(kindNames)) {
      std::fprintf(stderr, "stress_mix: no kind '%s'\n", k.c_str());
      return false;
    }
    s.excluded[found - std::begin(kindNames)] = true;
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv)
{
  Stress s;
  int a = 1;
  if (a < argc && std::strcmp(argv[a], "-v") == 0)
    s.verbose = true, a++;
  if (a + 1 < argc && std::strcmp(argv[a], "-x") == 0) {
    if (!exclude(s, argv[a + 1]))
      return usage();
    a += 2;
  }
  if (argc - a != 4)
    return usage();
  // The directory must exist and hold none of d0 .. d2 at the start. The model begins empty, so a
  // directory left from an earlier run makes the first mkdir fail with EEXIST. The shared
  // directory may hold such leftovers, as EEXIST is a fair answer there.
  s.own = argv[a];
  s.shared = std::strcmp(argv[a + 1], "-") == 0 ? "" : argv[a + 1];
  char* end;
  s.seed = std::strtoull(argv[a + 2], &end, 10);
  long ops = std::strtol(argv[a + 3], &end, 10);
  if (*end != '\0' || ops < 0)
    return usage();
  s.rng.seed(s.seed);
  for (int k = 0; k < kKinds; k++)
    s.weightSum += s.excluded[k] ? 0 : kindWeights[k];
  struct statvfs sv;
  if (statvfs(s.own.c_str(), &sv) != 0) {
    std::fprintf(stderr, "stress_mix: %s: %s\n", s.own.c_str(), std::strerror(errno));
    return 2;
  }
  // Offsets, lengths and the cap are multiples or fractions of this size, so a seed repeats its
  // operations only on a file system that reports the same block size.
  s.block = sv.f_bsize;
  struct sigaction sa = {};
  sa.sa_handler = onBus;
  sigaction(SIGBUS, &sa, nullptr);
  std::printf("stress_mix: seed %" PRIu64 ", %ld operations in %s%s%s\n", s.seed, ops,
              s.own.c_str(), s.shared.empty() ? "" : " and ", s.shared.c_str());
  // Sends the line with the seed out now, so that it is not lost in the buffer if onBus aborts the
  // process.
  std::fflush(stdout);
  for (s.n = 1; s.n <= ops; s.n++) {
    Kind kind = drawKind(s);
    s.current = 0;
    // Without a shared directory no number is drawn here, so a seed gives different operations
    // with "-" than with a shared tree. With one, about a third of the operations go to it.
    bool shared = !s.shared.empty() && s.below(3) == 0;
    if (int rc = shared ? sharedOperation(s, kind) : ownOperation(s, kind))
      return rc;
    if (s.n % PROGRESS_EVERY == 0)
      std::fprintf(stderr, "stress_mix: seed %" PRIu64 ": %ld of %ld\n", s.seed, s.n, ops);
  }
  if (int rc = finalCheck(s))
    return rc;
  std::printf("stress_mix: seed %" PRIu64 ": %ld operations matched the model\n", s.seed, ops);
  return 0;
}
