// Tables of the names of GsNames.h; a value beyond a table prints "??".
#include "quintal/GsNames.h"

#include <iterator>

// Turns the integer codes of group-services callbacks into fixed strings for printing. Return
// codes, notification types, protocol types and group states are indexes into their tables, so the
// order of the strings is what ties a name to its value. Summary codes are bit flags and are
// searched for instead. The results are static strings that a caller must not free, and none is
// null, so they can go straight to a %s.
template <int N>
static const char* lookup(const char* const (&t)[N], int v)
{
  return v >= 0 && v < N ? t[v] : "??";
}

const char* GSRcName(int rc)
{
  static const char* const names[] = {
      "ZU_PT_OK", "ZU_PT_NOT_OK", "ZU_PT_EXISTS", "ZU_PT_NO_INIT", "ZU_PT_NAME_TOO_LONG",
      "ZU_PT_NO_MEMORY", "ZU_PT_NOT_A_MEMBER", "ZU_PT_BAD_CLIENT_TOKEN",
      "ZU_PT_BAD_MEMBER_TOKEN", "ZU_PT_BAD_PARAMETER", "ZU_PT_UNKNOWN_GROUP",
      "ZU_PT_INVALID_GROUP", "ZU_PT_NO_SOURCE_GROUP_PROVIDER",
      " ZU_PT_BAD_GROUP_ATTRIBUTES", "ZU_PT_WRONG_OLD_STATE",
      "ZU_PT_DUPLICATE_INSTANCE_NUMBER", "ZU_PT_COLLIDE", "ZU_PT_SOCK_CREATE_FAILED",
      "ZU_PT_SOCK_INIT_FAILED", "ZU_PT_CONNECT_FAILED", "ZU_PT_VOTE_NOT_EXPECTED",
      "ZU_PT_NOT_SUPPORTED", "ZU_PT_INVALID_SOURCE_GROUP", "ZU_PT_UNKNOWN_PROVIDER",
      "ZU_PT_INVALID_DEACTIVATE_PHASE", "ZU_PT_PROVIDER_APPEARS_TWICE"};
  return lookup(names, rc);
}

const char* GSNotificationName(int type)
{
  static const char* const names[] = {
      "ZU_PT_RESPONSIVENESS_NOTIFICATION", "ZU_PT_QUERY_NOTIFICATION",
      "ZU_PT_DELAYED_ERROR_NOTIFICATION", "ZU_PT_N_PHASE_NOTIFICATION",
      "ZU_PT_APPROVED_NOTIFICATION", "ZU_PT_REJECTED_NOTIFICATION",
      "ZU_PT_ANNOUNCEMENT_NOTIFICATION", "ZU_PT_SUBSCRIPTION_NOTIFICATION",
      "ZU_PT_MERGE_NOTIFICATION"};
  return lookup(names, type);
}

const char* GSProtocolName(int type)
{
  static const char* const names[] = {
      "ZU_PT_RESPONSIVENESS", "ZU_PT_JOIN", "ZU_PT_FAILURE_LEAVE", "ZU_PT_LEAVE",
      "ZU_PT_EXPEL", "ZU_PT_STATE_VALUE_CHANGE", "ZU_PT_PROVIDER_MESSAGE",
      "ZU_PT_CAST_OUT_", "ZU_PT_SOURCE_STATE_REFLECTION", "ZU_PT_MERGE",
      "ZU_PT_SUBSCRIPTION"};
  return lookup(names, type);
}

const char* GSSummaryName(int code)
{
  // Entry i stands for the value 1 << i: ZU_PT_TIME_LIMIT_EXCEEDED at index 4 answers to 0x10.
  static const char* const names[] = {
      "ZU_PT_EXPLICIT_APPROVE", "ZU_PT_EXPLICIT_REJECT", "ZU_PT_DEFAULT_APPROVE",
      "ZU_PT_DEFAULT_REJECT", "ZU_PT_TIME_LIMIT_EXCEEDED", "ZU_PT_PROVIDER_FAILED",
      "ZU_PT_RESPONSIVENESS_NO_RESPONSE", "ZU_PT_RESPONSIVENESS_RESPONSE",
      "ZU_PT_GROUP_DISSOLVED", "ZU_PT_ZUPT_SERVICES_HAS_DIED_HORRIBLY",
      "ZU_PT_DEACTIVATE_UNSUCCESSFUL", "ZU_PT_DEACTIVATE_TIME_LIMIT_EXCEEDED"};
  // A summary code is named by its exact value: a single bit.
  for (int i = 0; i < (int)std::size(names); i++)
    if (code == 1 << i)
      return names[i];
  // Zero, or two flags together such as 0xA, match no entry; KarvGrRejctCb prints the number
  // beside the name, which keeps such codes readable.
  return "??";
}

const char* GSStateName(int state)
{
  // Same order as GsStateValue: REFRESH is 3 and finds the fourth string. A new state needs its
  // string at the matching position.
  static const char* const names[] = {"Initial", "Active", "No Quorum", "Refresh",
                                      "Single Node Mode", "Local adapter down"};
  return lookup(names, state);
}
