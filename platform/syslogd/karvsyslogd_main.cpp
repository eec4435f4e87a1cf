// karvsyslogd: a node's /dev/log listener for tests.  "karvsyslogd [PATH]"
// binds PATH (default /dev/log) and prints "ident: text" of every message
// on standard output until it is killed.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/syslogd/SyslogListener.h"

int main(int argc, char** argv)
{
  std::string path = argc > 1 ? argv[1] : "/dev/log";
  SyslogListener l;
  if (!l.start(path)) {
    std::perror(("karvsyslogd: " + path).c_str());
    return 1;
  }
  size_t shown = 0;
  for (;;) {
    std::vector<SyslogMessage> m = l.messages();
    for (; shown < m.size(); shown++)
      std::printf("<%d> %s: %s\n", m[shown].priority, m[shown].ident.c_str(), m[shown].text.c_str());
    std::fflush(stdout);
    usleep(100000);
  }
}
