// Service registration, message names, receive classes, handler flags and
// dispatch of received requests (in a worker and in the receiver thread).
#include "classes/vrcomm/ServiceRegister.h"

#include <cerrno>
#include <cstdio>

#include "classes/vrcomm/VrcThreads.h"
#include "logger/Assert.h"
#include "logger/ErrorLog.h"

// Keeps the registered services and uses them to run received messages. A service has a chain of
// registrations, one per version, while receive classes and handler flags are held by service and
// type alone. vrcHandleMsg answers a failure with an error reply, whereas vrcHandleMsgDirectly
// returns it to its caller; both reach the handler through handleMsg. The object behind services
// must exist before registration or dispatch, which use it without a null test.
ServiceRegister* services = nullptr;

ServiceRegister::~ServiceRegister()
{
  for (auto& head : regs)
    while (head) {
      ServiceRegistration* r = head;
      head = r->next;
      delete r;
    }
}

const ServiceRegistration* ServiceRegister::find(int service, int version) const
{
  if (service < 0 || service >= MAX_SERVICES)
    return nullptr;
  for (const ServiceRegistration* r = regs[service]; r; r = r->next)
    if (r->version == version)
      return r;
  return nullptr;
}

// Puts the registration at the head of the chain and gives its types consecutive classes: with
// nextClass at 10, three types get 10, 11 and 12.
Errno ServiceRegister::insert(int service, int version, int typeCount, const VrcMsgDesc* table)
{
  ASSERT(typeCount <= VRC_MAX_REQUEST_TYPE);
  auto* r = new (std::nothrow) ServiceRegistration{(uint16_t)version, typeCount, table, regs[service]};
  if (!r)
    return E_NOMEM;
  regs[service] = r;
  for (int t = 0; t < typeCount; t++) {
    ASSERT(nextClass <= MAX_RCV_CLASS);
    classTab[service * MAX_MSG_TYPES + t] = nextClass++;
  }
  return E_OK;
}

bool vrcServicesReady() { return services != nullptr; }

Errno vrcRegisterService(int service, int version, int typeCount, const VrcMsgDesc* table)
{
  ASSERT(service >= 0 && service < MAX_SERVICES);
  ServiceRegistration* r = const_cast<ServiceRegistration*>(services->find(service, version));
  // Registering the same version again swaps the table in place and leaves the receive classes
  // alone.
  if (r) {
    r->typeCount = typeCount;
    r->table = table;
  } else {
    Errno e = services->insert(service, version, typeCount, table);
    if (e)
      return e;
  }
  for (int t = 0; t < typeCount; t++) {
    uint32_t& f = services->flagTab[service * MAX_MSG_TYPES + t];
    // Flags have no version, so all versions of a service must agree on a type's flags. Zero
    // counts as not yet set.
    ASSERT(f == 0 || f == table[t].flags);
    f = table[t].flags;
  }
  return E_OK;
}

const char* vrcMsgName(int service, int type)
{
  if (type > 248) {
    switch (type) {
      case VRC_GET_DATA: return "get data";
      case VRC_HANDLER_ERROR: return "handler error";
      case VRC_INTERNAL_ERROR: return "internal error";
      case VRC_REPLY: return "reply";
      default: return "unknown message";
    }
  }
  if (service < 0 || service >= MAX_SERVICES || !services || !services->regs[service])
    return "unknown service";
  // The name comes from the newest registration, whatever version the message has.
  const ServiceRegistration* r = services->regs[service];
  if (type < 0 || type >= r->typeCount)
    return "unknown message";
  return r->table[type].name;
}

// Types above 248 share class 1; a request outside the table, or before services exists, gets
// class 0.
int vrcClassify(const VrcMsgHeader& hdr)
{
  if (hdr.msg_type > 248)
    return 1;
  unsigned idx = hdr.service * MAX_MSG_TYPES + hdr.msg_type;
  if (idx >= (unsigned)(MAX_SERVICES * MAX_MSG_TYPES) || !services)
    return 0;
  return services->classTab[idx];
}

