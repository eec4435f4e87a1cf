// Register dump and frame walk, adapted from the i386 form to x86-64: the
// instruction and frame pointers are rip and rbp, a frame holds the saved
// rbp at fp and the return address at fp+8, and the words shown as
// arguments are the 8-byte words from fp+16 up (x86-64 passes arguments in
// registers, so these are the caller's spilled values).  Registers and
// words are printed at their full 64-bit width.
#include "logger/Traceback.h"

#include <execinfo.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "classes/basic/Console.h"
#include "logger/SymbolTable.h"
#include "tasking/DebugOutput.h"
#include "tasking/Thread.h"
#include "tasking/linux/KernelCalls.h"
#include "tasking/Trace.h"

namespace {

constexpr int MAX_FRAMES = 25;
constexpr int MIN_ARG_WORDS = 8;
constexpr const char* INDENT8 = "        ";
constexpr const char* INDENT33 = "                                 ";
constexpr unsigned HOOK_SAVE_THREAD_INFO = 0x30701201;

const greg_t* gregsOf(const void* context)
{
  return static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
}

// The four lines of four general registers each that follow REG_RIP.
struct RegisterRow {
  const char* names[4];
  int regs[4];
};
const RegisterRow RegisterRows[4] = {
  {{"rax", "rbx", "rcx", "rdx"}, {REG_RAX, REG_RBX, REG_RCX, REG_RDX}},
  {{"rsi", "rdi", "rbp", "rsp"}, {REG_RSI, REG_RDI, REG_RBP, REG_RSP}},
  {{"r8", "r9", "r10", "r11"}, {REG_R8, REG_R9, REG_R10, REG_R11}},
  {{"r12", "r13", "r14", "r15"}, {REG_R12, REG_R13, REG_R14, REG_R15}},
};

// The five general-register lines of the dump.
void registerLines(const greg_t* g, std::string* lines)
{
  char b[160];
  std::snprintf(b, sizeof b, "REG_RIP:    %04x:[<%08lX>] EFLAGS: %08lX\n",
                (unsigned)(g[REG_CSGSFS] & 0xFFFF), (unsigned long)g[REG_RIP],
                (unsigned long)g[REG_EFL]);
  lines[0] = b;
  for (int row = 0; row < 4; row++) {
    const RegisterRow& r = RegisterRows[row];
    std::snprintf(b, sizeof b, "%s: %08lX   %s: %08lX   %s: %08lX   %s: %08lX\n", r.names[0],
                  (unsigned long)g[r.regs[0]], r.names[1], (unsigned long)g[r.regs[1]],
                  r.names[2], (unsigned long)g[r.regs[2]], r.names[3],
                  (unsigned long)g[r.regs[3]]);
    lines[row + 1] = b;
  }
}

// Where a traceback goes, line by line.
struct TraceOut {
  enum { debugOutput, buffer, standardError } dest;
  char* buf = nullptr;
  size_t cap = 0, used = 0;

