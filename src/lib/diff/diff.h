// Line diff of two line lists, rendered as a labelled report of what one side
// sent and what the other side received instead.
//
// The library knows nothing of the lines' meaning: a line is an opaque byte
// string that carries its own trailing line feed, and two lines match only
// when they are byte-equal as a whole.

#ifndef SONDAR_DIFF_DIFF_H_
#define SONDAR_DIFF_DIFF_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sondar {

/// A message cut into lines, each line ending with its own "\n".
using Lines = std::vector<std::string>;

/// Differences of a sent line list (a) against a received one (b).
class Diff {
 public:
  /// One unmatched line: '-' for a line of a (index into a), '+' for a line
  /// of b (index into b).
  struct Entry {
    char action;
    std::size_t index;
    std::string line;

    bool operator==(const Entry&) const = default;
  };

  /// A non-empty run of unmatched lines between two matches: all '-' entries
  /// first, then all '+' entries, each group in ascending index order.
  using Hunk = std::vector<Entry>;

  /// Labels in front of the lines of the report.
  static constexpr const char* SENT_LABEL = "Sent from this host :  ";
  static constexpr const char* RECEIVED_LABEL = "Received by server  :  ";

  /// Computes the hunks of a against b; the report stays empty until to_diff.
  Diff(const Lines& a, const Lines& b);

  /// Renders the report into diff_out (empty exactly when a equals b) and
  /// returns it.
  const std::string& to_diff();

  /// Each hunk's note as the report heads it ("2c2", "1,3d0", "0a1").
  std::vector<std::string> notes() const;

  /// The report rendered by the last to_diff, else empty.
  const std::string& diff_out() const { return diff_out_; }

  /// The hunks in order of position.
  const std::vector<Hunk>& hunks() const { return hunks_; }

 private:
  std::vector<Hunk> hunks_;
  std::string diff_out_;
};

}  // namespace sondar

#endif  // SONDAR_DIFF_DIFF_H_
