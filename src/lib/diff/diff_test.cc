/*
 * Checks the line diff from its inner steps up to the rendered report. Fixed cases compare reports
 * byte for byte, among them a request whose addresses were rewritten on the way, and other cases
 * call lcs and replacenextlarger directly. The random test closes the loop: it holds the number of
 * matches against a plain table computation, then replays the report on the first list and expects
 * the second. That replay reads the notes, labels and entry order as a consumer of the report
 * would, so a change of format must be made there too.
 */
#include "diff/diff.h"
#include "diff/diff_detail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace sondar {
namespace {

// Lines given without their line feed.
Lines lines_of(std::initializer_list<std::string> lines) {
  Lines out;
  for (const std::string& line : lines) out.push_back(line + "\n");
  return out;
}

std::string sent_line(const std::string& line) { return std::string(Diff::SENT_LABEL) + line + "\n"; }

std::string received_line(const std::string& line) { return std::string(Diff::RECEIVED_LABEL) + line + "\n"; }

// Returns a copy on purpose: to_diff hands out a reference into diff, which is gone when this
// function returns.
std::string diff_report(const Lines& a, const Lines& b) {
  Diff diff(a, b);
  return diff.to_diff();
}

TEST(DiffTest, WorkedResults) {
  struct Case {
    Lines sent;
    Lines received;
    std::string report;
  };
  // Numbers in a note count from 1, and the side without lines names the line after which the
  // change falls. For A B against B A the search keeps B: removing A gives "1d0" and leaves an
  // offset of -1, so the A added at index 1 of b is noted as 1 - (-1) = 2, "2a2".
  const Case cases[] = {
      {lines_of({"A", "B", "C"}), lines_of({"A", "X", "C"}), "--2c2--\n" + sent_line("B") + received_line("X")},
      {lines_of({"A", "B", "C"}), lines_of({"A", "C"}), "--2d1--\n" + sent_line("B")},
      {lines_of({"A", "C"}), lines_of({"A", "B", "C"}), "--1a2--\n" + received_line("B")},
      {lines_of({"A", "B", "C", "D"}), lines_of({"A", "X", "Y", "D"}),
       "--2,3c2,3--\n" + sent_line("B") + sent_line("C") + received_line("X") + received_line("Y")},
      {lines_of({"A", "B"}), lines_of({"B", "A"}), "--1d0--\n" + sent_line("A") + "--2a2--\n" + received_line("A")},
      {lines_of({"A", "B", "C"}), Lines{}, "--1,3d0--\n" + sent_line("A") + sent_line("B") + sent_line("C")},
      {Lines{}, lines_of({"A"}), "--0a1--\n" + received_line("A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Diff diff(c.sent, c.received);
    EXPECT_EQ(diff.diff_out(), "");  // nothing before rendering
    EXPECT_EQ(diff.to_diff(), c.report);
    // Rendering again starts afresh, offsets included.
    EXPECT_EQ(diff.to_diff(), c.report);
    EXPECT_EQ(diff.diff_out(), c.report);
  }
}

// The labels are part of the probe's console output: exact bytes matter.
TEST(DiffTest, LabelsEndWithTwoBlanks) {
  // The expected bytes are spelled out here because sent_line and received_line are built from the
  // label constants and would follow any change to them.
  EXPECT_EQ(diff_report(lines_of({"A"}), lines_of({"B"})),
            "--1c1--\nSent from this host :  A\nReceived by server  :  B\n");
}

// --- A probe request mirrored through a gateway that rewrites addresses.

// Cuts a message at every CR LF and gives each line a line feed; empty lines
// at the end are dropped.
Lines line_list(const std::string& text) {
  Lines lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    // Text after the last CR LF still becomes a line: "A\r\nB" gives "A\n" and "B\n". A lone CR
    // does not cut and stays inside its line.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start) + "\n");
    start = end == text.size() ? end : end + 2;
  }
  while (!lines.empty() && lines.back() == "\n") lines.pop_back();
  return lines;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty, since it would match at each new position and
  // the loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string probe_request(const std::string& local_ip) {
  // The body is built first because its size goes into the Content-Length header ahead of it. A
  // request made for another address therefore carries a corrected length, unlike one edited with
  // replace_all.
  const std::string body =
      "v=7\r\n"
      "o=t6fy3n2b 48213907 5520931 IN IP4 " +
      local_ip +
      "\r\n"
      "s=-\r\n"
      "c=IN IP4 " +
      local_ip +
      "\r\n"
      "t=0 0\r\n"
      "m=audio 4827 RTP/AVP 8 0 3 101\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:3 GSM/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\n"
      "a=ptime:20\r\n";
  return "INVITE sip:kelvaro-daemon@192.0.2.1:5060 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP " +
         local_ip +
         ":5060;rport;branch=z9hG4bKq3kx7m2p\r\n"
         "Max-Forwards: 5\r\n"
         "To: <sip:kelvaro-daemon@192.0.2.1:5060>\r\n"
         "From: \"Kelvaro\" <sip:kelvaro@probe.brenvik.invalid>;tag=h4v9w2ra\r\n"
         "Call-ID: 8dq2mxz7ke@" +
         local_ip +
         "\r\n"
         "CSeq: 417 INVITE\r\n"
         "Contact: <sip:0123@" +
         local_ip +
         ":5060;transport=udp>\r\n"
         "Allow: INVITE\r\n"
         "Content-Type: application/sdp\r\n"
         "Content-Length: " +
         std::to_string(body.size()) +
         "\r\n"
         "\r\n" +
         body;
}

// One "c" hunk per changed line, given by 0-based index.
std::string change_hunks(const Lines& sent, const Lines& received, std::initializer_list<std::size_t> changed) {
  std::string report;
  for (std::size_t i : changed) {
    // One number serves both sides because each line is replaced by exactly one, which keeps the
    // offset at 0: index 10 gives "--11c11--". The indices must ascend and must not be neighbours,
    // as adjacent changes share one hunk with a range such as "2,3c2,3".
    std::string n = std::to_string(i + 1);
    report += "--" + n + "c" + n + "--\n";
    report += Diff::SENT_LABEL + sent[i];
    report += Diff::RECEIVED_LABEL + received[i];
  }
  return report;
}

// The members are initialised in the order they are declared, and each later one builds on an
// earlier one: text_ needs local_ip_, and sent_ needs text_. Reordering them would read strings
// not yet constructed.
class MirroredRequestDiffTest : public ::testing::Test {
 protected:
  const std::string local_ip_ = "192.168.1.10";
  const std::string public_ip_ = "10.20.30.4";  // shorter: length changes
  const std::string text_ = probe_request(local_ip_);
  const Lines sent_ = line_list(text_);
};

// Pins the line positions that the other tests of this fixture refer to by index. The size is
// asserted first, so a shorter list stops here instead of being read past its end.
TEST_F(MirroredRequestDiffTest, RequestIsRealistic) {
  ASSERT_EQ(sent_.size(), 24u);
  EXPECT_EQ(sent_[10], "Content-Length: 250\n");
  EXPECT_EQ(sent_[11], "\n");
  EXPECT_EQ(sent_[13].substr(0, 2), "o=");
  EXPECT_EQ(sent_[15].substr(0, 2), "c=");
}

TEST_F(MirroredRequestDiffTest, AddressRewrittenEverywhere) {
  // Only the address text changes, so Content-Length still says 250 and its line matches. The
  // unchanged s= line at index 14 keeps the changes at 13 and 15 in separate hunks.
  Lines received = line_list(replace_all(text_, local_ip_, public_ip_));
  ASSERT_EQ(received.size(), 24u);
  EXPECT_EQ(diff_report(sent_, received), change_hunks(sent_, received, {1, 5, 7, 13, 15}));
}

TEST_F(MirroredRequestDiffTest, AddressRewrittenAndLengthCorrected) {
  Lines received = line_list(probe_request(public_ip_));
  // Two body lines lose two characters each, 250 - 4 = 246, which adds index 10 to the changed
  // lines.
  ASSERT_EQ(received[10], "Content-Length: 246\n");
  std::string report = diff_report(sent_, received);
  EXPECT_EQ(report, change_hunks(sent_, received, {1, 5, 7, 10, 13, 15}));
  EXPECT_NE(report.find("--8c8--"), std::string::npos);
  EXPECT_LT(report.find("--8c8--"), report.find("--11c11--"));
  EXPECT_LT(report.find("--11c11--"), report.find("--14c14--"));
}

TEST_F(MirroredRequestDiffTest, ViaAndConnectionLineRewritten) {
  // The Call-ID, Contact and o= lines keep the local address, so they match and must not show up
  // in the report.
  Lines received = sent_;
  received[1] = replace_all(received[1], local_ip_, public_ip_);
  received[15] = replace_all(received[15], local_ip_, public_ip_);
  EXPECT_EQ(diff_report(sent_, received), change_hunks(sent_, received, {1, 15}));
}

TEST_F(MirroredRequestDiffTest, EmptyMirror) {
  // With an empty second list lcs returns no matches, and the loop in makediff that collects the
  // rest of a puts all 24 lines into one hunk. Nothing of b precedes it, hence "d0".
  Diff diff(sent_, Lines{});
  ASSERT_EQ(diff.hunks().size(), 1u);
  std::string expected = "--1,24d0--\n";
  for (const std::string& line : sent_) expected += Diff::SENT_LABEL + line;
  EXPECT_EQ(diff.to_diff(), expected);
}

TEST_F(MirroredRequestDiffTest, EqualListsGiveEmptyReport) {
  // The text already ends in CR LF, so the suffix adds two empty lines, which line_list drops
  // again.
  Diff diff(sent_, line_list(text_ + "\r\n\r\n"));
  EXPECT_TRUE(diff.hunks().empty());
  EXPECT_EQ(diff.to_diff(), "");

  Diff nothing(Lines{}, Lines{});
  EXPECT_TRUE(nothing.hunks().empty());
  EXPECT_EQ(nothing.to_diff(), "");
  EXPECT_TRUE(diff_detail::lcs(Lines{}, Lines{}).empty());
}

// --- Matching rules.

TEST(DiffTest, RepeatedLinesMatchInOrderWithoutCrossing) {
  Lines a = lines_of({"X", "A", "B", "A"});
  Lines b = lines_of({"Y", "A", "A", "B"});
  // A, B and A, A are both common subsequences of length 2. After B the ends in b are {1, 3}; the
  // last A then lowers the second end to 2, so its chain replaces the one through B. In the
  // report, removing B leaves an offset of -1, and the B added at index 3 becomes 3 + 1 = 4,
  // "4a4".
  diff_detail::Matches expected = {std::nullopt, 1, std::nullopt, 2};
  EXPECT_EQ(diff_detail::lcs(a, b), expected);
  EXPECT_EQ(diff_report(a, b), "--1c1--\n" + sent_line("X") + received_line("Y") + "--3d2--\n" + sent_line("B") +
                                   "--4a4--\n" + received_line("B"));

  // Surplus copies of one line: the first ones match, the rest are extra.
  EXPECT_EQ(diff_report(lines_of({"a=sendrecv", "a=sendrecv", "a=sendrecv", "a=sendrecv"}),
                        lines_of({"a=sendrecv", "a=sendrecv"})),
            "--3,4d2--\n" + sent_line("a=sendrecv") + sent_line("a=sendrecv"));
  // Here s=-, t=0 0 is found first and ends at index 2 of b. The last s=- completes t=0 0, s=-,
  // which ends at index 1 and takes its place.
  EXPECT_EQ(diff_report(lines_of({"s=-", "t=0 0", "s=-"}), lines_of({"t=0 0", "s=-", "t=0 0"})),
            "--1d0--\n" + sent_line("s=-") + "--3a3--\n" + received_line("t=0 0"));
  // A common tail is matched before the middle is searched, so the last
  // copies pair up rather than the first ones.
  EXPECT_EQ(diff_report(lines_of({"X", "A"}), lines_of({"A", "Y", "A"})),
            "--1c1,2--\n" + sent_line("X") + received_line("A") + received_line("Y"));
}

TEST(DiffTest, OnlyWholeLinesMatch) {
  // Shared beginnings, one line a prefix of the other, a lone CR kept inside
  // its line: all different lines.
  Lines a = lines_of({"m=audio 4827 RTP/AVP 8 0", "a=rtpmap:8 PCMA/8000", "a=rtpmap:0 PCMU/8000", "a=ptime:20"});
  // The equal third line separates the two differences, so they come out as "2c2" and "4c4" rather
  // than one range.
  Lines b = lines_of({"m=audio 4827 RTP/AVP 8 0", "a=rtpmap:8 PCMA/8000;x", "a=rtpmap:0 PCMU/8000", "a=ptime:20\r"});
  EXPECT_EQ(diff_report(a, b), "--2c2--\n" + sent_line("a=rtpmap:8 PCMA/8000") +
                                   received_line("a=rtpmap:8 PCMA/8000;x") + "--4c4--\n" + sent_line("a=ptime:20") +
                                   received_line("a=ptime:20\r"));
  // A line without its line feed is another line than the one with it.
  EXPECT_EQ(diff_detail::lcs({"A\n"}, {"A"}), diff_detail::Matches{});
}

// The calls share one list and each builds on the state the previous one left, so their order
// matters.
TEST(DiffTest, ReplaceNextLarger) {
  std::vector<std::size_t> thresh;
  EXPECT_EQ(diff_detail::replacenextlarger(thresh, 5, std::nullopt), 0u);
  EXPECT_EQ(diff_detail::replacenextlarger(thresh, 9, std::nullopt), 1u);
  EXPECT_EQ(diff_detail::replacenextlarger(thresh, 12, std::nullopt), 2u);
  EXPECT_EQ(thresh, (std::vector<std::size_t>{5, 9, 12}));
  // Present already: nothing, list untouched.
  EXPECT_EQ(diff_detail::replacenextlarger(thresh, 9, std::nullopt), std::nullopt);
  // The first element counts as present too; overwriting an equal value would report a change
  // where there is none, and lcs would add a needless link.
  EXPECT_EQ(diff_detail::replacenextlarger(thresh, 5, std::nullopt), std::nullopt);
  // Overwrites the first greater element.
  EXPECT_EQ(diff_detail::replacenextlarger(thresh, 7, std::nullopt), 1u);
  EXPECT_EQ(diff_detail::replacenextlarger(thresh, 2, std::nullopt), 0u);
  EXPECT_EQ(thresh, (std::vector<std::size_t>{2, 7, 12}));
  // A given high limits the search to the elements below it.
  EXPECT_EQ(diff_detail::replacenextlarger(thresh, 10, 2), 2u);
  EXPECT_EQ(thresh, (std::vector<std::size_t>{2, 7, 10}));
  // With high at 0 nothing is compared and the first element is overwritten directly.
  EXPECT_EQ(diff_detail::replacenextlarger(thresh, 1, 0), 0u);
  EXPECT_EQ(thresh, (std::vector<std::size_t>{1, 7, 10}));
}

// --- Properties over many small random lists.

std::size_t dp_lcs_length(const Lines& a, const Lines& b) {
  // Cell (i, j) holds the longest length for the first i lines of a and the first j of b. Row 0
  // and column 0 stay 0, as an empty list has nothing in common with another.
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

// Line numbers of one side of a note, counted from 1 with both ends included. On the side that has
// no lines, it is the number of lines before the change.
struct Range {
  long long first;
  long long last;
};

// "2,3" gives {2, 3} and "4" gives {4, 4}. Text that does not start with a number makes stoll
// throw, which fails the test.
Range parse_range(const std::string& text) {
  std::size_t comma = text.find(',');
  if (comma == std::string::npos) return {std::stoll(text), std::stoll(text)};
  return {std::stoll(text.substr(0, comma)), std::stoll(text.substr(comma + 1))};
}

// Applies the report to a the way a classic line diff is applied, checking
// every line number in the notes and every sent line on the way.
Lines apply_report(const Lines& a, const std::string& report) {
  const std::string sent_label = Diff::SENT_LABEL;
  const std::string received_label = Diff::RECEIVED_LABEL;
  Lines out;
  // Counts the lines of a already used up, whether copied as matches or checked as removed.
  std::size_t apos = 0;
  // Copies the unchanged lines between two hunks until a_count lines of a are used up. The check
  // catches a note that points backwards, and the bound on a.size() keeps a number that is too
  // large from reading past the end.
  auto copy_until = [&](long long a_count) {
    EXPECT_LE(static_cast<long long>(apos), a_count);
    while (static_cast<long long>(apos) < a_count && apos < a.size()) out.push_back(a[apos++]);
  };

  std::size_t at = 0;
  while (at < report.size()) {
    // The note.
    std::size_t end = report.find('\n', at);
    std::string note = report.substr(at, end - at);
    at = end + 1;
    EXPECT_TRUE(note.size() > 4 && note.substr(0, 2) == "--" && note.substr(note.size() - 2) == "--") << note;
    // Strips the dashes: "--2,3c2,3--" becomes "2,3c2,3", split below into 2,3 and c and 2,3.
    note = note.substr(2, note.size() - 4);
    std::size_t op_at = note.find_first_of("acd");
    char op = note[op_at];
    Range ar = parse_range(note.substr(0, op_at));
    Range br = parse_range(note.substr(op_at + 1));

    // Its entries: sent lines, then received lines.
    Lines removed;
    Lines added;
    // Entries run up to the next line that starts with "--". Each entry starts with a label, so a
    // diffed line that itself begins with dashes is not taken for a note.
    while (at < report.size() && report.compare(at, 2, "--") != 0) {
      end = report.find('\n', at);
      // Keeps the line feed, since the lines of a carry theirs and are compared whole. This relies
      // on each diffed line ending in its only line feed.
      std::string line = report.substr(at, end + 1 - at);
      at = end + 1;
      if (line.compare(0, sent_label.size(), sent_label) == 0) {
        EXPECT_TRUE(added.empty()) << "sent line after a received one";
        removed.push_back(line.substr(sent_label.size()));
      } else {
        EXPECT_EQ(line.compare(0, received_label.size(), received_label), 0);
        added.push_back(line.substr(received_label.size()));
      }
    }

    // For an addition the left number is how many lines of a come before it. With A C against A B
    // C the note is "1a2": one line is copied, and the next line of the result is number 2.
    if (op == 'a') {
      EXPECT_TRUE(removed.empty());
      EXPECT_EQ(ar.first, ar.last);
      copy_until(ar.first);
      EXPECT_EQ(static_cast<long long>(out.size()) + 1, br.first);
    } else {
      EXPECT_EQ(ar.last - ar.first + 1, static_cast<long long>(removed.size()));
      // Copies up to the line before the first removed one, so "2c2" copies one line. The removed
      // lines are then checked against a and skipped, not copied.
      copy_until(ar.first - 1);
      for (const std::string& line : removed) {
        EXPECT_LT(apos, a.size());
        if (apos < a.size()) {
          EXPECT_EQ(a[apos++], line);
        }
      }
      if (op == 'd') {
        EXPECT_TRUE(added.empty());
        EXPECT_EQ(br.first, br.last);
        // After a deletion the right number is the count of lines produced so far: "2d1" leaves
        // one line in the result.
        EXPECT_EQ(static_cast<long long>(out.size()), br.first);
      } else {
        EXPECT_EQ(static_cast<long long>(out.size()) + 1, br.first);
      }
    }
    out.insert(out.end(), added.begin(), added.end());
    if (op != 'd') {
      EXPECT_EQ(static_cast<long long>(out.size()), br.last);
    }
  }
  // Lines after the last hunk are unchanged. An empty report therefore returns a as it is, which
  // equals b only if the lists were equal.
  copy_until(static_cast<long long>(a.size()));
  return out;
}

TEST(DiffTest, RandomListsProperties) {
  // A fixed seed gives the same sequence in each run, so a failing case comes back.
  std::mt19937 rng(20240611);
  // Four kinds in lists of 0 to 8 lines make repeats, empty lists and empty lines frequent, which
  // is where ties and offsets are decided.
  const char* alphabet[] = {"A\n", "B\n", "C\n", "\n"};
  auto random_list = [&] {
    Lines lines(rng() % 9);
    for (std::string& line : lines) line = alphabet[rng() % 4];
    return lines;
  };

  for (int n = 0; n < 4000; ++n) {
    Lines a = random_list();
    // About one round in four compares equal lists, which independent draws would seldom produce.
    Lines b = rng() % 4 == 0 ? a : random_list();
    std::string trace;
    // An empty line is shown as "_", so the trace stays on one line: "A\n", "\n" reads "A_".
    for (const std::string& line : a) trace += line[0] == '\n' ? '_' : line[0];
    trace += " / ";
    for (const std::string& line : b) trace += line[0] == '\n' ? '_' : line[0];
    SCOPED_TRACE(trace);

    diff_detail::Matches matches = diff_detail::lcs(a, b);
    ASSERT_LE(matches.size(), a.size());
    // lcs cuts unmatched positions off the end, so a vector that is not empty must end in a match.
    if (!matches.empty()) {
      EXPECT_TRUE(matches.back().has_value());
    }
    std::size_t matched = 0;
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      if (!matches[i]) continue;
      ++matched;
      // Asserted because the next check uses the value as an index into b.
      ASSERT_LT(*matches[i], b.size());
      EXPECT_EQ(a[i], b[*matches[i]]);
      if (last) {
        EXPECT_LT(*last, *matches[i]);
      }
      last = matches[i];
    }
    // Several subsequences can share the greatest length, so only the number of matches is
    // compared, not which lines were chosen.
    EXPECT_EQ(matched, dp_lcs_length(a, b));

    Diff diff(a, b);
    for (const Diff::Hunk& hunk : diff.hunks()) {
      ASSERT_FALSE(hunk.empty());
      for (std::size_t e = 1; e < hunk.size(); ++e) {
        // Removed lines come before added ones, and within each group the indices follow without a
        // gap, since a gap would mean a matched line inside the hunk. notes relies on this when it
        // derives whole ranges from the first index and the two counts.
        EXPECT_FALSE(hunk[e - 1].action == '+' && hunk[e].action == '-');
        if (hunk[e - 1].action == hunk[e].action) {
          EXPECT_EQ(hunk[e - 1].index + 1, hunk[e].index);
        }
      }
    }
    const std::string& report = diff.to_diff();
    EXPECT_EQ(report.empty(), a == b);
    EXPECT_EQ(diff.hunks().empty(), a == b);
    // The replay checks each number and sent line on the way, and the result shows that no added
    // line is lost, altered or misplaced.
    EXPECT_EQ(apply_report(a, report), b);
    if (::testing::Test::HasFailure()) break;  // one failing case is enough to read
  }
}

}  // namespace
}  // namespace sondar
