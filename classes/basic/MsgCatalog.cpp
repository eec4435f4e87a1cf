// Catalogue look-up.  No catalogue is opened yet, so every message is its
// built-in default text.
#include "classes/basic/MsgCatalog.h"

const char* CatGets(int set, int number, const char* text)
{
  return text;
}
