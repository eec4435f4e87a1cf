// The random-I/O check of a mounted file system: from a seed, writes,
// overwrites, appends, truncates and reads random ranges of several files
// and compares every read and every size with a model kept in memory; the
// model's final contents are saved outside the mount so that a second run
// checks the files again after an unmount and mount.
//   randio_check run DIR MODEL_DIR [SEED [OPERATIONS [FILES [ship[=PARTITION:NODE,...]]]]]
//   randio_check check DIR MODEL_DIR
// With ship each file is data-shipped while the operations run (to the
// agents the map names, else to this node); a shipped file takes no new
// opens and no truncations, so appends go through its own descriptor and
// those operations become reads.
// Exits 0 when everything matched, 1 on a mismatch (with the operations
// that led to it), 2 on a usage or system error.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "platform/zelt/DataShipHint.h"

namespace {

constexpr uint64_t DEFAULT_SEED = 1;
constexpr long DEFAULT_OPERATIONS = 100000;
constexpr int DEFAULT_FILES = 4;
constexpr int MAX_FILE_BLOCKS = 8;      // largest file the check makes, in blocks
constexpr int HISTORY = 32;             // operations shown with a mismatch
constexpr long PROGRESS_EVERY = 10000;

enum OpKind { opWrite, opAppend, opTruncate, opRead, opReopen };
const char* const opNames[] = {"write", "append", "truncate", "read", "reopen"};

struct Op {
  long n;
  int file;
  OpKind kind;
  int64_t offset, length;
};

struct File {
  std::string path;
  int fd = -1;
  std::vector<unsigned char> data;   // the model's contents
};

struct Check {
  bool ship = false;
  std::mt19937_64 rng;
  int64_t block = 0;
  std::vector<File> files;
  std::vector<Op> history;
  std::vector<unsigned char> buf;

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng() % n; }
  void note(const Op& op)
  {
    history.push_back(op);
    if (history.size() > HISTORY)
      history.erase(history.begin());
  }
  int mismatch(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// The operations that led to a failure, oldest first.
const std::vector<Op>* historyP = nullptr;

void printHistory()
{
  if (historyP == nullptr || historyP->empty())
    return;
  std::fprintf(stderr, "randio_check: the last operations (number file kind offset length):\n");
  for (const Op& op : *historyP)
    std::fprintf(stderr, "  %ld f%d %s %" PRId64 " %" PRId64 "\n", op.n, op.file,
                 opNames[op.kind], op.offset, op.length);
}

int systemError(const char* what, const std::string& path)
{
  std::fprintf(stderr, "randio_check: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
  printHistory();
  return 2;
}

int Check::mismatch(const char* fmt, ...)
{
  std::fprintf(stderr, "randio_check: MISMATCH: ");
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
  printHistory();
  return 1;
}

// A length from 1 byte to a few blocks, weighted to the edges of a block.
int64_t randomLength(Check& c)
{
  switch (c.below(5)) {
    case 0: return 1 + c.below(16);
    case 1: return 1 + c.below(4096);
    case 2: return 1 + c.below(c.block);
    case 3: return c.block - 1 + c.below(3);
    default: return 1 + c.below(3 * c.block);
  }
}

// An offset within the file or a little past it, often next to a block edge.
int64_t randomOffset(Check& c, int64_t size)
{
  if (c.below(3) == 0) {
    int64_t edge = c.below(MAX_FILE_BLOCKS + 1) * c.block;
    return edge < 2 ? edge : edge - 2 + c.below(5);
  }
  return c.below(size + c.block);
}

bool fullWrite(int fd, const unsigned char* p, int64_t n, int64_t off, bool append)
{
  while (n > 0) {
    ssize_t r = append ? write(fd, p, n) : pwrite(fd, p, n, off);
    if (r <= 0)
      return false;
    p += r;
    n -= r;
    off += r;
  }
  return true;
}

int openFile(File& f, int extra)
{
  int fd = open(f.path.c_str(), O_RDWR | O_CREAT | extra, 0644);
  if (fd < 0)
    systemError("cannot open", f.path);
  return fd;
}

int doWrite(Check& c, File& f, Op& op, bool append)
{
  int64_t size = f.data.size();
  int64_t cap = MAX_FILE_BLOCKS * c.block;
  if (append && size >= cap) {
    append = false;   // a full file takes an ordinary write instead
    op.kind = opWrite;
  }
  op.offset = append ? size : randomOffset(c, size);
  op.length = randomLength(c);
  if (op.offset >= cap)
    op.offset = c.below(cap);
  if (op.offset + op.length > cap)
    op.length = cap - op.offset;
  c.note(op);
  std::vector<unsigned char> src(op.length);
  for (auto& b : src)
    b = (unsigned char)c.rng();
  int fd = f.fd;
  bool ownOpen = append && !c.ship;
  if (ownOpen && (fd = openFile(f, O_APPEND)) < 0)
    return 2;
  bool ok = fullWrite(fd, src.data(), op.length, op.offset, ownOpen);
  if (ownOpen)
    close(fd);
  if (!ok)
    return systemError("cannot write", f.path);
  if (op.offset + op.length > size)
    f.data.resize(op.offset + op.length, 0);
  std::memcpy(f.data.data() + op.offset, src.data(), op.length);
  return 0;
}

int doTruncate(Check& c, File& f, Op& op)
{
  op.offset = c.below(2) ? randomOffset(c, f.data.size()) : c.below(MAX_FILE_BLOCKS * c.block);
  op.length = 0;
  c.note(op);
  if (ftruncate(f.fd, op.offset) != 0)
    return systemError("cannot truncate", f.path);
  f.data.resize(op.offset, 0);
  return 0;
}

// Compares n bytes read at off with the model; a short or long count is a
// mismatch too.
int compareRead(Check& c, const File& f, int64_t off, int64_t asked, int64_t got)
{
  int64_t size = f.data.size();
  int64_t want = off >= size ? 0 : std::min(asked, size - off);
  if (got != want)
    return c.mismatch("%s: read of %" PRId64 " at %" PRId64 " gave %" PRId64
                      " bytes, the model has %" PRId64 " (size %" PRId64 ")",
                      f.path.c_str(), asked, off, got, want, size);
  for (int64_t i = 0; i < got; i++)
    if (c.buf[i] != f.data[off + i])
      return c.mismatch("%s: byte %" PRId64 " is 0x%02x, the model has 0x%02x (read of %" PRId64
                        " at %" PRId64 ", size %" PRId64 ")",
                        f.path.c_str(), off + i, c.buf[i], f.data[off + i], asked, off, size);
  return 0;
}

int doRead(Check& c, File& f, Op& op)
{
  op.offset = randomOffset(c, f.data.size());
  op.length = randomLength(c);
  c.note(op);
  c.buf.resize(op.length);
  int64_t got = 0;
  while (got < op.length) {
    ssize_t r = pread(f.fd, c.buf.data() + got, op.length - got, op.offset + got);
    if (r < 0)
      return systemError("cannot read", f.path);
    if (r == 0)
      break;
    got += r;
  }
  return compareRead(c, f, op.offset, op.length, got);
}

int checkSize(Check& c, const File& f)
{
  struct stat st;
  if (fstat(f.fd, &st) != 0)
    return systemError("cannot stat", f.path);
  if (st.st_size != (off_t)f.data.size())
    return c.mismatch("%s: size %" PRId64 ", the model has %zu", f.path.c_str(),
                      (int64_t)st.st_size, f.data.size());
  return 0;
}

int step(Check& c, long n)
{
  Op op{n, (int)c.below(c.files.size()), opRead, 0, 0};
  File& f = c.files[op.file];
  // Of a hundred operations: 35 writes, 5 appends, 8 truncations, 49 reads
  // and 3 reopens.
  uint64_t r = c.below(100);
  op.kind = r < 35 ? opWrite : r < 40 ? opAppend : r < 48 ? opTruncate : r < 97 ? opRead : opReopen;
  if (c.ship && (op.kind == opTruncate || op.kind == opReopen))
    op.kind = opRead;
  switch (op.kind) {
    case opWrite:
    case opAppend:
      if (int rc = doWrite(c, f, op, op.kind == opAppend))
        return rc;
      break;
    case opTruncate:
      if (int rc = doTruncate(c, f, op))
        return rc;
      break;
    case opRead:
      return doRead(c, f, op);
    case opReopen:
      c.note(op);
      close(f.fd);
      if ((f.fd = openFile(f, 0)) < 0)
        return 2;
      break;
  }
  return checkSize(c, f);
}

int saveModel(const Check& c, const std::string& modelDir)
{
  mkdir(modelDir.c_str(), 0755);
  for (size_t i = 0; i < c.files.size(); i++) {
    std::string path = modelDir + "/f" + std::to_string(i);
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
      return systemError("cannot write the model", path);
    const auto& d = c.files[i].data;
    bool ok = std::fwrite(d.data(), 1, d.size(), out) == d.size();
    if (std::fclose(out) != 0 || !ok)
      return systemError("cannot write the model", path);
  }
  return 0;
}

int64_t blockSizeOf(const std::string& dir)
{
  struct statvfs sv;
  if (statvfs(dir.c_str(), &sv) != 0 || sv.f_bsize == 0)
    return 4096;
  return (int64_t)sv.f_bsize;
}

std::string filePath(const std::string& dir, size_t i) { return dir + "/rf" + std::to_string(i); }

// "ship" or "ship=PARTITION:NODE,NODE...": the map's partition and nodes.
struct ShipSpec {
  bool on = false;
  uint32_t partition = 0;
  std::vector<uint32_t> nodes;
  bool parse(const std::string& s)
  {
    if (s == "ship")
      return on = true;
    if (s.rfind("ship=", 0) != 0)
      return false;
    char* end = nullptr;
    partition = (uint32_t)std::strtoul(s.c_str() + 5, &end, 0);
    while (end != nullptr && (*end == ':' || *end == ','))
      nodes.push_back((uint32_t)std::strtoul(end + 1, &end, 0));
    return on = partition > 0 && !nodes.empty() && end != nullptr && *end == 0;
  }
};

int runCheck(const std::string& dir, const std::string& modelDir, uint64_t seed, long ops,
             int nFiles, const ShipSpec& ship)
{
  Check c;
  c.ship = ship.on;
  historyP = &c.history;
  c.rng.seed(seed);
  c.block = blockSizeOf(dir);
  c.files.resize(nFiles);
  for (int i = 0; i < nFiles; i++) {
    c.files[i].path = filePath(dir, i);
    if ((c.files[i].fd = openFile(c.files[i], O_TRUNC)) < 0)
      return 2;
    if (ship.on && dshint::start(c.files[i].fd, 1, ship.partition, ship.nodes) != 0)
      return systemError("cannot start data shipping", c.files[i].path);
  }
  std::printf("randio_check: seed %" PRIu64 ", %ld operations on %d files, block %" PRId64 "\n",
              seed, ops, nFiles, c.block);
  std::fflush(stdout);
  for (long n = 1; n <= ops; n++) {
    if (int rc = step(c, n))
      return rc;
    if (n % PROGRESS_EVERY == 0) {
      std::printf("randio_check: %ld of %ld operations\n", n, ops);
      std::fflush(stdout);
    }
  }
  for (File& f : c.files) {
    if (ship.on && dshint::stop(f.fd) != 0)
      return systemError("cannot stop data shipping", f.path);
    // Back on direct access: every size is the model's.
    if (int rc = checkSize(c, f))
      return rc;
    if (close(f.fd) != 0)
      return systemError("cannot close", f.path);
  }
  if (int rc = saveModel(c, modelDir))
    return rc;
  std::printf("randio_check: %ld operations matched the model\n", ops);
  return 0;
}

bool readWhole(const std::string& path, std::vector<unsigned char>* out)
{
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0)
    return false;
  out->clear();
  unsigned char chunk[65536];
  ssize_t r;
  while ((r = read(fd, chunk, sizeof chunk)) > 0)
    out->insert(out->end(), chunk, chunk + r);
  close(fd);
  return r == 0;
}

int checkSaved(const std::string& dir, const std::string& modelDir)
{
  Check c;
  std::vector<unsigned char> want, got;
  size_t i = 0;
  for (; readWhole(modelDir + "/f" + std::to_string(i), &want); i++) {
    std::string path = filePath(dir, i);
    if (!readWhole(path, &got))
      return systemError("cannot read", path);
    if (got.size() != want.size())
      return c.mismatch("%s: %zu bytes, the model has %zu", path.c_str(), got.size(),
                        want.size());
    for (size_t k = 0; k < got.size(); k++)
      if (got[k] != want[k])
        return c.mismatch("%s: byte %zu is 0x%02x, the model has 0x%02x", path.c_str(), k,
                          got[k], want[k]);
  }
  if (i == 0) {
    std::fprintf(stderr, "randio_check: no model in %s\n", modelDir.c_str());
    return 2;
  }
  std::printf("randio_check: %zu files match the saved model\n", i);
  return 0;
}

int usage()
{
  std::fprintf(stderr,
               "Usage: randio_check run DIR MODEL_DIR [SEED [OPERATIONS [FILES "
               "[ship[=PARTITION:NODE,...]]]]]\n"
               "       randio_check check DIR MODEL_DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 4)
    return usage();
  std::string mode = argv[1], dir = argv[2], modelDir = argv[3];
  if (mode == "check" && argc == 4)
    return checkSaved(dir, modelDir);
  ShipSpec ship;
  if (mode != "run" || argc > 8 || (argc == 8 && !ship.parse(argv[7])))
    return usage();
  uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 0) : DEFAULT_SEED;
  long ops = argc > 5 ? std::strtol(argv[5], nullptr, 0) : DEFAULT_OPERATIONS;
  int nFiles = argc > 6 ? std::atoi(argv[6]) : DEFAULT_FILES;
  if (ops < 0 || nFiles < 1)
    return usage();
  return runCheck(dir, modelDir, seed, ops, nFiles, ship);
}
