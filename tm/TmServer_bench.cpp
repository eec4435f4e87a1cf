// Grants per second of the token server in node namespaces: node 1
// serves; uncontended, node 2 asks for whole-object xw tokens and xw byte
// ranges of tokens of its own; contended, nodes 2 and 3 both ask for xw on
// one token (one range), so that every grant passes through a copyset and
// a second tell, with the other's requests queued behind the transition.
//   TmServer_bench [REQUESTS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

static std::string dir, name, nodes = KARVNODES, prog = TMNODE;

static std::string run(const std::string& cmd)
{
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

static long doneCount(int node)
{
  return std::stol(run("grep -c '^done bench' " + dir + "/log" + std::to_string(node) + " || true"));
}

// Starts "bench" on the given nodes at once and prints their lines.
static void bench(int n, int type, int contended, bool both)
{
  long before[4] = {0, doneCount(1), doneCount(2), doneCount(3)};
  for (int node = 2; node <= (both ? 3 : 2); node++) {
    FILE* f = fopen((dir + "/f" + std::to_string(node)).c_str(), "w");
    fprintf(f, "bench 0 %d %d %d\n", n, type, contended);
    fclose(f);
  }
  for (int node = 2; node <= (both ? 3 : 2); node++) {
    for (int i = 0; i < 12000 && doneCount(node) <= before[node]; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    printf("node %d: %s\n", node, run("grep '^bench' " + dir + "/log" + std::to_string(node) + " | tail -1").c_str());
  }
}

int main(int argc, char** argv)
{
  int n = argc > 1 ? atoi(argv[1]) : 20000;
  char tmpl[] = "/tmp/tm-bench.XXXXXX";
  std::string state = mkdtemp(tmpl);
  setenv("KARVNODES_DIR", state.c_str(), 1);
  name = "tb" + std::to_string(getpid() % 100000);
  dir = state + "/" + name + "/disks";
  if (system((nodes + " up " + name + " 3 >/dev/null").c_str()) != 0) return 1;
  FILE* f = fopen((dir + "/nodes").c_str(), "w");
  fprintf(f, "%s-n1\n%s-n2\n%s-n3\n", name.c_str(), name.c_str(), name.c_str());
  fclose(f);
  for (int i = 1; i <= 3; i++) {
    std::string is = std::to_string(i);
    run("mkfifo " + dir + "/f" + is);
    run(nodes + " exec " + name + " " + is + " bash -c \"setsid " + prog + " -n " + dir + "/nodes -f " + dir +
        "/f" + is + " -s 0 >" + dir + "/log" + is + " 2>&1 </dev/null &\"");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  bench(10, 2, 0, false);   // connect first
  printf("uncontended whole-object xw (node 2 to the server):\n");
  bench(n, 2, 0, false);
  printf("uncontended byte-range xw:\n");
  bench(n, 7, 0, false);
  printf("contended whole-object xw (nodes 2 and 3, one token):\n");
  bench(n / 4, 2, 1, true);
  printf("contended byte-range xw (nodes 2 and 3, one range):\n");
  bench(n / 4, 7, 1, true);
  for (int i = 1; i <= 3; i++) run("echo quit >" + dir + "/f" + std::to_string(i));
  run(nodes + " down " + name);
  run("rm -rf " + state);
  return 0;
}
