// The text form of a disk id (see NsdDescFormat.h).
#include "nsd/NsdDescFormat.h"

#include <cctype>
#include <cstdio>

void nsdIdToText(const NsdId& id, char text[NSD_ID_TEXT_LEN])
{
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&id);
  for (int i = 0; i < 8; i++)
    snprintf(text + 2 * i, 3, "%02X", b[i]);
}

namespace {

// At most 8 hexadecimal digits at *p, advanced past them.
bool hexWord(const char** p, uint32_t* w)
{
  int n = 0;
  uint32_t v = 0;
  for (; n < 8 && isxdigit((unsigned char)**p); n++, (*p)++)
    v = v << 4 | (uint32_t)(isdigit((unsigned char)**p) ? **p - '0' : (tolower(**p) - 'a' + 10));
  *w = v;
  return n > 0;
}

}  // namespace

bool nsdIdFromText(const char* text, NsdId* id)
{
  uint32_t hi, lo;
  const char* p = text;
  if (!hexWord(&p, &hi))
    return false;
  if (*p == ' ')
    p++;
  if (!hexWord(&p, &lo) || *p != '\0')
    return false;
  unsigned char b[8];
  putBE32(b, hi);
  putBE32(b + 4, lo);
  memcpy(id, b, sizeof b);
  return true;
}
