// Display names of the group-services library's codes: return codes,
// notification and protocol types, summary codes, and the names of our
// group states.  Every trace and message of the membership code prints
// through these.
#pragma once

const char* GSRcName(int rc);
const char* GSNotificationName(int type);
const char* GSProtocolName(int type);
const char* GSSummaryName(int code);
const char* GSStateName(int state);
