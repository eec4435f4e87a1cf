// llnode: a small daemon-like program for tests of the metadata files'
// service between node namespaces.  Every node runs the RPC layer with the
// metadata-file service and one file system (id 1:2) whose disks are one
// file that all nodes share (lldisk, beside the FIFO); node address 0 is
// the file system's manager and the nodes of the node file mount it.  Commands, one a line, come from
// a FIFO; each command's output ends with the line "done <command>".
//
//   llnode -n NODEFILE -f FIFO [-s IGNORED]
//
// Commands:
//   create NBLOCKS        (manager) makes the inode file, one 512-byte record a block
//   open D:S [D:S]        opens the inode file whose block 0 has those copies
//   close | state | quit
//   lock FROM TO [migrate] | unlock FROM TO       (manager) a range lock
//   lockset R... | unlockset [oob] R...           (manager) a set lock
//   write R | read R | addr R                     a record, its cached address
//   move B D:S            (manager) moves block B under a migrating range lock
//   send DEST TYPE HEX    a raw service-5 payload (HEX: bytes, "-" for none)
//   fakeupd DEST B D:S    an indirect-block update of block B's pointer
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "classes/basic/Checksum.h"
#include "classes/vrcomm/NodeDriver.h"
#include "classes/vrcomm/TcpConn.h"
#include "fs/cache/FileSystem.h"
#include "fs/ll/LLTestEnv.h"
#include "karvd/ConfigSettings.h"
#include "karvd/StripeGroupHooks.h"
#include "stripe/SGDescReplica.h"
#include "stripe/StripeGroupTable.h"
#include "tm/TmFsMgrView.h"

