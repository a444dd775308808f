/*
 * Exercises the POSIX system operations against the real file system and real child processes.
 * Most tests share a fixture whose system object puts its private directory inside a scratch
 * directory, which is removed afterwards. Shell scripts written there with WriteFile() serve as
 * the programs to launch, and their end is found by polling ExitStatus(). The resource and local
 * address tests build their own objects, since they need no directory.
 */
#include "system_posix.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_http_server.h"

namespace sondar::posix {
namespace {

using std::string;

// Binary mode keeps the bytes as written; a file that cannot be opened reads as an empty string.
string ReadAll(const string& path) {
  std::ifstream in(path, std::ios::binary);
  return string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at a link itself, not its target. The mask keeps the permission bits together with
// setuid, setgid and sticky, so a comparison with 0700 rejects those too.
mode_t ModeOf(const string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Polls the exit status until the process ends (bounded).
std::uint32_t AwaitExit(PosixSystem& sys, platform::ProcessHandle p) {
  // 1000 rounds of 10 ms give the process about ten seconds. After that the caller gets
  // kStillActive, so its comparison fails instead of the test hanging.
  for (int i = 0; i < 1000; ++i) {
    const std::uint32_t code = sys.ExitStatus(p);
    if (code != platform::kStillActive) return code;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return platform::kStillActive;
}

// scratch must be declared before sys: its path goes into sys's constructor, and members are
// destroyed in reverse order.
struct PosixSystemTest : ::testing::Test {
  testing::ScratchDir scratch;
  PosixSystem sys{{}, scratch.path()};
};

TEST_F(PosixSystemTest, TempDirIsPrivateAndChecked) {
  const string preferred = scratch.path() + "/sondar-" + std::to_string(geteuid());
  EXPECT_EQ(sys.TempDir(), preferred + "/");
  EXPECT_EQ(ModeOf(preferred), 0700u);
  // The second call meets the directory made by the first and must accept it.
  EXPECT_EQ(sys.TempDir(), preferred + "/");

  // Opened up behind our back: a fresh private directory takes over.
  ASSERT_EQ(chmod(preferred.c_str(), 0777), 0);
  const string fresh = sys.TempDir();
  EXPECT_NE(fresh, preferred + "/");
  // The trailing '/' is cut off because a path ending in one resolves through a link, which would
  // hide that it is a link.
  EXPECT_TRUE(IsPrivateDirectory(fresh.substr(0, fresh.size() - 1)));
  EXPECT_EQ(sys.TempDir(), fresh);
}

TEST_F(PosixSystemTest, TempDirRefusesPlantedNames) {
  const string preferred = scratch.path() + "/sondar-" + std::to_string(geteuid());
  for (const char* planted : {"symlink", "open dir", "file"}) {
    SCOPED_TRACE(planted);
    const string s = planted;
    if (s == "symlink") {
      ASSERT_EQ(mkdir((scratch.path() + "/elsewhere").c_str(), 0700), 0);
      ASSERT_EQ(symlink((scratch.path() + "/elsewhere").c_str(), preferred.c_str()), 0);
    } else if (s == "open dir") {
      // The umask can strip bits from mkdir's mode, so chmod sets exactly 0755 afterwards.
      ASSERT_EQ(mkdir(preferred.c_str(), 0700), 0);
      ASSERT_EQ(chmod(preferred.c_str(), 0755), 0);
    } else {
      std::ofstream(preferred).put('x');
    }
    // A new object remembers no directory from an earlier round, so the planted name is met on
    // first use.
    PosixSystem fresh_sys({}, scratch.path());
    const string dir = fresh_sys.TempDir();
    // rfind with position 0 matches at the start alone: the replacement's name must begin with the
    // preferred name and a '-'.
    EXPECT_EQ(dir.rfind(preferred + "-", 0), 0u) << dir;
    EXPECT_TRUE(IsPrivateDirectory(dir.substr(0, dir.size() - 1)));
    // Frees the name for the next round; unlink removes the link itself and leaves its target.
    if (s == "open dir") {
      rmdir(preferred.c_str());
    } else {
      unlink(preferred.c_str());
    }
  }
}

TEST_F(PosixSystemTest, WriteFileCreatesAnOwnerOnlyExecutable) {
  const string path = sys.TempDir() + "kelvaro.exe";
  EXPECT_FALSE(sys.FileExists(path));
  // The length is given because the text holds a NUL: without it the string would end after "MZ",
  // 2 bytes instead of 12.
  const string bytes("MZ\0\x01\xff binary", 12);
  sys.WriteFile(path, bytes);
  EXPECT_TRUE(sys.FileExists(path));
  EXPECT_EQ(ReadAll(path), bytes);
  EXPECT_EQ(ModeOf(path), 0700u);
  // 5 bytes over the earlier 12: leftovers would show if the file were not cut to the new length.
  sys.WriteFile(path, "short");
  EXPECT_EQ(ReadAll(path), "short");
  EXPECT_TRUE(sys.DeleteFile(path));
  EXPECT_FALSE(sys.FileExists(path));
  EXPECT_FALSE(sys.DeleteFile(path));

  // A folder of that name is no file (as on Windows): it is written over,
  // which fails with the file's name.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(sys.FileExists(path));
  EXPECT_THROW(sys.WriteFile(path, "x"), std::runtime_error);
  ASSERT_EQ(rmdir(path.c_str()), 0);

  // Caught by hand rather than with EXPECT_THROW, because the message must name the file that
  // could not be written.
  try {
    sys.WriteFile(scratch.path() + "/missing/kelvaro.exe", "x");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(string(e.what()).find("missing/kelvaro.exe"), string::npos) << e.what();
  }
}

TEST(PosixResources, FoundRegardlessOfLetterCase) {
  const EmbeddedResource table[] = {{"Resource_sipalg", "probe bytes"}, {"IMAGE_OK", "png"}};
  PosixSystem sys(table, "/nonexistent");
  EXPECT_EQ(sys.Resource("Resource_sipalg"), "probe bytes");
  EXPECT_EQ(sys.Resource("RESOURCE_SIPALG"), "probe bytes");
  EXPECT_EQ(sys.Resource("resource_SipAlg"), "probe bytes");
  // One letter short: a mere prefix must not match.
  EXPECT_THROW(sys.Resource("Resource_sipal"), std::runtime_error);
  EXPECT_THROW(PosixSystem().Resource("Resource_sipalg"), std::runtime_error);
}

TEST_F(PosixSystemTest, LaunchSplitsParametersAndReadsTheExitStatus) {
  const string dir = sys.TempDir();
  // Writes its arguments next to itself, talks to the console, waits for a
  // go-ahead, then ends with status 24.
  sys.WriteFile(dir + "probe.exe",
                "#!/bin/sh\n"
                "for a in \"$@\"; do printf '[%s]' \"$a\"; done > \"$0.args\"\n"
                "echo to the console; echo to the error console >&2\n"
                "for i in $(seq 400); do [ -e \"$0.go\" ] && exit 24; sleep 0.05; done\n"
                "exit 3\n");
  // The leading blank must not yield an empty argument, and the quotes keep "two words" together,
  // so six arguments are expected.
  const platform::ProcessHandle p = sys.Launch(dir + "probe.exe", " -n -si 127.0.0.1 -sp 5070 \"two words\"");
  ASSERT_NE(p, platform::kNoProcess);
  // Still running for certain: the script exits with 24 once the .go file exists, and gives up
  // with 3 after 400 waits of 0.05 s, about 20 seconds.
  EXPECT_EQ(sys.ExitStatus(p), platform::kStillActive);
  std::ofstream(dir + "probe.exe.go").put('\n');
  EXPECT_EQ(AwaitExit(sys, p), 24u);
  EXPECT_EQ(sys.ExitStatus(p), 24u);  // read again after the end
  sys.Release(p);
  EXPECT_EQ(ReadAll(dir + "probe.exe.args"), "[-n][-si][127.0.0.1][-sp][5070][two words]");

  // Killed by a signal: reported like a shell would.
  sys.WriteFile(dir + "killed.exe", "#!/bin/sh\nkill -9 $$\n");
  const platform::ProcessHandle k = sys.Launch(dir + "killed.exe", "");
  ASSERT_NE(k, platform::kNoProcess);
  // SIGKILL is signal 9, so the status is 128 + 9 = 137.
  EXPECT_EQ(AwaitExit(sys, k), 128u + 9u);
  sys.Release(k);
}

TEST_F(PosixSystemTest, LaunchFailsForMissingOrNonExecutableFiles) {
  const string dir = sys.TempDir();
  EXPECT_EQ(sys.Launch(dir + "missing.exe", " -n"), platform::kNoProcess);
  std::ofstream(dir + "plain.txt") << "#!/bin/sh\nexit 0\n";
  // The text is a valid script, so the missing execute bit is the reason the launch must fail.
  chmod((dir + "plain.txt").c_str(), 0600);
  EXPECT_EQ(sys.Launch(dir + "plain.txt", " -n"), platform::kNoProcess);
}

TEST(PosixLocalAddress, IsADottedQuadWhenTheHostNameResolves) {
  PosixSystem sys;
  const std::optional<string> address = sys.LocalAddress();
  if (!address) GTEST_SKIP() << "this machine's host name does not resolve to IPv4";
  in_addr parsed;
  // inet_pton returns 1 just for a well-formed dotted quad.
  EXPECT_EQ(inet_pton(AF_INET, address->c_str(), &parsed), 1) << *address;
}

}  // namespace
}  // namespace sondar::posix
