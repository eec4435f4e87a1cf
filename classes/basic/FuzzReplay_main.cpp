// The driver of a fuzz target outside a fuzzing build: runs the target once
// over every file named, or every file of every folder named, as the
// fuzzer's replay would, and names each input before it runs, so that a
// failing one is found from the test's output.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

static bool readFile(const std::string& path, std::vector<uint8_t>* out)
{
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f)
    return false;
  out->clear();
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    out->insert(out->end(), buf, buf + n);
  std::fclose(f);
  return true;
}

static void listInputs(const std::string& path, std::vector<std::string>* files)
{
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    files->push_back(path);
    return;
  }
  DIR* d = opendir(path.c_str());
  if (!d)
    return;
  for (dirent* e; (e = readdir(d)) != nullptr;)
    if (e->d_name[0] != '.')
      files->push_back(path + "/" + e->d_name);
  closedir(d);
}

int main(int argc, char** argv)
{
  if (LLVMFuzzerInitialize)
    LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; i++)
    listInputs(argv[i], &files);
  int bad = 0;
  std::vector<uint8_t> data;
  for (const std::string& f : files) {
    if (!readFile(f, &data)) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      bad++;
      continue;
    }
    std::fprintf(stderr, "running %s (%zu bytes)\n", f.c_str(), data.size());
    LLVMFuzzerTestOneInput(data.data(), data.size());
  }
  std::fprintf(stderr, "%zu inputs run\n", files.size() - bad);
  return bad || files.empty() ? 1 : 0;
}