namespace {

struct NodeEnv : LLTestEnv {
  void TestBody() override {}
};
NodeEnv* env = nullptr;
LLOpenFile* inodeFileP = nullptr;
LLCachedRecAddr cached[64];

StripeGroup* sg() { return env->sg(); }

bool parseDA(const char* s, DiskAddr48* a)
{
  int d;
  unsigned sec;
  if (sscanf(s, "%d:%u", &d, &sec) != 2)
    return false;
  *a = DiskAddr48(d, sec);
  return true;
}

void printDA(const char* what, const RepDiskAddr& a)
{
  printf("%s", what);
  for (int i = 0; i < a.nValidDiskAddrs; i++)
    printf(" %d:%u", a.extract(i).getDiskNum(), a.extract(i).getSector());
  printf("\n");
}

Buffer* recordBuffer(int fill)
{
  Buffer* b = newBuffer(512, btLLData, 0, nullptr, 0);
  std::memset(b->getDataAddr(), fill, 512);
  Inode(b->getDataAddr()).setChecksum(NoChecksum);
  return b;
}

void setFile(LLOpenFile* f)
{
  sg()->llMetadataMutex.acquire();
  inodeFileP = f;
  sg()->fsP->inodeFileP = f;
  sg()->llMetadataMutex.release();
}

void create(int nBlocks)
{
  Errno e;
  auto* f = new LLOpenFile(sg(), nullptr, &e);
  if (e == E_OK)
    e = f->create(0, 0, env->allocMap(), 1, 2, 2, 1, -1);
  Buffer* b = recordBuffer(0);
  for (int i = 0; e == E_OK && i < nBlocks; i++) {
    RepDiskAddr da;
    e = f->append(b, &da);
    if (e == E_OK && i == 0) {
      sg()->sgDesc.inode0Addr = da;
      f->llInode0DA = da;
      printDA("inode0", da);
    }
  }
  delete b;
  if (e == E_OK)
    e = f->sync();
  if (e == E_OK)
    e = f->open(0, 0, 512, *RepDiskAddr::nullRepDA);
  printf("create rc %d\n", e);
  if (e == E_OK)
    setFile(f);
  else
    delete f;
}

void open(const std::vector<std::string>& w)
{
  RepDiskAddr da;
  for (const std::string& s : w) {
    DiskAddr48 a;
    if (parseDA(s.c_str(), &a))
      da.append(a);
  }
  sg()->sgDesc.inode0Addr = da;
  Errno e;
  auto* f = new LLOpenFile(sg(), nullptr, &e);
  if (e == E_OK)
    e = f->open(0, 0, 512, *RepDiskAddr::nullRepDA);
  printf("open rc %d\n", e);
  if (e == E_OK)
    setFile(f);
  else
    delete f;
}

void closeFile()
{
  LLOpenFile* f = inodeFileP;
  setFile(nullptr);
  for (auto& c : cached)
    c.setToNULL();
  delete f;
  printf("closed\n");
}

void state()
{
  LLOpenFile* f = inodeFileP;
  if (f == nullptr) {
    printf("state: not open, mask %d\n", sg()->llLockMask);
    return;
  }
  f->rangeLockMutex.acquire();
  printf("state range %d %u %u set %d %d", (int)f->lockRangeNode, f->lockFrom, f->lockTo,
         (int)f->lockSetNode, f->lockSetSize);
  for (int i = 0; i < f->lockSetSize; i++)
    printf(" %u", f->lockSetP[i]);
  printf(" migrating %lld %lld mask %d\n", (long long)f->migratingBlockBgn,
         (long long)f->migratingBlockEnd, sg()->llLockMask);
  f->rangeLockMutex.release();
}

void record(const char* cmd, int r)
{
  if (inodeFileP == nullptr || r < 0 || r >= 64) {
    printf("%s %d: no file\n", cmd, r);
    return;
  }
  if (!strcmp(cmd, "write")) {
    Buffer* b = recordBuffer(r);
    Errno e = inodeFileP->writeRecord(r, b, 512, nullptr, nullptr, LLInodeBlock, 0);
    delete b;
    printf("write %d rc %d\n", r, e);
  } else if (!strcmp(cmd, "read")) {
    Buffer* b = recordBuffer(0);
    Errno e = inodeFileP->readRecord(r, b, 0, 512, nullptr, nullptr, &cached[r]);
    printf("read %d rc %d byte %d\n", r, e, (unsigned char)b->getDataAddr()[100]);
    delete b;
  } else {
    printDA(("addr " + std::to_string(r)).c_str(), cached[r].getDiskAddr());
  }
}

// The migration of one block as a repair makes it: a migrating range lock
// over the block's records, the copy, the new pointer sent to every node
// (this one included), the unlock.
void move(long long b, const DiskAddr48& to)
{
  LLOpenFile* f = inodeFileP;
  LLRecNum_t range[2] = {(LLRecNum_t)(b * f->recordsPerBlock), (LLRecNum_t)((b + 1) * f->recordsPerBlock)};
  Errno e = f->LockSet(-1, range, true);
  RepDiskAddr da;
  da.append(to);
  Buffer* buf = recordBuffer(0);
  if (e == E_OK)
    e = f->readBlock(b, buf, 0, nullptr, nullptr);
  if (e == E_OK)
    e = env->disks.writeCopy(to, 1, buf->getDataAddr());
  LLMsgIndBlockUpdate msg{};
  msg.indLevel = -1;
  if (e == E_OK)
    e = f->putBlockAddr(b, da, &msg);
  if (e == E_OK)
    e = f->sendIndBlockUpdate(b, da, &msg);
  Errno u = f->UnlockSet(-1, range, false);
  delete buf;
  printf("move rc %d unlock %d\n", e, u);
}

std::vector<uint8_t> hexBytes(const std::string& h)
{
  std::vector<uint8_t> out;
  for (size_t i = 0; h != "-" && i + 1 < h.size(); i += 2)
    out.push_back((uint8_t)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

void send(int32_t dest, int type, const std::vector<uint8_t>& p)
{
  VrcReply r;
  if (p.empty())
    vrcSendVa(LL_SERVICE_WORD, type, 1, &dest, &r, -1);
  else
    vrcSendVa(LL_SERVICE_WORD, type, 1, &dest, &r, (int)p.size(), p.data(), -1);
  printf("send type %d status %s err %d len %u\n", type, vrcStatus2Name(r.status), r.err, r.reply_len);
  vrcFreeReplyData(1, &r);
}

// An update of block b's data pointer as the manager would send it.
void fakeUpdate(int32_t dest, long long b, const DiskAddr48& to)
{
  std::vector<uint8_t> p(llmsg::ibFixedLen + llmsg::auLen, 0);
  llmsg::putHeader(p.data(), sg()->uid, 0, 0);
  llmsg::st64(p.data(), llmsg::ibNFullBlocks, inodeFileP->inode().nFullBlocks());
  llmsg::st32(p.data(), llmsg::ibIndirectionLevel, inodeFileP->inode().indirectionLevel());
  llmsg::st32(p.data(), llmsg::ibIndLevel, 1);
  llmsg::st64(p.data(), llmsg::ibIndIndex, b / inodeFileP->dataBlocksPerIndirectBlock);
  llmsg::st32(p.data(), llmsg::ibNUpdates, 1);
  LLAddrUpdate u{(int32_t)(b % inodeFileP->dataBlocksPerIndirectBlock), {}};
  u.da.append(to);
  llmsg::putAddrUpdate(p.data() + llmsg::ibFixedLen, u);
  send(dest, llMsgIndBlockUpdate, p);
}

bool runCommand(const char* cmd, char* rest)
{
  std::vector<std::string> w;
  for (char* t = strtok(rest, " "); t; t = strtok(nullptr, " "))
    w.push_back(t);
  auto num = [&](size_t i) { return i < w.size() ? strtoll(w[i].c_str(), nullptr, 0) : 0ll; };
  std::vector<LLRecNum_t> recs;
  for (size_t i = 0; i < w.size(); i++)
    if (w[i] != "oob" && w[i] != "migrate")
      recs.push_back((LLRecNum_t)num(i));
  bool flag = !w.empty() && (w.back() == "migrate" || w[0] == "oob");
  DiskAddr48 a;
  if (!strcmp(cmd, "create")) {
    create((int)num(0));
  } else if (!strcmp(cmd, "open")) {
    open(w);
  } else if (!strcmp(cmd, "close")) {
    closeFile();
  } else if (!strcmp(cmd, "state")) {
    state();
  } else if (inodeFileP != nullptr && (!strcmp(cmd, "lock") || !strcmp(cmd, "unlock")) && recs.size() == 2) {
    Errno e = cmd[0] == 'l' ? inodeFileP->LockSet(-1, recs.data(), flag)
                            : inodeFileP->UnlockSet(-1, recs.data(), false);
    printf("%s rc %d\n", cmd, e);
  } else if (inodeFileP != nullptr && (!strcmp(cmd, "lockset") || !strcmp(cmd, "unlockset"))) {
    Errno e = cmd[0] == 'l' ? inodeFileP->LockSet((int)recs.size(), recs.data(), false)
                            : inodeFileP->UnlockSet((int)recs.size(), recs.data(), flag);
    printf("%s rc %d\n", cmd, e);
  } else if (!strcmp(cmd, "write") || !strcmp(cmd, "read") || !strcmp(cmd, "addr")) {
    record(cmd, (int)num(0));
  } else if (!strcmp(cmd, "move") && inodeFileP != nullptr && w.size() == 2 && parseDA(w[1].c_str(), &a)) {
    move(num(0), a);
  } else if (!strcmp(cmd, "send") && w.size() == 3) {
    send((int32_t)num(0), (int)num(1), hexBytes(w[2]));
  } else if (!strcmp(cmd, "fakeupd") && inodeFileP != nullptr && w.size() == 3 &&
             parseDA(w[2].c_str(), &a)) {
    fakeUpdate((int32_t)num(0), num(1), a);
  } else {
    return false;
  }
  return true;
}

// -s: the common start line's server argument, not used here.
bool option(int, const char*) { return true; }

std::string diskFileBeside(const char* fifo)
{
  std::string f = fifo;
  size_t slash = f.rfind('/');
  return (slash == std::string::npos ? std::string(".") : f.substr(0, slash)) + "/lldisk";
}

}  // namespace

// This rig's file system: node 0 manages it.
int sgMgrNodeAddr(StripeGroup*) { return 0; }

int main(int argc, char** argv)
{
  NodeDriver d{.usage = "usage: llnode -n NODEFILE -f FIFO [-s IGNORED]", .options = "n:f:s:",
               .option = option, .command = runCommand};
  if (int rc = ndParseOptions(d, argc, argv))
    return rc;
  vrcSettings.connectTimeout = 3;
  Errno err = ndStartRpc(true);
  if (err == 0)
    err = LLOpenFile::Init();
  env = new NodeEnv;
  if (err == 0 && !env->setUpLL())
    err = E_NOMEM;
  if (err == 0 && (env->disks.fd = ::open(diskFileBeside(d.fifo).c_str(), O_RDWR | O_CREAT, 0600)) < 0)
    err = E_IO;
  if (err != 0) {
    fprintf(stderr, "start-up failed: %d\n", err);
    return 126;
  }
  multiNode = 1;
  sg()->uid.word[0] = 1;
  sg()->uid.word[1] = 2;
  // The per-mount object holds the one inode file; kept in plain memory,
  // as this rig maps no shared segment.
  alignas(FileSystem) static unsigned char fsMem[sizeof(FileSystem)];
  ::new (fsMem) FileSystem(sg());
  StripeGroupCfg::init();
  registerStripeGroupHooks();
  StripeGroupCfg::stripeGroupP[StripeGroupCfg::nStripeGroups++] = sg();
  sg()->useCount = 1;   // mounted for the program's life
  if (myNodeAddr == 0) {
    std::vector<int32_t> all;
    FILE* nf = fopen(vrcSettings.ClusterNodesFile, "r");
    char line[256];
    for (int32_t n = 0; nf != nullptr && fgets(line, sizeof line, nf) != nullptr; n++)
      all.push_back(n);
    if (nf != nullptr)
      fclose(nf);
    tmSgSetMountDests(sg(), all.data(), (int)all.size());
  }
  vrcEnableReceive();
  printf("llnode ready: node %d pid %d\n", myNodeAddr, (int)getpid());
  return ndCommandLoop(d);
}
