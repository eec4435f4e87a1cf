// Test support of the stripe-group tests that make disks: a list of new
// disk entries parsed from descriptor texts, as an administration command
// hands it to StripeGroup::makeDisks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "cfgmgr/CmdStreamTestSupport.h"
#include "stripe/DiskDescList.h"

// A list of new disk entries made from descriptor texts.
struct DiskList {
  Errno err = 0;
  ParsedDiskDescEntryList list{&err};
  ErrStream out;
  explicit DiskList(std::initializer_list<std::string> texts)
  {
    int i = 0;
    for (const std::string& t : texts) {
      Errno e = 0;
      auto* entry = new ParsedDiskDescEntry(out.fd(), i++, nullptr, strdup(t.c_str()), 1, 0, &e,
                                            VR_DISK_DESCRIPTOR);
      EXPECT_EQ(e, 0) << t << out.take();
      list.addtoList(out.fd(), entry, &e);
    }
  }
};
