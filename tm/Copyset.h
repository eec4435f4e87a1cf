// Copyset: the holders that must give up a token before a request can be
// granted, each with the mode and sequence number the server knows of it,
// and the nodes again in a holder bitmap.  The range checks fill it with
// nodes only; the whole-object handler with the holders' records.
#pragma once

#include "tm/HolderSet.h"
#include "tm/TmMsgFormat.h"

struct ClientNode;

struct Copyset {
  static constexpr int kindCopyset = COPYSET_OBJECT;

  int csRc;              // 3: a copyset follows
  int csKind;
  int csMode;            // the copyset's mode byte
  int csNode;            // -1: none
  HolderBitmap csNodes;  // the nodes; its lower levels come from the subpool
  int csCount;
  TmCopysetEntry csEntry[tmMaxCopysetEntries];

  // From the daemon heap; none when refused.
  static void* operator new(size_t s) noexcept;
  static void operator delete(void* p);

  Copyset() : csRc(3), csKind(kindCopyset), csMode(0), csNode(-1), csCount(0) { csNodes.hbInit(0, 0); }
  bool csContains(int node) const { return node >= 0 && node < 0xFFFF && csNodes.hbIsMember((int16_t)node); }
  // Appends the node with mode 0 and sequence number all ones unless present.
  int csAdd(int node);
  // Appends a holder with its mode and sequence number of the sub-token type.
  void csAddClient(const ClientNode* cliP, int stType);
  void csDel(int node);
  // The export form: head (result 3, kind 1), count, mode byte, entries.
  int csExport(uint8_t* p) const;
  int csExportLen() const { return tmCopysetHeadLen + csCount * tmCopysetEntryLen; }
};

// Puts the copyset's export form in the reply, in a larger heap buffer that
// replaces *replyPP when the 1024-byte one does not hold it; -12 when none
// can be had.
int tmExportCopyset(const Copyset* csP, uint8_t** replyPP);