  void line(const char* indentOnDebug, const std::string& text)
  {
    switch (dest) {
      case debugOutput:
        dprintf("%s%s", indentOnDebug, text.c_str());
        return;
      case buffer: {
        size_t n = text.size();
        if (used + n > cap)
          n = cap - used;
        std::memcpy(buf + used, text.data(), n);
        used += n;
        buf[used] = '\0';
        return;
      }
      case standardError:
        consprintf_notrace(stderr, "%s", text.c_str());
        return;
    }
  }
  // Frame lines are indented by 8 on the debug output; argument lines by 33
  // there and by 8 elsewhere.
  void frameLine(const std::string& t) { line(INDENT8, t); }
  void argLine(const std::string& t) { line(INDENT33, dest == debugOutput ? t : INDENT8 + t); }
};

// The walk reads stack words that belong to no object of ours (saved frame
// pointers, return addresses, arguments), which the address sanitizer
// would take for overruns; validAddr has checked the mapping instead.
__attribute__((no_sanitize_address)) void copyStackBytes(void* to, uintptr_t from, size_t n)
{
  auto* d = static_cast<unsigned char*>(to);
  for (size_t i = 0; i < n; i++)
    d[i] = reinterpret_cast<const volatile unsigned char*>(from)[i];
}

bool readWord(uintptr_t a, uintptr_t* w)
{
  if (!validAddr(a) || !validAddr(a + sizeof(uintptr_t) - 1))
    return false;
  copyStackBytes(w, a, sizeof *w);
  return true;
}

bool readWord32(uintptr_t a, uint32_t* w)
{
  if (!validAddr(a) || !validAddr(a + 3))
    return false;
  copyStackBytes(w, a, 4);
  return true;
}

void printFrame(TraceOut& out, int frame, uintptr_t pc, uintptr_t fp)
{
  const char* name = "";
  uintptr_t base = 0;
  if (pc != 0) {
    Symbol* s = LookupSymbolByAddr(pc);
    if (s) {
      name = s->name;
      base = s->address;
    }
  }
  char b[64];
  std::string t;
  int nargs = traceArgWords(name, validAddr(pc));
  std::snprintf(b, sizeof b, "%d:%08lX ", frame, (unsigned long)pc);
  t = b;
  t += name;
  std::snprintf(b, sizeof b, " + %lX\n", (unsigned long)(pc - base));
  out.frameLine(t + b);

  uintptr_t args[64];
  int shown = 0;
  for (; shown < nargs && shown < 64; shown++)
    if (!readWord(fp + 16 + 8 * shown, &args[shown]))
      break;
  t = " arg:";
  for (int i = 0; i < shown; i++) {
    std::snprintf(b, sizeof b, " %08lX", (unsigned long)args[i]);
    t += b;
  }
  out.argLine(t + "\n");
  t = "*arg:";
  for (int i = 0; i < shown; i++) {
    uintptr_t w;
    if (readWord(args[i], &w)) {
      std::snprintf(b, sizeof b, " %08lX", (unsigned long)w);
      t += b;
    } else {
      t += "         ";
    }
  }
  out.argLine(t + "\n");
  t = "*rip:";
  for (int i = 0; i < 8; i++) {
    uint32_t w;
    if (readWord32(pc + 4 * i, &w)) {
      std::snprintf(b, sizeof b, " %08X", w);
      t += b;
    } else {
      t += "         ";
    }
  }
  out.argLine(t + "\n");
}

void walkFrames(TraceOut& out, const TracebackRegs& r)
{
  if (!validAddr(r.rsp))
    return;
  uintptr_t pc = r.rip, fp = r.rbp;
  int frame = 0;
  while (validStackAddr(r.rsp, fp)) {
    printFrame(out, frame, pc, fp);
    uintptr_t nextPc = 0, nextFp = 0;
    if (!readWord(fp + 8, &nextPc) || !readWord(fp, &nextFp))
      break;
    // Callers' frames lie above their callees': a chain that does not climb
    // (code built without frame pointers) would repeat one frame.
    if (nextFp <= fp) {
      fp = nextFp;
      break;
    }
    pc = nextPc;
    fp = nextFp;
    if (++frame >= MAX_FRAMES)
      break;
  }
  if (fp != 0) {
    char b[128];
    std::snprintf(b, sizeof b, "%d: ??? bad frame pointer 0x%08lX retAddr 0x%08lX\n", frame,
                  (unsigned long)fp, (unsigned long)pc);
    out.frameLine(b);
  }
}

}  // namespace

int traceArgWords(const char* name, bool pcValid)
{
  const char* open = pcValid ? std::strchr(name, '(') : nullptr;
  const char* close = open ? std::strrchr(name, ')') : nullptr;
  if (!open || !close || close < open)
    return MIN_ARG_WORDS;
  int n = 1;
  for (const char* p = open; p < close; p++)
    n += *p == ',';
  return n < MIN_ARG_WORDS ? MIN_ARG_WORDS : n;
}

void GetIARegisters(const void* context, uintptr_t* instruction, uintptr_t* link)
{
  *instruction = context ? (uintptr_t)gregsOf(context)[REG_RIP] : 0;
  *link = (uintptr_t)-1;
}

