// Benchmark: 4 KiB sequential and random reads and writes through the disk
// scheduler (Disk::doIO, one thread) on a "file" disk over a tmpfs file and
// on a loop-device "disk" disk over the same file, each beside fio's direct
// I/O with one synchronous job on the same backing, measured in the same
// run.  fio is required (Debian package "fio").
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bufmgr/Buffer.h"
#include "disk/DiskTestEnv.h"
#include "tasking/linux/KernelCalls.h"

namespace {

constexpr int BLOCK = 4096;
constexpr int SECTORS = BLOCK / 512;
constexpr long FILE_BYTES = 128L << 20;
constexpr int N_OPS = 20000;

struct Pattern {
  const char* name;
  const char* fioMode;
  DiskOperation op;
  bool random;
};
const Pattern patterns[] = {{"seq read", "read", diskRead, false},
                            {"seq write", "write", diskWrite, false},
                            {"rand read", "randread", diskRead, true},
                            {"rand write", "randwrite", diskWrite, true}};

// Block numbers of one pattern; block 0 (sector 0) is never written.
std::vector<int> blocks(bool random)
{
  std::vector<int> v(N_OPS);
  std::mt19937 gen(7);
  int nBlocks = int(FILE_BYTES / BLOCK);
  for (int i = 0; i < N_OPS; i++)
    v[i] = random ? 1 + int(gen() % unsigned(nBlocks - 1)) : 1 + i % (nBlocks - 1);
  return v;
}

double schedulerIops(Disk* d, const Pattern& p, Buffer* b)
{
  std::vector<int> v = blocks(p.random);
  HiResTime start = HiResTime::now();
  for (int blk : v)
    if (d->doIO(p.op, blk * SECTORS, SECTORS, b, nullptr, nullptr, 0, 0, 0) != E_OK) {
      std::fprintf(stderr, "I/O error at block %d\n", blk);
      return 0;
    }
  return N_OPS / double(HiResTime::now() - start);
}

double fioIops(const std::string& target, const Pattern& p)
{
  char cmd[512];
  std::snprintf(cmd, sizeof cmd,
                "fio --name=ref --filename=%s --rw=%s --bs=4k --direct=1 --ioengine=psync "
                "--size=%ldM --number_ios=%d --randrepeat=1 --minimal 2>/dev/null",
                target.c_str(), p.fioMode, FILE_BYTES >> 20, N_OPS);
  FILE* f = popen(cmd, "r");
  char line[8192] = "";
  if (f == nullptr || std::fgets(line, sizeof line, f) == nullptr) {
    if (f)
      pclose(f);
    return 0;
  }
  pclose(f);
  // Terse output: field 7 is the read IOPS, field 48 the write IOPS.
  std::vector<std::string> fields;
  for (char* t = std::strtok(line, ";"); t; t = std::strtok(nullptr, ";"))
    fields.push_back(t);
  size_t k = p.op == diskRead ? 7 : 48;
  return fields.size() > k ? std::atof(fields[k].c_str()) : 0;
}

void runOn(const char* what, Disk* d, const std::string& fioTarget)
{
  Buffer* b = newBuffer(BLOCK, btData, 0, nullptr, 0);
  std::memset(b->getDataAddr(), 0x5A, BLOCK);
  std::printf("%s\n", what);
  for (const Pattern& p : patterns) {
    double ours = schedulerIops(d, p, b);
    double ref = fioIops(fioTarget, p);
    std::printf("  %-10s scheduler %9.0f IOPS   fio (same backing) %9.0f IOPS   ratio %.2f\n",
                p.name, ours, ref, ref > 0 ? ours / ref : 0);
  }
  delete b;
}

// The cost of one control-device call: each request makes two (start or
// queue, and await).
double nullCallMicros()
{
  constexpr int n = 5000;
  HiResTime start = HiResTime::now();
  for (int i = 0; i < n; i++)
    kxNoOp(0, 0);
  return double(HiResTime::now() - start) * 1e6 / n;
}

void body(void*)
{
  if (std::system("fio --version >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "DiskIO_bench: fio is required (apt-get install fio)\n");
    diskTestEnd(2);
  }
  std::printf("control-device null call %.1f us (two per request)\n", nullCallMicros());
  std::string file = diskTestFile("karv-disk-bench", FILE_BYTES, "/dev/shm");
  Disk* d = diskTestNew(file, "file");
  if (d->devOpen(nullptr, DEVOPEN_QUIET, nullptr) != E_OK)
    diskTestEnd(3);
  d->size = d->totalSectors;
  runOn("\"file\" disk on a tmpfs file (reference: fio on that file)", d, file);
  diskTestDelete(d);

  std::string dev = diskTestLoop(file);
  if (dev.empty()) {
    std::printf("no loop device: the \"disk\" driver is not measured\n");
  } else {
    Disk* l = diskTestNew(dev, "disk");
    if (l->devOpen(nullptr, DEVOPEN_QUIET, nullptr) == E_OK) {
      l->size = l->totalSectors;
      runOn("\"disk\" disk on a loop device over it (reference: fio on the loop device)", l, dev);
    }
    diskTestDelete(l);
    diskTestLoopRelease(dev);
  }
  unlink(file.c_str());
  diskTestEnd(0);
}

}  // namespace

int main() { diskTestMain(body); }
