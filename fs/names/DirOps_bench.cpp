// Inserts and lookups of names in directories of 10, 10 000 and 1 000 000
// names, through the directory operations over a directory file kept in
// memory (so the figure is the directory code's own: hashing, bucket
// search, block operations, splits).  Beside it, measured in the same run:
// the same names in a hash set in memory, and creat/stat of empty files in a
// tmpfs directory (up to 10 000 names; a million tmpfs inodes would take
// about a gigabyte).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/names/DirTestSupport.h"

namespace {

constexpr int MAX_HASH_LEVEL = 20;
constexpr int TMPFS_LIMIT = 10000;

double now()
{
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec * 1e-9;
}

std::vector<std::string> namesOf(int n)
{
  std::vector<std::string> v;
  for (int i = 0; i < n; i++)
    v.push_back("file-" + std::to_string(i * 7919LL % 1000003) + ".dat");
  return v;
}

// ns per insert and per lookup.
void ours(const std::vector<std::string>& names, const std::vector<int>& order, double* ins,
          double* look)
{
  MemDir dir;
  md = &dir;
  newMemDirectory(MAX_HASH_LEVEL);
  double t0 = now();
  for (size_t i = 0; i < names.size(); i++) {
    Errno rc = insertName(names[i], (int)i + 100, nullptr);
    if (rc != E_OK) {
      std::fprintf(stderr, "insert %zu of %zu: %d\n", i, names.size(), rc);
      std::abort();
    }
  }
  double t1 = now();
  FileUID f;
  for (int i : order)
    if (lookupName(names[i], &f) != E_OK)
      std::abort();
  double t2 = now();
  *ins = (t1 - t0) / names.size() * 1e9;
  *look = (t2 - t1) / order.size() * 1e9;
  md = nullptr;
}

void hashSet(const std::vector<std::string>& names, const std::vector<int>& order, double* ins,
             double* look)
{
  std::unordered_set<std::string> s;
  double t0 = now();
  for (const std::string& n : names)
    s.insert(n);
  double t1 = now();
  size_t found = 0;
  for (int i : order)
    found += s.count(names[i]);
  double t2 = now();
  if (found != order.size())
    std::abort();
  *ins = (t1 - t0) / names.size() * 1e9;
  *look = (t2 - t1) / order.size() * 1e9;
}

bool tmpfs(const std::vector<std::string>& names, const std::vector<int>& order, double* ins,
           double* look)
{
  char dirName[] = "/dev/shm/karv-dirbench-XXXXXX";
  if (names.size() > TMPFS_LIMIT || mkdtemp(dirName) == nullptr)
    return false;
  std::string base = std::string(dirName) + "/";
  double t0 = now();
  for (const std::string& n : names) {
    int fd = open((base + n).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    if (fd < 0)
      std::abort();
    close(fd);
  }
  double t1 = now();
  struct stat st;
  for (int i : order)
    if (stat((base + names[i]).c_str(), &st) != 0)
      std::abort();
  double t2 = now();
  for (const std::string& n : names)
    unlink((base + n).c_str());
  rmdir(dirName);
  *ins = (t1 - t0) / names.size() * 1e9;
  *look = (t2 - t1) / order.size() * 1e9;
  return true;
}

}  // namespace

int main()
{
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("%10s  %21s  %21s  %21s\n", "names", "directory ins/look ns", "hash set ins/look ns",
              "tmpfs creat/stat ns");
  for (int n : {10, 10000, 1000000}) {
    std::vector<std::string> names = namesOf(n);
    std::vector<int> order;
    std::mt19937 rng(42);
    for (int k = 0; k < std::max(n, 100000); k++)
      order.push_back((int)(rng() % n));
    double oi, ol, hi, hl, ti = 0, tl = 0;
    ours(names, order, &oi, &ol);
    hashSet(names, order, &hi, &hl);
    bool haveTmpfs = tmpfs(names, order, &ti, &tl);
    char tmpfsText[32] = "          (not run)";
    if (haveTmpfs)
      std::snprintf(tmpfsText, sizeof tmpfsText, "%10.0f %10.0f", ti, tl);
    std::printf("%10d  %10.0f %10.0f  %10.0f %10.0f  %21s\n", n, oi, ol, hi, hl, tmpfsText);
  }
  return 0;
}