void PrintRegisters(const void* context)
{
  const greg_t* g = gregsOf(context);
  std::string lines[5];
  registerLines(g, lines);
  for (const std::string& l : lines)
    consprintf_notrace(stderr, "%s", l.c_str());
  unsigned long csgsfs = (unsigned long)g[REG_CSGSFS];
  consprintf_notrace(stderr, "cs: %04lX   gs: %04lX   fs: %04lX\n", csgsfs & 0xFFFF,
                     (csgsfs >> 16) & 0xFFFF, (csgsfs >> 32) & 0xFFFF);
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
  consprintf_notrace(stderr, "trapno: 0x%08X   err: 0x%08X   oldmask: 0x%08X   cr2: 0x%08X\n",
                     (unsigned)g[REG_TRAPNO], (unsigned)g[REG_ERR],
                     (unsigned)uc->uc_sigmask.__val[0], (unsigned)g[REG_CR2]);
}

void PrintTraceback(const void* context, char* buffer, const void* thread, int toDebugOutput,
                    int full, int reserved)
{
  TracebackRegs r;
  if (context != nullptr) {
    const greg_t* g = gregsOf(context);
    r.rip = (uintptr_t)g[REG_RIP];
    r.rbp = (uintptr_t)g[REG_RBP];
    r.rsp = (uintptr_t)g[REG_RSP];
  } else {
    // Another thread's registers come from the kernel's saved state, by the
    // kernel id of its thread object (the caller's when none is given).
    const Thread* thP = thread != nullptr ? static_cast<const Thread*>(thread)
                                          : Thread::currentThP();
    int kid = thP != nullptr ? thP->kThread : -1;
    if (kid < 0)
      return;
    int rc = kxSaveThreadInfo(kid, &r);
    TRACE_S(TRACE_THREAD, 2, HOOK_SAVE_THREAD_INFO, 2, 250, kid, rc);
    if (rc != 0) {
      std::fprintf(stderr, "kxSaveThreadInfo error %d\n", rc);
      return;
    }
  }
  TraceOut out{toDebugOutput ? TraceOut::debugOutput
                             : buffer ? TraceOut::buffer : TraceOut::standardError};
  if (out.dest == TraceOut::buffer) {
    out.buf = buffer;
    out.cap = std::strlen(buffer);
    buffer[0] = '\0';
  }
  if (out.dest != TraceOut::standardError && context != nullptr) {
    out.frameLine("Register dump:\n");
    std::string lines[5];
    registerLines(gregsOf(context), lines);
    for (const std::string& l : lines)
      out.frameLine(l);
  }
  out.frameLine("Traceback:\n");
  SymbolTableHold symbols;
  walkFrames(out, r);
}

void cxiThreadTraceDump(const void* thread, const void* context)
{
  // The calling thread is shown from the given context (nothing without
  // one); any other from the registers the kernel saved for it.
  const Thread* thP = static_cast<const Thread*>(thread);
  bool calling = thP == nullptr || thP->kThread == (int)syscall(SYS_gettid);
  if (calling) {
    if (context != nullptr)
      PrintTraceback(context, nullptr, thread, 1, 1, 0);
    return;
  }
  PrintTraceback(nullptr, nullptr, thread, 1, 1, 0);
}

void dump_trace_back(const char* expression, const char* file, int line)
{
  SymbolTableHold symbols;
  void* addrs[MAX_FRAMES];
  int n = backtrace(addrs, MAX_FRAMES);
  std::fprintf(stderr, "*** Assert exp(%s) in line %d of file %s\n", expression, line, file);
  std::fprintf(stderr, "*** Traceback:\n");
  for (int i = 2; i < n; i++) {
    uintptr_t a = (uintptr_t)addrs[i];
    Symbol* s = LookupSymbolByAddr(a);
    std::fprintf(stderr, "%s%d:0x%lX %s + 0x%lX\n", INDENT8, i, (unsigned long)a,
                 s ? s->name : "", (unsigned long)(a - (s ? s->address : 0)));
  }
}
