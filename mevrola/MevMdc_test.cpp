// The metadata controller's configuration of a file system: made once per
// export, never active without clients, and the dump's three forms.
#include "mevrola/MevMdc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "stripe/StripeGroup.h"
#include "tasking/DebugOutput.h"

namespace {

// The text and its length are final only after fclose, and the buffer then belongs to the caller,
// hence the copy and the free. The old stream is restored before f is closed.
std::string dumpOf(StripeGroup* sg)
{
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  FILE* old = setDumpStream(f);
  mevDumpFileSystem(sg);
  setDumpStream(old);
  std::fclose(f);
  std::string s(text, len);
  std::free(text);
  return s;
}

TEST(MevMdc, TheConfigurationIsMadeOnceAndNeverActiveWithoutClients)
{
  char name[] = "fs1";
  StripeGroup sg;
  // Points at a local array, so it is cleared again before sg goes out of scope.
  sg.nameP = name;
  EXPECT_EQ(sg.startMevrolaMdc(), E_OK);
  ASSERT_NE(sg.mevMdcConfigP, nullptr);
  EXPECT_EQ(sg.startMevrolaMdc(), E_MDC_EXISTS);
  EXPECT_EQ(sgIsMevrolaActive(&sg), 0);
  // Exporting succeeds even though a configuration is already in place.
  EXPECT_EQ(sg.setMevrolaExport(1), E_OK);
  EXPECT_TRUE(sg.mevrolaIsExported());
  mevMdcConfigDestroy(sg.mevMdcConfigP);
  sg.mevMdcConfigP = nullptr;
  sg.MevrolaExport = 0;
  sg.nameP = nullptr;
}

TEST(MevMdc, TheDumpSaysClosedNotExportedOrListsTheInstances)
{
  char name[] = "fs1";
  StripeGroup sg;
  sg.nameP = name;
  sg.isOpen = 0;
  EXPECT_EQ(dumpOf(&sg), "Stripe group 'fs1' is closed\n");
  sg.isOpen = 1;
  EXPECT_EQ(dumpOf(&sg), "Mevrola is not exported on 'fs1'\n");
  // No explicit start is needed here: the export itself makes the configuration whose empty lists
  // are dumped next.
  ASSERT_EQ(sg.setMevrolaExport(1), E_OK);
  EXPECT_EQ(dumpOf(&sg), "Mevrola MDC instance list for 'fs1' (nitem 0)\n"
                         "Mevrola metanode instance list for 'fs1' (nitem 0)\n");
  // The test destroys the configuration itself and clears the pointer, so that nothing refers to
  // the freed object.
  mevMdcConfigDestroy(sg.mevMdcConfigP);
  sg.mevMdcConfigP = nullptr;
  sg.MevrolaExport = 0;
  sg.isOpen = 0;
  sg.nameP = nullptr;
}

}  // namespace
