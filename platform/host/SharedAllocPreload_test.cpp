// Test support, preloaded into a test's host: the module's blocks of the
// shared segment's pool come from an area of the segment that the test
// names (KARV_TEST_SHARED_AREA="address,bytes"), one after another, so that
// requests whose texts the daemon reads at their addresses reach a test
// daemon before the pool's kernel build exists.  Blocks are never reused.
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<unsigned long> used{0};

bool area(char** baseP, unsigned long* bytesP)
{
  const char* e = std::getenv("KARV_TEST_SHARED_AREA");
  if (!e)
    return false;
  char* end = nullptr;
  *baseP = reinterpret_cast<char*>(std::strtoul(e, &end, 0));
  *bytesP = end && *end == ',' ? std::strtoul(end + 1, nullptr, 0) : 0;
  return *baseP && *bytesP;
}

}  // namespace

void* kShAlloc(int bytes, int, int, const char*, int* errP)
{
  char* base;
  unsigned long size;
  unsigned long n = (static_cast<unsigned long>(bytes) + 15) & ~15ul;
  unsigned long at = used.fetch_add(n);
  if (bytes <= 0 || !area(&base, &size) || at + n > size) {
    if (errP)
      *errP = 12;
    return nullptr;
  }
  return base + at;
}

void kShFree(void*, int) {}
