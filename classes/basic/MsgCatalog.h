// The message catalogue "karv.cat": user-visible texts by set and number,
// each with a built-in default text that is used when no catalogue is open
// or the catalogue lacks the message.  Shared by the daemon and the command
// programs; opened once at process entry.
#pragma once

#include <langinfo.h>
#include <nl_types.h>

// The process-wide catalogue handle; 0 when closed.
extern nl_catd CatHandle;

// Sets the locale from the environment, opens "karv.cat" (NLSPATH counts
// only for an ordinary user's own programs) and makes stdout and stderr
// line-buffered.
void InitPelorNLS();
// Closes the catalogue; CatGets then returns the default texts.  Returns 0.
int CleanupPelorNLS();

// Message `number` of set `set`, or `text` when the catalogue or the message
// is missing or its printf conversions are not those of `text`.  Leaves
// errno unchanged and keeps SIGUSR1 away meanwhile.
const char* CatGets(int set, int number, const char* text);
// Whether two printf formats take the same arguments in the same order.
bool SameConversions(const char* a, const char* b);

// YESSTR and NOSTR from the locale, "yes" and "no" when it has none; other
// items as nl_langinfo gives them.
const char* new_nl_langinfo(nl_item item);