uint32_t vrcGetMsgHandlerFlags(int service, int type)
{
  if (type > VRC_MAX_REQUEST_TYPE)
    return type >= VRC_HANDLER_ERROR ? VRC_HANDLE_DIRECTLY : 0;
  if (service < 0 || service >= MAX_SERVICES || !services)
    return 0;
  return services->flagTab[service * MAX_MSG_TYPES + type];
}

uint32_t vrcGetMsgHandlerFlags(const VrcMsgHeader& hdr)
{
  return vrcGetMsgHandlerFlags(hdr.service, hdr.msg_type);
}

// The return value tells whether a handler was found, and *err is that handler's own result, set
// only when E_OK is returned.
Errno ServiceRegister::handleMsg(RpcContext* ctx, void* data, Errno* err)
{
  const VrcMsgHeader* h = ctx->msgP;
  if (h->msg_type > 248) {
    if (h->msg_type != VRC_GET_DATA)
      return EOPNOTSUPP;
    *err = vrcGetDataHandler(ctx, data);
    return E_OK;
  }
  const ServiceRegistration* r = find(h->service, h->version);
  if (!r)
    return EPROTONOSUPPORT;
  if (h->msg_type >= r->typeCount || !r->table[h->msg_type].handler)
    return EOPNOTSUPP;
  *err = r->table[h->msg_type].handler(ctx, data);
  return E_OK;
}

// Success must go with a reply sent, and any error with none. E_NO_REPLY with replied 0 passes;
// E_OK with replied 0 is logged.
static void checkContract(Errno e, Errno err, const RpcContext& rctx)
{
  if ((e == E_OK && err == E_OK) == (rctx.replied != 0))
    return;
  char text[128];
  snprintf(text, sizeof text, "e %d err %d replied %d msg_id %d", e, err, rctx.replied,
           rctx.msgP->msg_id);
  logAssertFailed(0, __FILE__, __LINE__, 0, 0, 0, text, "(e == E_OK && err == E_OK) == rctx.replied");
}

void vrcHandleMsg(const VrcMsgHeader& hdr, MsgDataBuf& data, const NodeIncarnation& inc,
                  const NodeChar* nc)
{
  ASSERT(hdr.msg_type <= VRC_GET_DATA);
  RpcContext rctx = {&hdr, &inc, nc, 0};
  Errno e = E_OK, err = E_OK;
  if (inc.hasFailed() && !(vrcGetMsgHandlerFlags(hdr) & VRC_TO_FAILED_NODES)) {
    e = E_SENDER_FAILED;
  } else {
    // Packs type and service into one number: type 2 of service 3 gives 256 + 512 + 3 = 771.
    VrcThreadNameScope scope(256 + hdr.msg_type * 256 + hdr.service);
    e = services->handleMsg(&rctx, hdr.msg_len ? data.dataP : nullptr, &err);
    checkContract(e, err, rctx);
    // These two codes call for no error reply. They are cleared after checkContract, which would
    // otherwise take E_NO_REPLY for a success that lacks its reply.
    if (err == E_NO_REPLY || err == E_REPLIED)
      err = E_OK;
  }
  if (e)
    err = e;
  if (err)
    vrcErrorReply(&rctx, err, 0);
}

Errno vrcHandleMsgDirectly(const VrcMsgHeader& hdr, MsgDataBuf& data,
                           const NodeIncarnation& inc, const NodeChar* nc)
{
  // Replies and error replies belong to a pending request and need no registered handler.
  if (hdr.msg_type >= VRC_HANDLER_ERROR) {
    PendMsgTab_HandleReply(hdr, data, inc, nc);
    return E_OK;
  }
  ASSERT(vrcGetMsgHandlerFlags(hdr) & VRC_HANDLE_DIRECTLY);
  // A failed sender's request is refused before its handler runs, unless its flags allow failed
  // nodes.
  if (inc.hasFailed() && !(vrcGetMsgHandlerFlags(hdr) & VRC_TO_FAILED_NODES))
    return E_SENDER_FAILED;
  RpcContext rctx = {&hdr, &inc, nc, 0};
  Errno err = E_OK;
  Errno e = services->handleMsg(&rctx, hdr.msg_len ? data.dataP : nullptr, &err);
  if (e)
    return e;
  if (err == E_NO_REPLY || err == E_REPLIED)
    return E_OK;
  return err;
}
