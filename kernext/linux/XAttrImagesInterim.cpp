// The module's attribute images and named attributes, until extended
// attributes are served: none is read or stored.
#include "kernext/linux/XAttrImages.h"

__attribute__((weak)) Errno kKVLGetAttrs(KernelOperation*, zeltVfsData_t*, zeltNode_t*, OpenFile*,
                                         void*, ext_cred_t*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno kKVLPutAttrs(KernelOperation*, zeltVfsData_t*, zeltNode_t*, OpenFile*,
                                         void*, ext_cred_t*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno kKVLXAttrGet(KernelOperation*, OpenFile*, void*, ext_cred_t*)
{
  return E_NOSYS;
}
__attribute__((weak)) Errno kKVLXAttrSet(KernelOperation*, OpenFile*, void*, ext_cred_t*)
{
  return E_NOSYS;
}
