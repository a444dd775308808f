/*
 * Checks both ways settings are read, from the joined argument text and from prompted answers,
 * along with the long options, the port type and the fixed texts. Most tests are tables: a row's
 * argument string is split into words, read, and compared field by field with the error text the
 * checks should give. ScriptedReader stands in for the terminal, so a test can supply answers and
 * see which prompts were shown. A few tests go through run_probe to cover exit codes and which
 * stream a message lands on.
 */
#include "settings.h"

#include <deque>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "probe.h"
#include "sondar_config.h"

namespace kelvaro {
namespace {

// Answers prompts from a script; records what was asked. nullopt = end of input.
class ScriptedReader : public LineReader {
 public:
  explicit ScriptedReader(std::deque<std::optional<std::string>> answers) : answers_(std::move(answers)) {}
  // The prompt is recorded before the script is consulted, so prompts asked after the answers run
  // out are still seen. An exhausted script answers nullopt for good, like a closed input; a
  // nullopt inside the script does so for one prompt.
  std::optional<std::string> read_line(const std::string& prompt) override {
    prompts.push_back(prompt);
    if (answers_.empty()) return std::nullopt;
    auto a = answers_.front();
    answers_.pop_front();
    return a;
  }
  std::vector<std::string> prompts;

 private:
  std::deque<std::optional<std::string>> answers_;
};

// Splits on white space with no quoting, so it can't produce an empty argument or keep a trailing
// blank. Tests that need either pass the text or the vector directly.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct CheckCase {
  std::string args;
  // Holds one message because check_settings stops at its first failure, in the order test
  // selection, server IP, server port, local port.
  std::string error;  // expected error text; empty when the settings pass
  bool udp, tcp;
  // Ports are compared as text after leading_integer: "+77abc" is expected as "77" and "x" as "0".
  std::string server_ip, server_port, local_port;
};

TEST(SettingsTest, CommandLineTable) {
  const CheckCase cases[] = {
      {"-n", "Invalid server IP: <>", true, true, "", "5060", "5060"},
      {"-n -si 192.0.2.1", "", true, true, "192.0.2.1", "5060", "5060"},
      {"-si lab-nas", "", true, true, "lab-nas", "5060", "5060"},  // "-n" hides inside lab-nas
      {"-n -t udp -si 192.0.2.1", "", true, false, "192.0.2.1", "5060", "5060"},
      {"-n -t tcp -si 192.0.2.1", "", false, true, "192.0.2.1", "5060", "5060"},
      {"-n -t all -si 192.0.2.1", "", true, true, "192.0.2.1", "5060", "5060"},
      {"-n -t both -si 192.0.2.1", "Invalid test selected", false, false, "192.0.2.1", "5060", "5060"},
      {"-n -t UDP -si 192.0.2.1", "Invalid test selected", false, false, "192.0.2.1", "5060", "5060"},
      {"-n -t -si 192.0.2.1", "Invalid test selected", false, false, "192.0.2.1", "5060", "5060"},
      {"-n -si 192.0.2.1 -sp -5", "Invalid server port: <-5>", true, true, "192.0.2.1", "-5", "5060"},
      {"-n -si 192.0.2.1 -sp 1000000", "Invalid server port: <1000000>", true, true, "192.0.2.1", "1000000", "5060"},
      {"-n -si 192.0.2.1 -sp 999999", "", true, true, "192.0.2.1", "999999", "5060"},
      {"-n -si 192.0.2.1 -sp x", "", true, true, "192.0.2.1", "0", "5060"},
      {"-n -si 192.0.2.1 -sp +77abc", "", true, true, "192.0.2.1", "77", "5060"},
      {"-n -si 192.0.2.1 -lp -1", "Invalid local port: <-1>", true, true, "192.0.2.1", "5060", "-1"},
      {"-n -si 192.0.2.1 -lp 5070 -sp 5080", "", true, true, "192.0.2.1", "5080", "5070"},
      {"-n -si 192.0.2.1 -sp 99999999999999999999999", "Invalid server port: <999999999999999999>", true, true,
       "192.0.2.1", "999999999999999999", "5060"},
      {"-n -si", "Invalid server IP: <>", true, true, "", "5060", "5060"},            // no blank after -si
      {"-n -si !!!", "Invalid server IP: <!!!>", true, true, "!!!", "5060", "5060"},  // no letter, digit or mark
      {"-n -si -t", "", true, true, "-t", "5060", "5060"},  // "-" alone fails, but "t" is a letter
      {"-n -si ---", "Invalid server IP: <--->", true, true, "---", "5060", "5060"},
      {"-n -h -si 192.0.2.1", "", true, true, "192.0.2.1", "5060", "5060"},              // -h only counts first
      {"-n -t udp -si 192.0.2.1 -t tcp", "", true, false, "192.0.2.1", "5060", "5060"},  // first occurrence wins
      // The long options leave the classic reading as it is.
      {"-n -si 192.0.2.1 --json", "", true, true, "192.0.2.1", "5060", "5060"},
      {"-n -si 192.0.2.1 --alt-port 5062 --explain -sp 5070", "", true, true, "192.0.2.1", "5070", "5060"},
      {"--json -n -t udp -si 192.0.2.1", "", true, false, "192.0.2.1", "5060", "5060"},
      {"-n -t --json -si 192.0.2.1", "Invalid test selected", false, false, "192.0.2.1", "5060", "5060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ScriptedReader reader({});
    // read_settings joins the words again with single blanks. The stream is not written to on the
    // non-interactive path, so std::cout stays quiet.
    ProbeSettings s = read_settings(split(c.args), reader, std::cout);
    // No prompt at all may be shown once "-n" is found.
    EXPECT_TRUE(reader.prompts.empty());
    EXPECT_FALSE(s.interactive);
    EXPECT_EQ(s.test_udp, c.udp);
    EXPECT_EQ(s.test_tcp, c.tcp);
    // An absent and an empty address look alike here; AbsentAndEmptyValuesDiffer tells them apart.
    EXPECT_EQ(s.server_ip.value_or(""), c.server_ip);
    EXPECT_EQ(s.server_port, c.server_port);
    EXPECT_EQ(s.local_port, c.local_port);
    EXPECT_EQ(check_settings(s).value_or(""), c.error);
  }
}

TEST(SettingsTest, LongOptions) {
  struct Case {
    std::string args;
    bool json, explain;
    // nullopt means the option was not given; an empty string means it was given without a value,
    // which check_extra_options refuses.
    std::optional<std::string> alt_port;
    std::string error;
  } cases[] = {
      {"-n -si 192.0.2.1", false, false, std::nullopt, ""},
      {"-n -si 192.0.2.1 --json --explain", true, true, std::nullopt, ""},
      {"-n --alt-port 5062 -si 192.0.2.1", false, false, "5062", ""},
      {"-n --alt-port=5062 -si 192.0.2.1", false, false, "5062", ""},
      {"-n -si 192.0.2.1 --alt-port", false, false, "", "Invalid alternate port: <>"},
      {"-n --alt-port 0", false, false, "0", "Invalid alternate port: <0>"},
      {"-n --alt-port 65536", false, false, "65536", "Invalid alternate port: <65536>"},
      {"-n --alt-port -si", false, false, "-si", "Invalid alternate port: <-si>"},
      {"-n -json --Explain x--json", false, false, std::nullopt, ""},  // whole arguments only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // A valued option takes the next argument whatever it looks like, so "--alt-port -si" stores
    // "-si" and leaves the refusal to the range check. At the very end there is nothing to take,
    // and an empty value is stored instead.
    ExtraOptions o = read_extra_options(split(c.args));
    EXPECT_EQ(o.json, c.json);
    EXPECT_EQ(o.explain, c.explain);
    EXPECT_EQ(o.alt_port, c.alt_port);
    EXPECT_EQ(check_extra_options(o).value_or(""), c.error);
  }
}

TEST(SettingsTest, TlsOptions) {
  // The 44 Base64 characters encode 32 bytes, the size of a SHA-256 digest. The bad pins below
  // each break one thing: the prefix, the closing "=", or a character outside the alphabet.
  const std::string good_pin = "sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo=";
  struct Case {
    std::string args;
    // A refused pin still brings port 5061 with it, since the default is filled in while reading
    // and the pin is judged later.
    std::optional<std::string> port, pin;
    std::string error;
  } cases[] = {
      {"-n -si 192.0.2.1", std::nullopt, std::nullopt, ""},
      {"-n -si 192.0.2.1 --tls", "5061", std::nullopt, ""},
      {"-n --tls 5070 -si 192.0.2.1", "5061", std::nullopt, ""},  // a bare --tls takes no value
      {"-n --tls=5070 -si 192.0.2.1", "5070", std::nullopt, ""},
      {"-n -si 192.0.2.1 --tls-pin " + good_pin, "5061", good_pin, ""},  // a pin implies the TLS test
      {"-n -si 192.0.2.1 --tls=5070 --tls-pin=" + good_pin, "5070", good_pin, ""},
      {"-n --tls=0", "0", std::nullopt, "Invalid TLS port: <0>"},
      {"-n --tls=", "", std::nullopt, "Invalid TLS port: <>"},
      {"-n --tls-pin sha1/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo=", "5061",
       "sha1/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo=",
       "Invalid TLS pin: <sha1/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo=> (expected sha256/ and the Base64 of a "
       "SHA-256 digest)"},
      {"-n --tls-pin sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo", "5061",
       "sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo",
       "Invalid TLS pin: <sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgPo> (expected sha256/ and the Base64 of a "
       "SHA-256 digest)"},
      {"-n --tls-pin sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgP*=", "5061",
       "sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgP*=",
       "Invalid TLS pin: <sha256/T+vzE1Yhw23d9CTCKgID2pJUnzB1b6BA+4tGVPNhgP*=> (expected sha256/ and the Base64 of a "
       "SHA-256 digest)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ExtraOptions o = read_extra_options(split(c.args));
    // "--tls 5070" yields 5061 because an optional value must be joined with "="; the separate
    // 5070 is passed over as a plain argument.
    EXPECT_EQ(o.tls_port, c.port);
    EXPECT_EQ(o.tls_pin, c.pin);
    EXPECT_EQ(check_extra_options(o).value_or(""), c.error);
  }
  // The classic reading is not disturbed by the new options.
  ProbeSettings s = parse_options("-n -si 192.0.2.1 --tls-pin " + good_pin + " -t tcp --tls=5070");
  // "--tls-pin" and "--tls=5070" both contain "-t", but not "-t" followed by a blank, so the
  // search goes on to the real option and finds "tcp".
  EXPECT_EQ(s.server_ip, std::optional<std::string>("192.0.2.1"));
  EXPECT_TRUE(s.test_tcp && !s.test_udp);
}

TEST(SettingsTest, AbsentAndEmptyValuesDiffer) {
  // "-t " at the very end is found with an empty value: it selects nothing.
  ProbeSettings s = parse_options("-n -si 192.0.2.1 -t ");
  // The default "all" applies when the option is absent, not when its value is empty.
  EXPECT_FALSE(s.test_udp || s.test_tcp);
  EXPECT_FALSE(parse_options("-n").server_ip.has_value());
  // The final blank matters: "-n -si" without it would count as absent and give nullopt.
  EXPECT_EQ(parse_options("-n -si ").server_ip, std::optional<std::string>(""));
}

TEST(SettingsTest, HelpOnlyAsFirstArgument) {
  EXPECT_TRUE(wants_help({"-h"}));
  EXPECT_TRUE(wants_help({"--help", "-n"}));
  // Position decides, not presence: "-h" in second place is left to the classic reading, which
  // ignores it.
  EXPECT_FALSE(wants_help({"-n", "-h"}));
  EXPECT_FALSE(wants_help({"-help"}));
  EXPECT_FALSE(wants_help({}));

  // -n -h stops at the address check instead.
  std::ostringstream out, err;
  Console console{out, err};
  ScriptedReader reader({});
  // The "-n" selects the non-interactive path, so the empty script is no obstacle; the run ends
  // because no address was given.
  EXPECT_EQ(run_probe("kelvaro", {"-n", "-h"}, reader, console), 1);
  // The error goes to err and the hint to out, so both streams are compared whole.
  EXPECT_EQ(err.str(), "\nERROR: Invalid server IP: <>\n");
  EXPECT_EQ(out.str(), "\nGet help by running:    kelvaro -h\n");
}

TEST(SettingsTest, VersionOnlyAsFirstArgument) {
  EXPECT_TRUE(wants_version({"--version", "-n"}));
  EXPECT_FALSE(wants_version({"-n", "--version"}));
  EXPECT_FALSE(wants_version({"-version"}));
  EXPECT_FALSE(wants_version({}));
  // Feature words come in a fixed order, each with its own leading blank, so a build with none
  // ends in "(features:)".
  EXPECT_EQ(version_text("kelvaro", true, true),
            std::string("kelvaro ") + sondar_config::Version + " (features: tls locate)\n");
  EXPECT_EQ(version_text("kelvaro.exe", false, false),
            std::string("kelvaro.exe ") + sondar_config::Version + " (features:)\n");
}

TEST(SettingsTest, UnknownLongOptions) {
  using Args = std::vector<std::string>;
  // Known flags, valued options in both forms (their values never count), and
  // the classic single-dash options are not warned about.
  EXPECT_EQ(unknown_long_options({"-n", "-si", "x", "--json", "--explain", "--locate", "--tls", "--tls=5062",
                                  "--alt-port", "--weird-value", "--alt-port=1", "--tls-pin=sha256/x", "--tls-pin",
                                  "--also-a-value", "--version", "--help"}),
            Args{});
  // "--json=1" is reported because the flag takes no value. The closing "--alt-port" is not: it is
  // a known name with its value missing, which check_extra_options deals with.
  EXPECT_EQ(unknown_long_options({"--jsno", "-n", "--tls-port=1", "--json=1", "--", "--alt-port"}),
            (Args{"--jsno", "--tls-port=1", "--json=1", "--"}));
  // Names are whole: no abbreviations, and an abbreviation takes no value;
  // reading goes on after "--".
  EXPECT_EQ(unknown_long_options({"--jso", "--t", "--alt", "--ipv", "-n", "--", "--expl", "--", "--locate"}),
            (Args{"--jso", "--t", "--alt", "--ipv", "--", "--expl", "--"}));
  const ExtraOptions o = read_extra_options({"--jso", "--alt", "5062", "--explai", "--", "--locate", "--ipv6"});
  // 5062 must not end up in alt_port, since "--alt" is not accepted as "--alt-port".
  EXPECT_FALSE(o.json || o.explain || o.alt_port);
  // Both remaining options stand after "--", so they show that the second scan adds to the same
  // result.
  EXPECT_TRUE(o.locate);
  EXPECT_EQ(o.family, IpFamily::V6);
}

TEST(SettingsTest, PortReadOnce) {
  struct Case {
    std::string text;
    // Has a value for one to six digits and nothing else, so signs and blanks give nullopt.
    // Leading zeros count as digits: "000080" is 80, "1000000" is too long.
    std::optional<unsigned long> value;  // also the classic six-digit check
    // Stricter than having a value: "0", "65536" and "000080" all have one and are still refused.
    bool in_range;                       // the long options' check
    // Follows the number, not the range check: 0 and "000080" convert, while 65536 does not fit
    // sixteen bits and gives nullopt.
    std::optional<unsigned short> for_socket;
  } cases[] = {
      {"5060", 5060, true, 5060}, {"1", 1, true, 1},           {"65535", 65535, true, 65535},
      {"0", 0, false, 0},         {"65536", 65536, false, {}}, {"999999", 999999, false, {}},
      {"000080", 80, false, 80},  {"1000000", {}, false, {}},  {"", {}, false, {}},
      {"-5", {}, false, {}},      {"+80", {}, false, {}},      {"80 ", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Port p(c.text);
    // The text must survive unchanged, because it is what gets printed and put into the request.
    EXPECT_EQ(p.text(), c.text);
    EXPECT_EQ(p.value(), c.value);
    EXPECT_EQ(p.six_digits(), c.value.has_value());
    EXPECT_EQ(p.in_range(), c.in_range);
    EXPECT_EQ(p.for_socket(), c.for_socket);
  }
}

TEST(SettingsTest, HelpTextWhole) {
  std::ostringstream out, err;
  Console console{out, err};
  ScriptedReader reader({});
  // A name other than the usual one shows that the usage line takes the command as invoked, while
  // 'kelvaro-daemon' in the text is fixed.
  EXPECT_EQ(run_probe("probe-x", {"--help"}, reader, console), 0);
  EXPECT_EQ(err.str(), "");
  const std::string expected =
      "\n"
      "Usage mode:    probe-x [OPTIONS]\n"
      "\n"
      "  OPTIONS:\n"
      "    -n               :    Non interactive mode (don't ask for parameters during\n"
      "                          script execution). Required for other parameters to be\n"
      "                          used.\n"
      "    -t (tcp|udp|all) :    Tests to perform (TCP, UDP or both). Default \"all\".\n"
      "    -si IP           :    IP of the server where 'kelvaro-daemon'\n"
      "                          runs. Default \"none\" (REQUIRED).\n"
      "    -sp PORT         :    Port of the server when the daemon runs. Default \"5060\".\n"
      "    -lp PORT         :    Local port from which UDP request will be sent. Default\n"
      "                          \"5060\".\n"
      "\n"
      "  Script return code: XY\n"
      "    X    :    UDP ALG test result\n"
      "    Y    :    TCP ALG test result\n"
      "\n"
      "    Values of X/Y:\n"
      "      1    :    ALG test result => FALSE\n"
      "      2    :    ALG test result => TRUE\n"
      "      3    :    ALG test dissabled\n"
      "      4    :    ALG test failed\n"
      "\n"
      "    In case of error (\"couldn't get local ip/port\") the script returns other\n"
      "    codes (as 1).\n"
      "\n"
      "  Homepage:\n"
      "    " +
      std::string(sondar_config::ProbeHomeUrl) +
      "\n"
      "\n";
  // Compared as one string, so any edit to help_text, even to a blank, has to be repeated above.
  EXPECT_EQ(out.str(), expected);
}

struct InteractiveCase {
  const char* name;
  // In prompt order: UDP test, TCP test, server IP, server port, local port. A shorter script
  // means the input ended there.
  std::deque<std::optional<std::string>> answers;
  bool udp, tcp;
  // nullopt when the answer was blank or the input ended; non_blank turns both into no address.
  std::optional<std::string> server_ip;
  std::string server_port, local_port;
};

TEST(SettingsTest, InteractiveAnswers) {
  using A = std::deque<std::optional<std::string>>;
  // Yes/no answers are not trimmed and must be empty, "y" or "Y", so "yes" and " y" both refuse.
  // The other answers are trimmed but not converted: " 05060 " becomes "05060", and "x" is kept
  // for check_settings to judge. At the end of input the tests are off, since a missing answer is
  // not an empty one, while the ports fall back to 5060.
  const InteractiveCase cases[] = {
      {"defaults", A{"", "", "192.0.2.1", "", ""}, true, true, "192.0.2.1", "5060", "5060"},
      {"typed", A{"y", "Y", "  lab-nas\t", " 05060 ", "7000"}, true, true, "lab-nas", "05060", "7000"},
      {"refusals", A{"yes", " y", "192.0.2.1", "   ", "x"}, false, false, "192.0.2.1", "5060", "x"},
      {"n and N", A{"n", "N", "", "1", "2"}, false, false, std::nullopt, "1", "2"},
      {"end of input at once", A{}, false, false, std::nullopt, "5060", "5060"},
      {"end of input after ip", A{"", "", "host"}, true, true, "host", "5060", "5060"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader(c.answers);
    std::ostringstream out;
    // No arguments, so no "-n" in the text and the prompts are used. Each such call also sleeps
    // 200 ms, which adds up as rows are added.
    ProbeSettings s = read_settings({}, reader, out);
    EXPECT_TRUE(s.interactive);
    EXPECT_EQ(s.test_udp, c.udp);
    EXPECT_EQ(s.test_tcp, c.tcp);
    EXPECT_EQ(s.server_ip, c.server_ip);
    EXPECT_EQ(s.server_port, c.server_port);
    EXPECT_EQ(s.local_port, c.local_port);
    EXPECT_EQ(out.str(), "Server where Kelvaro daemon is running:\n");
    // All five questions are asked in each case, even when both tests were refused or the input
    // has already ended.
    EXPECT_EQ(reader.prompts, (std::vector<std::string>{
                                  "Perform the SIP UDP ALG test? [Y/n]: ", "Perform the SIP TCP ALG test? [Y/n]: ",
                                  "- IP: ", "- Port [5060]: ", "Local port [5060]: "}));
  }
}

TEST(SettingsTest, InteractiveIgnoresOptionsAndChecksTypedPorts) {
  // UDP is accepted by the empty answer and TCP refused, so the test selection passes and the
  // address is valid. The seven-digit server port is then the first check to fail; the blank local
  // port would have become 5060.
  ScriptedReader reader({"", "n", "192.0.2.1", "1234567", ""});
  std::ostringstream out, err;
  Console console{out, err};
  // No "-n": the options are not read, the answers count.
  EXPECT_EQ(run_probe("kelvaro", {"-t", "tcp"}, reader, console), 1);
  EXPECT_EQ(err.str(), "\nERROR: Invalid server port: <1234567>\n");
}

}  // namespace
}  // namespace kelvaro
