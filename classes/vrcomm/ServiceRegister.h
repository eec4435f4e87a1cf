// The register of RPC services: each service's registrations (newest
// first), the receive class and handler flags of every (service, type), and
// the dispatch of a request to its handler.
#pragma once

#include "classes/vrcomm/Vrc.h"

struct ServiceRegistration {
  uint16_t version;
  int typeCount;
  const VrcMsgDesc* table;
  ServiceRegistration* next;
};

class ServiceRegister {
 public:
  ServiceRegistration* regs[MAX_SERVICES] = {};
  int32_t classTab[MAX_SERVICES * MAX_MSG_TYPES] = {};
  uint32_t flagTab[MAX_SERVICES * MAX_MSG_TYPES] = {};
  int nextClass = 2;

  ~ServiceRegister();
  Errno insert(int service, int version, int typeCount, const VrcMsgDesc* table);
  const ServiceRegistration* find(int service, int version) const;
  // The layer's result; the handler's result goes to err.
  Errno handleMsg(RpcContext* ctx, void* data, Errno* err);
};
extern ServiceRegister* services;
