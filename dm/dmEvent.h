// Event elements: one data-management event as it travels in a service-14
// post (its wire form), waits in a session's queue (owning its names) and is
// handed to the application as a record of the get-events buffer.  One
// class per kind; the root holds what every event has.
#pragma once

#include "dm/DmFormat.h"

class dmEventElement {
 public:
  dmEventElementHdr h{};

  virtual ~dmEventElement() = default;
  virtual dmEventKind kind() const = 0;
  // Wire size, and the two directions of the wire form (bytes used).
  virtual int getExpSize() const = 0;
  virtual int exportData(char* buf) const = 0;
  virtual int importData(const char* buf, unsigned swap) = 0;
  // The variable bytes that follow the element on the wire and in the queue.
  virtual uint32_t varLen() const { return 0; }
  // Record length in the get-events buffer (before padding).
  virtual uint32_t recordLen() const = 0;
  // Writes the record at buf (link word included); returns the bytes written.
  virtual uint32_t fillRecord(char* buf, uint64_t link) const = 0;
  // Takes a copy of the variable bytes; false when memory is short.
  virtual bool copyVarData(const char* data) = 0;

  // *alignP: padding the previous record needs; returns it plus this
  // record's length and leaves this record's padding in *alignP.
  uint32_t GetLenForGetEvents(int* alignP) const;
  void FillGetEventsBuf(char** curP, unsigned isLast, int* alignP) const;

  static constexpr int ROOT_WIRE = 40;
  static dmEventElement* make(int type);   // null for a type of no kind
  // Builds the element of a box (the box's element words and names).
  static dmEventElement* fromBox(const MBdmEventbox* box);

 protected:
  int exportRoot(char* buf) const;
  int importRoot(const char* buf, unsigned swap);
  void fillHeader(char* buf, uint64_t link, uint32_t fixedLen) const;
};

// The kinds that carry two names, owned by the queue's copy.
class dmNamedEventElement : public dmEventElement {
 public:
  char* names = nullptr;
  ~dmNamedEventElement() override;
  bool copyVarData(const char* data) override;
};

class dmNamespEventElement : public dmNamedEventElement {
 public:
  dmNamespFields f{};
  dmEventKind kind() const override { return ekNamesp; }
  int getExpSize() const override { return 104; }
  int exportData(char* buf) const override;
  int importData(const char* buf, unsigned swap) override;
  uint32_t varLen() const override { return f.name1Len + f.name2Len; }
  uint32_t recordLen() const override;
  uint32_t fillRecord(char* buf, uint64_t link) const override;
};

class dmMountEventElement : public dmNamedEventElement {
 public:
  dmMountFields f{};
  dmEventKind kind() const override { return ekMount; }
  int getExpSize() const override { return 124; }
  int exportData(char* buf) const override;
  int importData(const char* buf, unsigned swap) override;
  uint32_t varLen() const override { return f.name1Len + f.name2Len; }
  uint32_t recordLen() const override;
  uint32_t fillRecord(char* buf, uint64_t link) const override;
};

class dmDataEventElement : public dmEventElement {
 public:
  dmDataFields f{};
  dmEventKind kind() const override { return ekData; }
  int getExpSize() const override { return 80; }
  int exportData(char* buf) const override;
  int importData(const char* buf, unsigned swap) override;
  uint32_t recordLen() const override;
  uint32_t fillRecord(char* buf, uint64_t link) const override;
  bool copyVarData(const char*) override { return true; }
};

// A destroyed file: its handle and the attribute whose value the event may
// carry (the element's buffer holds the value).
struct dmDestroyFields {
  dmFileHandle handle;
  char attrName[8];
  uint32_t copyLen;
};
class dmDestroyEventElement : public dmNamedEventElement {
 public:
  dmDestroyFields f{};
  dmEventKind kind() const override { return ekDestroy; }
  int getExpSize() const override { return 76; }
  int exportData(char* buf) const override;
  int importData(const char* buf, unsigned swap) override;
  uint32_t varLen() const override { return f.copyLen; }
  uint32_t recordLen() const override;
  uint32_t fillRecord(char* buf, uint64_t link) const override;
};

// A user event: an application's message, which is the record's whole
// event data (the element's buffer holds it).
class dmUserEventElement : public dmNamedEventElement {
 public:
  dmUserFields f{};
  dmEventKind kind() const override { return ekUser; }
  int getExpSize() const override { return 44; }
  int exportData(char* buf) const override;
  int importData(const char* buf, unsigned swap) override;
  uint32_t varLen() const override { return f.dataLen; }
  uint32_t recordLen() const override;
  uint32_t fillRecord(char* buf, uint64_t link) const override;
};

// The 16-byte export form of a handle into out; its length (0 for the two
// special handles).
uint32_t dmExportHandle(const dmFileHandle& h, char* out);
