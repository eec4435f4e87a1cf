// ClientNode: what the token server keeps of one node that holds or wants a
// token (mode, state and last sequence number per sub-token position), and
// ClientNodeList, the token's hashed list of them, which stays on one
// inline bucket up to 8 nodes and then doubles and halves its bucket array
// from the pointer-array allocator.
#pragma once

#include <cstddef>
#include <cstdint>

class Token;
class TokenClass;

// SubTokTypeToIndex[object type]: the sub-token position, or noSubToken.
constexpr int nSubTokPositions = 6;
constexpr uint8_t noSubToken = 13 + 1;
extern const uint8_t SubTokTypeToIndex[13];
int subTokIndex(int type);   // asserts a valid position

struct ClientNode {
  int64_t clSeqNum[nSubTokPositions];   // last accepted request per position
  uint8_t clMode[nSubTokPositions];     // granted mode; byte range: 1 holds ranges
  uint8_t clState[nSubTokPositions];    // STABLE or COPYSET
  int16_t cliNode;
  ClientNode* clNextP;                  // bucket chain

  // From the "ClientNode" subpool; none when refused.
  static void* operator new(size_t s) noexcept;
  static void operator delete(void* p);

  explicit ClientNode(int node);
  bool clIsUnused() const;
  int64_t getClSeqNum(int type) const { return clSeqNum[subTokIndex(type)]; }
  void clPrint() const;
};

class ClientNodeList {
public:
  static constexpr int maxOrder = 11;
  struct Parms {
    uint32_t growSize;     // grow before an insert at this size
    uint8_t growTo;
    uint32_t shrinkBelow;  // shrink when the size falls below
    uint8_t shrinkTo;
  };
  static const Parms cnlParms[maxOrder + 1];

  ClientNode** headPP;
  ClientNode* cnlInternalHeaderP;   // the one bucket of order 0
  uint16_t size;
  uint8_t cnlOrder;

  ClientNodeList() : headPP(&cnlInternalHeaderP), cnlInternalHeaderP(nullptr), size(0), cnlOrder(0) {}
  ~ClientNodeList();

  ClientNode* clLocate(int node) const;
  void clInsert(ClientNode* cnP);
  void clRemoveNoReorg(ClientNode* cnP);
  void clResize();
  int clEmptyList();
  void clBRCleanupAll(TokenClass* tcP, Token* tokP, ClientNode* keepP);
  void clBRCleanupOne(TokenClass* tcP, Token* tokP, ClientNode* cnP);
  void clPrint(const char* tag) const;
  void clTrace(const char* tag) const;

  int clBucket(int node) const { return (uint16_t)node & ((1 << cnlOrder) - 1); }
  void clReorg(int newOrder);

private:
  ClientNodeList(const ClientNodeList&) = delete;
  ClientNodeList& operator=(const ClientNodeList&) = delete;
  void clBRCleanupRecord(TokenClass* tcP, Token* tokP, ClientNode* cnP, ClientNode* keepP);
};

class ClientNodeListTraversal {
public:
  explicit ClientNodeListTraversal(ClientNodeList* listP)
    : cnlP(listP), startOrder(listP ? listP->cnlOrder : 0), nextIndex(0), nextP(nullptr) {}
  // The next record; the caller may remove and free the record returned.
  ClientNode* traverseNext();

private:
  ClientNodeList* cnlP;
  int startOrder;
  int nextIndex;
  ClientNode* nextP;
};
