// The message catalogue "karv.cat": user-visible texts by set and number,
// each with a built-in default text that is used when no catalogue is open.
#pragma once

const char* CatGets(int set, int number, const char* text);
