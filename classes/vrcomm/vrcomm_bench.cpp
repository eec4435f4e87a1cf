// Round-trip latency and bulk throughput of RPC between two daemons in node
// namespaces: makes a two-node cluster with the node harness, runs vrcnode
// on both and times test-service requests from node 1 to node 2.
//   vrcomm_bench [MESSAGES]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Builds a two-node cluster in a temporary directory, starts the daemon program on both nodes and
// drives node 1 through its FIFO. Timings come back through node 1's log: perf waits for one more
// "done perf" line, then reads the last "Time to send" line. The calls must run one after another,
// because they share that log and its count.
static std::string dir, name, nodes = KARVNODES, prog = VRCNODE;

static std::string run(const std::string& cmd)
{
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p))
    out += buf;
  if (p)
    pclose(p);
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

// Sends a perf command to node 1 and returns the seconds it reported.
static double perf(int threads, int messages, int len)
{
  std::string log = dir + "/log1";
  long before = std::stol(run("grep -c '^done perf' " + log + " || true"));
  // Opening a FIFO for writing blocks until the daemon has it open for reading.
  FILE* f = fopen((dir + "/f1").c_str(), "w");
  fprintf(f, "perf %d %d %d 1 0\n", threads, messages, len);
  fclose(f);
  for (int i = 0; i < 6000; i++) {
    if (std::stol(run("grep -c '^done perf' " + log + " || true")) > before)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string t = run("grep 'Time to send' " + log + " | tail -1 | sed 's/.* is //'");
  return atof(t.c_str());
}

int main(int argc, char** argv)
{
  int n = argc > 1 ? atoi(argv[1]) : 20000;
  char tmpl[] = "/tmp/vrcomm-bench.XXXXXX";
  std::string state = mkdtemp(tmpl);
  setenv("KARVNODES_DIR", state.c_str(), 1);
  // The remainder keeps the name to seven characters at most: process 1234567 gives vb34567.
  name = "vb" + std::to_string(getpid() % 100000);
  dir = state + "/" + name + "/disks";
  if (system((nodes + " up " + name + " 2 >/dev/null").c_str()) != 0)
    return 1;
  std::string list = run(nodes + " addr " + name + " 1") + "\n" + run(nodes + " addr " + name + " 2") + "\n";
  FILE* f = fopen((dir + "/nodes").c_str(), "w");
  fputs(list.c_str(), f);
  fclose(f);
  for (int i = 1; i <= 2; i++) {
    std::string is = std::to_string(i);
    run("mkfifo " + dir + "/f" + is);
    // The background job's output goes to the log, not to run's pipe; otherwise run would read
    // until the daemon exits.
    run(nodes + " exec " + name + " " + is + " bash -c \"setsid " + prog + " -n " + dir + "/nodes -f " +
        dir + "/f" + is + " >" + dir + "/log" + is + " 2>&1 </dev/null &\"");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  perf(1, 10, 0);                                   // connect first
  double lat = perf(1, n, 0);
  // lat covers the whole run: 2 s for 20000 requests prints 100.0 us.
  printf("round trip, 1 thread, empty request: %.1f us per request (%d requests)\n", lat * 1e6 / n, n);
  double lat4 = perf(4, n, 0);
  printf("4 threads, empty requests: %.0f requests/s\n", n / lat4);
  for (int len : {65536, 1048576}) {
    // Fewer large messages keep the volumes comparable: 4000 * 65536 is about 262 MB, 400 *
    // 1048576 about 419 MB.
    int m = len == 65536 ? 4000 : 400;
    double t1 = perf(1, m, len), t4 = perf(4, m, len);
    printf("bulk %7d-byte requests: %.0f MB/s with 1 thread, %.0f MB/s with 4 threads\n", len,
           (double)m * len / t1 / 1e6, (double)m * len / t4 / 1e6);
  }
  run(nodes + " down " + name);
  run("rm -rf " + state);
  return 0;
}
