// Catalogue look-up through the platform's catopen/catgets.  Without an
// installed catalogue every message is its caller's default text.
#include "classes/basic/MsgCatalog.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>

nl_catd CatHandle = 0;

void InitPelorNLS()
{
  std::setlocale(LC_ALL, "");
  nl_catd h = catopen("karv.cat", 0);
  CatHandle = (h == (nl_catd)-1) ? 0 : h;
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  std::setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
}

int CleanupPelorNLS()
{
  if (CatHandle != 0)
    catclose(CatHandle);
  CatHandle = 0;
  return 0;
}

const char* CatGets(int set, int number, const char* text)
{
  if (CatHandle == 0)
    return text;
  int savedErrno = errno;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  bool blocked = pthread_sigmask(SIG_BLOCK, &block, &old) == 0;
  const char* msg = catgets(CatHandle, set, number, text);
  if (blocked)
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = savedErrno;
  return msg ? msg : text;
}

const char* new_nl_langinfo(nl_item item)
{
  if (item != YESSTR && item != NOSTR)
    return nl_langinfo(item);
  const char* s = nl_langinfo(item);
  if (s == nullptr || *s == '\0')
    return item == YESSTR ? "yes" : "no";
  return s;
}
