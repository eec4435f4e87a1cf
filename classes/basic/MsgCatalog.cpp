// Catalogue look-up through the platform's catopen/catgets.  Without an
// installed catalogue every message is its caller's default text.
#include "classes/basic/MsgCatalog.h"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

nl_catd CatHandle = 0;

namespace {

// One conversion of a printf format from its '%' on: what it takes from
// the arguments ('*' for each star, then the length and the conversion),
// appended to sig; returns the text after it.  The flags, widths and
// precisions that take nothing do not count.
const char* conversionOf(const char* p, char* sig, size_t* n, size_t max)
{
  auto put = [&](char c) {
    if (*n + 1 < max) sig[(*n)++] = c;
  };
  p++;
  if (*p == '%') return p + 1;
  while (*p && std::strchr("0123456789$-+ #'I.", *p)) {
    if (*p == '$') put('$');   // a positional argument must stand where it stood
    p++;
  }
  for (; *p == '*' || (*p && std::strchr("0123456789.$", *p)); p++)
    if (*p == '*') put('*');
  while (*p && std::strchr("hlLqjzZt", *p)) put(*p++);
  if (*p) put(*p++);
  put(',');
  return p;
}

void signatureOf(const char* text, char* sig, size_t max)
{
  size_t n = 0;
  for (const char* p = text; *p;)
    p = *p == '%' ? conversionOf(p, sig, &n, max) : p + 1;
  sig[n] = '\0';
}

// Root's programs and set-uid ones take no catalogue path from the
// environment: its caller would choose the texts they print.
bool trustsEnvironment() { return ::getuid() != 0 && ::geteuid() == ::getuid(); }

}  // namespace

bool SameConversions(const char* a, const char* b)
{
  char sa[256], sb[256];
  signatureOf(a, sa, sizeof sa);
  signatureOf(b, sb, sizeof sb);
  return std::strcmp(sa, sb) == 0;
}

void InitPelorNLS()
{
  std::setlocale(LC_ALL, "");
  char* kept = nullptr;
  if (!trustsEnvironment() && std::getenv("NLSPATH") != nullptr) {
    kept = strdup(std::getenv("NLSPATH"));
    unsetenv("NLSPATH");
  }
  nl_catd h = catopen("karv.cat", 0);
  if (kept != nullptr) {
    setenv("NLSPATH", kept, 1);   // the programs it starts see what it saw
    std::free(kept);
  }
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
  // The texts are formats: a catalogue text that converts other arguments
  // than the built-in one would read the wrong ones.
  return msg != nullptr && SameConversions(msg, text) ? msg : text;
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
