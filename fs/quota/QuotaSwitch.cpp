// The manager's switches: enforcement of a quota type on and off, default
// quotas on and off, each recorded in the type's root entry at once and then
// pushed to every mounting node; and the usage of one id pulled from every
// client before the commands show or change it.
#include <cstring>

#include "classes/vrcomm/Vrc.h"
#include "fs/quota/QuotaMgr.h"
#include "logger/Assert.h"
#include "stripe/StripeGroup.h"

namespace {

// The root entry of the type locked; null (237) when the type is not enabled.
QuotaEntry* lockedRoot(QuotaMgr* m, int type)
{
  if (type < 0 || type >= QUOTA_TYPES || !m->quotaInstalled[type])
    return nullptr;
  QuotaEntry* root = m->RootQuotaEntryP[type];
  ASSERT_TEXT(root != nullptr, "qe != NULL");
  root->acquireMutex();
  return root;
}

// The root entry written with its new state and unlocked, then the state
// sent to every mounting node with the type word; 666 ends it first.
Errno writeRootAndSend(QuotaMgr* m, QuotaEntry* root, int type, int msg, QuotaClientBcast* b)
{
  root->flags |= QuotaModified;
  Errno rc = m->WriteEntry(type, root, 1);
  root->releaseMutex();
  if (rc == E_PANIC)
    return rc;
  int32_t word = type;
  return b->send(m->sgP, msg, &word, 4);
}

}  // namespace

Errno QuotaMgr::QuotaOn(int type)
{
  QuotaEntry* root = lockedRoot(this, type);
  if (root == nullptr)
    return E_QUOTA_NOT_ENABLED;
  if (quotaOn[type]) {
    root->releaseMutex();
    return E_OK;
  }
  quotaOn[type] = 1;
  root->flags &= (uint16_t)~::QuotaOn;
  QuotaClientBcast b;
  Errno rc = writeRootAndSend(this, root, type, quotaMsgOn, &b);
  if (rc != E_OK)
    return rc;
  rc = b.firstError();
  // Every client hands back its shares of the type with the usage it
  // counted; the manager's figures are exact again.
  for (int i = 0; i < b.n; i++) {
    VrcReply& r = b.replies[i];
    auto* p = static_cast<uint8_t*>(r.reply_data);
    if (r.status != VrcReply::success || p == nullptr)
      continue;
    if (cnvQuotaReply(quotaMsgOn, p, r.reply_len, r.nodeCharP) != E_OK) {
      rc = rc == E_OK ? E_INVAL : rc;
      continue;
    }
    int32_t count;
    std::memcpy(&count, p, 4);
    for (int k = 0; k < count; k++) {
      QuotaShare s;
      std::memcpy(&s, p + 4 + 32 * k, sizeof s);
      if (s.type != type)
        continue;
      QuotaShare back = s;
      back.blockUsage = 0;
      back.inodeUsage = 0;
      Relinquish(&back, b.dests[i], 0);
      s.blockShare = 0;
      s.inodeShare = 0;
      UpdateUsage(&s, nullptr, b.dests[i]);
    }
  }
  QuotaHashTab* t = entryTable[type];
  for (QuotaEntry* e = t->get_first_entry(); e != nullptr; e = t->get_next_entry(e->quotaId)) {
    if (e->quotaId == ROOT_ID)
      continue;
    e->acquireMutex();
    e->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
    e->releaseMutex();
  }
  return rc;
}

Errno QuotaMgr::QuotaOff(int type)
{
  QuotaEntry* root = lockedRoot(this, type);
  if (root == nullptr)
    return E_QUOTA_NOT_ENABLED;
  if (!quotaOn[type]) {
    root->releaseMutex();
    return E_OK;
  }
  quotaOn[type] = 0;
  root->flags |= ::QuotaOn;
  QuotaClientBcast b;
  Errno rc = writeRootAndSend(this, root, type, quotaMsgOff, &b);
  return rc != E_OK ? rc : b.firstError();
}

Errno QuotaMgr::DefQuotaOnOff(int type, unsigned on, unsigned applyToInitial)
{
  QuotaEntry* root = lockedRoot(this, type);
  if (root == nullptr)
    return E_QUOTA_NOT_ENABLED;
  bool turnOn = on == 1;
  if ((defaultQuotaOn[type] != 0) == turnOn) {
    root->releaseMutex();
    return E_OK;
  }
  defaultQuotaOn[type] = turnOn;
  root->entryType = turnOn ? qetRootDefaultOn : qetRootDefaultOff;
  if (turnOn)
    root->flags |= DefaultQuotaOn;
  else
    root->flags &= (uint16_t)~DefaultQuotaOn;
  root->flags |= QuotaModified;
  Errno rc = WriteEntry(type, root, 1);
  root->releaseMutex();
  if (rc == E_PANIC)
    return rc;
  if (turnOn && applyToInitial == 1) {
    QuotaHashTab* t = entryTable[type];
    for (QuotaEntry* e = t->get_first_entry(); e != nullptr; e = t->get_next_entry(e->quotaId)) {
      e->acquireMutex();
      if (e->entryType == qetInitial && e->quotaId != ROOT_ID) {
        e->entryType = qetDefault;
        SetDefaultLimits(e, type);
        e->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
        e->flags |= QuotaModified;
        rc = WriteEntry(type, e, 1);
      }
      e->releaseMutex();
      if (rc == E_PANIC)
        return rc;
    }
  }
  FlagsDefClt f{type, turnOn ? 1u : 0u};
  QuotaClientBcast b;
  Errno sent = b.send(sgP, quotaMsgDefaultOnOff, &f, (int)sizeof f);
  if (sent == E_OK)
    sent = b.firstError();
  return sent != E_OK ? sent : rc;
}

void QuotaMgr::ForceUsageUpdate(unsigned userWanted, unsigned groupWanted, QuotaEntry* userEntry,
                                QuotaEntry* groupEntry)
{
  QuotaEntry* entries[QUOTA_TYPES] = {userEntry, groupEntry};
  const unsigned wanted[QUOTA_TYPES] = {userWanted, groupWanted};
  for (int type = 0; type < QUOTA_TYPES; type++) {
    QuotaEntry* qe = entries[type];
    if (!wanted[type] || qe == nullptr)
      continue;
    uint32_t body[2] = {qe->quotaId, (uint32_t)type};
    QuotaClientBcast b;
    qe->releaseMutex();
    Errno e = b.send(sgP, quotaMsgWantUpdate, body, (int)sizeof body);
    qe->acquireMutex();
    if (e != E_OK)
      continue;
    for (int i = 0; i < b.n; i++) {
      VrcReply& r = b.replies[i];
      auto* p = static_cast<uint8_t*>(r.reply_data);
      if (r.status != VrcReply::success || p == nullptr ||
          cnvQuotaReply(quotaMsgWantUpdate, p, r.reply_len, r.nodeCharP) != E_OK)
        continue;
      QuotaShare s;
      std::memcpy(&s, p, sizeof s);
      if (s.quoId == qe->quotaId && s.type == type)
        mergeUpdate(qe, &s, b.dests[i]);
    }
    qe->CheckGraceTime(blockGracePeriod[type], inodeGracePeriod[type]);
    qe->flags |= QuotaModified;
    WriteEntry(type, qe, 1);
  }
}

void freeQuotaInfoList(QuotaInfoList* l)
{
  while (l != nullptr) {
    QuotaInfoList* next = l->next;
    delete l;
    l = next;
  }
}
