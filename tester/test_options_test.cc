/*
 * Runs ParseTestOptions over tables of command lines, each on top of the same fixed settings.
 * Accepted lines must change just the values they name, and rejected ones must give the exact
 * error text. The many calls in one process also matter, as getopt keeps its position in globals.
 */
#include "test_options.h"

#include <gtest/gtest.h>

namespace sondar {
namespace {

// Fixed values, so the expectations don't depend on how the build was configured.
TesterSettings BuiltIn() {
  TesterSettings s;
  s.DetectorServerAddress = "192.0.2.1";
  s.SpeedTestUrl = "http://192.0.2.1/file.rar";
  s.HelpPageUrl = "http://help/";
  return s;
}

TEST(TestOptions, ValuesReplaceOnlyTheirSetting) {
  struct Case {
    std::vector<std::string> args;
    std::string state_file, detector, url;
  };
  // Both spellings occur, "--name value" and "--name=value". In the last row "--speed-test-url="
  // carries an empty value, which counts as given and replaces the built-in URL.
  const Case cases[] = {
      {{"sondar"}, "", "192.0.2.1", "http://192.0.2.1/file.rar"},
      {{"sondar", "--state-file", "/tmp/s.json"}, "/tmp/s.json", "192.0.2.1", "http://192.0.2.1/file.rar"},
      {{"sondar", "--detector=127.0.0.1 -sp 5070", "--speed-test-url", "http://h:8080/x"},
       "",
       "127.0.0.1 -sp 5070",
       "http://h:8080/x"},
      {{"sondar", "--speed-test-url=", "--state-file=C:\\s.json"}, "C:\\s.json", "192.0.2.1", ""},
  };
  for (const Case& c : cases) {
    TestOptions options;
    std::string error;
    ASSERT_TRUE(ParseTestOptions(c.args, BuiltIn(), &options, &error)) << c.args.size() << error;
    EXPECT_EQ(options.state_file, c.state_file);
    EXPECT_EQ(options.settings.DetectorServerAddress, c.detector);
    EXPECT_EQ(options.settings.SpeedTestUrl, c.url);
    // No option sets this one, so it must come through unchanged.
    EXPECT_EQ(options.settings.HelpPageUrl, "http://help/");
  }
}

TEST(TestOptions, ABadCommandLineSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"sondar", "--state-file"}, "option --state-file needs a value"},
      {{"sondar", "--colour", "red"}, "unknown option --colour"},
      {{"sondar", "-x"}, "unknown option -x"},
      {{"sondar", "--state-file", "a", "stray"}, "unexpected argument stray"},
  };
  for (const Case& c : cases) {
    TestOptions options;
    std::string error;
    EXPECT_FALSE(ParseTestOptions(c.args, BuiltIn(), &options, &error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
  // Where the program prints its state instead, there is no state file.
  TestOptions options;
  std::string error;
  // The same option that the table above accepts as known must here fail like any unknown name.
  EXPECT_FALSE(ParseTestOptions({"sondar-headless", "--state-file", "s.json"}, BuiltIn(), &options, &error, false));
  EXPECT_EQ(error, "unknown option --state-file");

  // A scan after a failed one starts afresh.
  EXPECT_TRUE(ParseTestOptions({"sondar", "--detector", "10.0.0.1"}, BuiltIn(), &options, &error)) << error;
  EXPECT_EQ(options.settings.DetectorServerAddress, "10.0.0.1");
}

}  // namespace
}  // namespace sondar
