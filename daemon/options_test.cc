/*
 * Checks the command line parser from the outside: accepted values, defaults, refusals with their
 * exact messages, and the text that describes the limits. Each case goes through
 * parse_command_line, so getopt_long's handling of missing values and stray words is tested
 * together with the range checks. The last test ties describe_limits to USAGE, so that a limit
 * cannot be printed under a name the help text lacks.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace mirror {
namespace {

TEST(OptionsTest, ReadsEveryOptionAndRefusesBadValues) {
  // Mixes "--name=value" with separate words on purpose, and uses 0 where it is a legal value:
  // port, body size and both rates.
  auto ok = parse_command_line({"--address",
                                "::1",
                                "--port=5060",
                                "--port",
                                "0",
                                "--idle-timeout=0.25",
                                "--first-byte-timeout",
                                "1",
                                "--max-connections",
                                "7",
                                "--max-connections-per-source",
                                "3",
                                "--max-header",
                                "1024",
                                "--max-body",
                                "0",
                                "--max-buffered",
                                "100000",
                                "--rate",
                                "0",
                                "--burst",
                                "5",
                                "--tls-rate",
                                "0",
                                "--threads",
                                "3",
                                "--ipv6-prefix",
                                "56",
                                "--log-sources=none",
                                "--metrics",
                                ":9560"});
  // Asserted rather than expected, since after an error the remaining fields are only partly
  // filled in.
  ASSERT_EQ(ok.error, "");
  const ServerOptions& o = ok.server;
  EXPECT_EQ(o.address, "::1");
  // The first --port replaced the default and the second was added, in the order given.
  EXPECT_EQ(o.ports, (std::vector<unsigned short>{5060, 0}));
  EXPECT_EQ(o.idle_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(o.first_byte_timeout, std::chrono::milliseconds(1000));
  EXPECT_EQ(o.max_connections, 7u);
  EXPECT_EQ(o.max_connections_per_source, 3u);
  EXPECT_EQ(o.max_header, 1024u);
  EXPECT_EQ(o.max_body, 0u);
  EXPECT_EQ(o.max_buffered, 100000u);
  EXPECT_EQ(o.rate, 0);
  EXPECT_EQ(o.burst, 5);
  EXPECT_EQ(o.tls_rate, 0);
  EXPECT_EQ(o.threads, 3u);
  EXPECT_EQ(o.ipv6_prefix, 56u);
  EXPECT_FALSE(ok.log_sources);
  // Has to stop the test when it fails: the next line dereferences the optional, which is
  // undefined when it is empty.
  ASSERT_TRUE(ok.metrics.has_value());
  EXPECT_EQ(ok.metrics->port(), 9560);

  auto defaults = parse_command_line({});
  EXPECT_EQ(defaults.server.ports, std::vector<unsigned short>{5060});
  EXPECT_EQ(defaults.server.rate, 10);
  EXPECT_EQ(defaults.server.tls_rate, 10);
  EXPECT_EQ(defaults.server.ipv6_prefix, 64u);
  // Compared with the function's own answer because it depends on whether the machine running the
  // test has IPv6.
  EXPECT_EQ(defaults.server.address, default_address());
  EXPECT_TRUE(defaults.log_sources);
  EXPECT_TRUE(parse_command_line({"--log-sources", "full"}).log_sources);
  EXPECT_TRUE(parse_command_line({"--port", "1", "-h"}).help);
  EXPECT_TRUE(parse_command_line({"--version"}).version);

  // The rows fail in different places: a missing value, a value outside its range or malformed, an
  // unknown option, and a word left over after the options. "1.2345" has too many decimals and
  // ".5" has no whole part.
  const std::vector<std::vector<std::string>> bad = {
      {"--port"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--address", "example.org"},
      {"--idle-timeout", "0"},
      {"--idle-timeout", "1.2345"},
      {"--idle-timeout", "3601"},
      {"--idle-timeout", ".5"},
      {"--max-connections", "0"},
      {"--burst", "0"},
      {"--max-header", "10"},
      {"--rate", "x"},
      {"--tls-rate", "-1"},
      {"--threads", "0"},
      {"--metrics", "localhost"},
      {"--verbose"},
      {"--port", "5060", "extra"},
  };
  // args[0] labels a failure with its option, so a row must hold at least one word.
  for (const auto& args : bad) EXPECT_NE(parse_command_line(args).error, "") << args[0];
}

// What a user reads after "kelvaro-daemon: ", whichever way the value was given.
TEST(OptionsTest, ErrorsNameTheOptionAndWhatItNeeds) {
  // Missing, empty, too large and overflowing port values all have to give the same sentence. The
  // row with TLS port 70000 names both files, so the range is the only thing wrong with it. An
  // empty --tls-cert is reported as such, before the check that pairs it with the port.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--port", "65536"}, "--port needs a number from 0 to 65535"},
      {{"--port=65536"}, "--port needs a number from 0 to 65535"},
      {{"--port="}, "--port needs a number from 0 to 65535"},
      {{"--port"}, "--port needs a number from 0 to 65535"},
      {{"--port", "99999999999999999999999"}, "--port needs a number from 0 to 65535"},
      {{"--max-body", "+5"}, "--max-body needs a number from 0 to 16777216"},
      {{"--ipv6-prefix", "31"}, "--ipv6-prefix needs a number from 32 to 128"},
      {{"--ipv6-prefix=129"}, "--ipv6-prefix needs a number from 32 to 128"},
      {{"--idle-timeout", "1.2345"}, "--idle-timeout needs a number of seconds from 0.001 to 3600"},
      {{"--first-byte-timeout=0.000"}, "--first-byte-timeout needs a number of seconds from 0.001 to 3600"},
      {{"--address"}, "--address needs a value"},
      {{"--address=example.org"}, "not an IP address: example.org"},
      {{"--metrics", "localhost"}, "--metrics needs ADDR:PORT or :PORT"},
      {{"--log-sources", "partial"}, "--log-sources needs full or none"},
      {{"--log-sources"}, "--log-sources needs full or none"},
      {{"--verbose"}, "unknown option: --verbose"},
      {{"-x"}, "unknown option: -x"},
      {{"--port", "5060", "extra"}, "unknown option: extra"},
      {{"--tls-port", "5061"}, "--tls-port needs --tls-cert and --tls-key"},
      {{"--tls-port=5061", "--tls-cert=c.pem"}, "--tls-port needs --tls-cert and --tls-key"},
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem"}, "--tls-cert and --tls-key need --tls-port"},
      {{"--tls-port", "70000", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
       "--tls-port needs a number from 0 to 65535"},
      {{"--tls-port", "5061", "--tls-cert=", "--tls-key", "k.pem"}, "--tls-cert needs a file name"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(parse_command_line(args).error, error) << args[0];
  // Repeats --tls-port to show that the ports add up, here with both ways of writing a value.
  auto tls = parse_command_line({"--tls-port", "5061", "--tls-port=0", "--tls-cert", "c.pem", "--tls-key=k.pem"});
  EXPECT_EQ(tls.error, "");
  EXPECT_EQ(tls.server.tls_ports, (std::vector<unsigned short>{5061, 0}));
  EXPECT_EQ(tls.server.ports, std::vector<unsigned short>{5060});  // TLS ports are no UDP/TCP ports
  EXPECT_EQ(tls.tls_cert, "c.pem");
  EXPECT_EQ(tls.tls_key, "k.pem");
  // Parsing starts afresh each time.
  EXPECT_EQ(parse_command_line({"--threads=2"}).server.threads, 2u);
  // A second parse in the same process would miss its option if getopt_long went on from where the
  // first one ended.
  EXPECT_EQ(parse_command_line({"--threads", "4"}).server.threads, 4u);
}

// The start-up line names each limit by the option that sets it, with the value in effect.
TEST(OptionsTest, LimitsAreDescribedByTheirOptions) {
  auto cl = parse_command_line({"--idle-timeout=0.25", "--rate=0", "--log-sources=none"});
  std::string text = describe_limits(cl);
  // Walks the text item by item. For the last one find gives npos, which min turns into the text's
  // length, and the next start then lies past the end and stops the loop.
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = std::min(text.find(' ', at), text.size());
    std::string item = text.substr(at, end - at);
    std::string name = item.substr(0, item.find('='));
    // The space after the name matters: without it "--max-connections" would also be found inside
    // "--max-connections-per-source".
    EXPECT_NE(std::string(USAGE).find("--" + name + " "), std::string::npos) << item;
  }
  // Spaces around both sides make the match cover a whole item, so "rate=0" cannot be satisfied by
  // the end of "tls-rate=0". The first-byte timeout is left at its default to show that whole
  // seconds print without decimals.
  for (const char* item : {"idle-timeout=0.25s", "first-byte-timeout=2s", "rate=0", "log-sources=none"})
    EXPECT_NE((" " + text + " ").find(std::string(" ") + item + " "), std::string::npos) << text;
}

}  // namespace
}  // namespace mirror
