// Test fixture of the NSD device routines: a private device directory of
// disk files, a /proc/partitions of their names, the hint file, the
// nsddevices exit and the id counter file, all under one temporary
// directory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "nsd/NsdDevices.h"
#include "nsd/PrepareDisk.h"

class NsdDevicesTest : public ::testing::Test {
 protected:
  std::string root, dev, hints, partitions, exitPath, lockFile;

  void SetUp() override
  {
    char tmpl[] = "/tmp/nsdtestXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    dev = root + "/dev";
    hints = root + "/nsdmap";
    partitions = root + "/partitions";
    exitPath = root + "/nsddevices";
    lockFile = root + "/.nsdLockFile";
    ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
    nsdDevDir = dev.c_str();
    nsdHintsPath = hints.c_str();
    nsdPartitionsPath = partitions.c_str();
    nsdDevicesExit = exitPath.c_str();
    nsdLockFilePath = lockFile.c_str();
  }

  void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + root + "'").c_str()), 0); }

  // A zero-filled disk file of the size in the device directory.
  void makeDisk(const std::string& name, long bytes)
  {
    std::ofstream((dev + "/" + name).c_str()).close();
    ASSERT_EQ(truncate((dev + "/" + name).c_str(), bytes), 0);
  }

  void listPartitions(const std::vector<std::string>& names)
  {
    std::ofstream f(partitions);
    f << "major minor  #blocks  name\n\n";
    for (size_t i = 0; i < names.size(); i++)
      f << " 7 " << i << " 1024 " << names[i] << "\n";
  }

  std::string readBytes(const std::string& name, long off, int n)
  {
    std::ifstream f(dev + "/" + name, std::ios::binary);
    f.seekg(off);
    std::string s(n, '\0');
    f.read(&s[0], n);
    return s;
  }

  void writeBytes(const std::string& name, long off, const std::string& bytes)
  {
    std::fstream f(dev + "/" + name, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(off);
    f.write(bytes.data(), bytes.size());
  }

  std::string fileText(const std::string& path)
  {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
};
