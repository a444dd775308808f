#include "diff/diff.h"

#include "diff/diff_detail.h"

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace sondar {

namespace {

// Chain links of the subsequence search. A link keeps the previous link it
// was given when made, so replaced links may still be reachable from newer
// ones. Links are counted and recycled as soon as nothing reaches them: with
// many repeated lines most links die young, and keeping all of them would cost
// memory proportional to the number of matching line pairs.
class LinkPool {
 public:
  static constexpr std::uint32_t NONE = UINT32_MAX;

  struct Link {
    std::uint32_t prev;
    std::uint32_t refs;
    std::size_t a;
    std::size_t b;
  };

  /// Makes a link held once by the caller; it takes a reference on prev.
  std::uint32_t make(std::uint32_t prev, std::size_t a, std::size_t b) {
    if (prev != NONE) ++links_[prev].refs;
    Link link{prev, 1, a, b};
    if (free_ != NONE) {
      std::uint32_t id = free_;
      free_ = links_[id].prev;
      links_[id] = link;
      return id;
    }
    links_.push_back(link);
    return static_cast<std::uint32_t>(links_.size() - 1);
  }

  /// Drops one reference; a link nobody holds goes back to the free list and
  /// drops its own reference on its predecessor.
  void release(std::uint32_t id) {
    while (id != NONE && --links_[id].refs == 0) {
      std::uint32_t prev = links_[id].prev;
      links_[id].prev = free_;
      free_ = id;
      id = prev;
    }
  }

  const Link& operator[](std::uint32_t id) const { return links_[id]; }

 private:
  std::vector<Link> links_;
  std::uint32_t free_ = NONE;
};

}  // namespace

namespace diff_detail {

Matches lcs(const Lines& a, const Lines& b) {
  // Signed bounds: the finish indices are -1 for an empty list.
  std::ptrdiff_t astart = 0;
  std::ptrdiff_t bstart = 0;
  std::ptrdiff_t afinish = static_cast<std::ptrdiff_t>(a.size()) - 1;
  std::ptrdiff_t bfinish = static_cast<std::ptrdiff_t>(b.size()) - 1;
  Matches matches(a.size());

  // A common head and tail are matched outright; in a mirrored request they
  // are most of the text, so the search below sees only the changed middle.
  while (astart <= afinish && bstart <= bfinish && a[astart] == b[bstart]) {
    matches[astart] = static_cast<std::size_t>(bstart);
    ++astart;
    ++bstart;
  }
  while (astart <= afinish && bstart <= bfinish && a[afinish] == b[bfinish]) {
    matches[afinish] = static_cast<std::size_t>(bfinish);
    --afinish;
    --bfinish;
  }

  if (astart <= afinish && bstart <= bfinish) {
    // Ascending positions of every distinct line of the middle of b.
    std::unordered_map<std::string_view, std::vector<std::size_t>> reverse_hash;
    reverse_hash.reserve(static_cast<std::size_t>(bfinish - bstart + 1));
    for (std::ptrdiff_t j = bstart; j <= bfinish; ++j) reverse_hash[b[j]].push_back(static_cast<std::size_t>(j));

    // thresh[k]: the smallest b position that ends a common subsequence of
    // length k + 1 found so far; links[k]: the chain of that subsequence.
    std::vector<std::size_t> thresh;
    std::vector<std::uint32_t> links;
    LinkPool pool;

    for (std::ptrdiff_t i = astart; i <= afinish; ++i) {
      auto found = reverse_hash.find(a[i]);
      if (found == reverse_hash.end()) continue;
      const std::vector<std::size_t>& positions = found->second;
      std::optional<std::size_t> k;
      // From the highest b position down, so that one line of a extends at
      // most one chain per length.
      for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
        std::size_t j = *it;
        if (k && *k > 0 && thresh[*k] > j && thresh[*k - 1] < j)
          thresh[*k] = j;
        else
          k = replacenextlarger(thresh, j, k);
        if (k) {
          std::uint32_t prev = *k > 0 ? links[*k - 1] : LinkPool::NONE;
          std::uint32_t link = pool.make(prev, static_cast<std::size_t>(i), j);
          if (*k < links.size()) {
            pool.release(links[*k]);
            links[*k] = link;
          } else {
            links.push_back(link);
          }
        }
      }
    }

    if (!thresh.empty()) {
      for (std::uint32_t id = links[thresh.size() - 1]; id != LinkPool::NONE; id = pool[id].prev)
        matches[pool[id].a] = pool[id].b;
    }
  }

  std::size_t length = matches.size();
  while (length > 0 && !matches[length - 1]) --length;
  matches.resize(length);
  return matches;
}

std::optional<std::size_t> replacenextlarger(std::vector<std::size_t>& thresh, std::size_t value,
                                             std::optional<std::size_t> high) {
  std::size_t hi = high ? *high : thresh.size();
  if (thresh.empty() || value > thresh.back()) {
    thresh.push_back(value);
    return thresh.size() - 1;
  }
  std::size_t low = 0;
  while (low < hi) {
    std::size_t index = (low + hi) / 2;
    if (thresh[index] == value) return std::nullopt;
    if (value > thresh[index])
      low = index + 1;
    else
      hi = index;
  }
  thresh[low] = value;
  return low;
}

std::vector<Diff::Hunk> makediff(const Lines& a, const Lines& b, const Matches& matches) {
  std::vector<Diff::Hunk> hunks;
  Diff::Hunk hunk;
  auto close = [&] {
    if (!hunk.empty()) {
      hunks.push_back(std::move(hunk));
      hunk.clear();
    }
  };

  std::size_t ai = 0;
  std::size_t bi = 0;
  for (; ai < matches.size(); ++ai) {
    if (matches[ai]) {
      std::size_t m = *matches[ai];
      for (; bi < m; ++bi) hunk.push_back({'+', bi, b[bi]});
      close();
      bi = m + 1;
    } else {
      hunk.push_back({'-', ai, a[ai]});
    }
  }
  for (; ai < a.size(); ++ai) hunk.push_back({'-', ai, a[ai]});
  for (; bi < b.size(); ++bi) hunk.push_back({'+', bi, b[bi]});
  close();
  return hunks;
}

std::string diffrange(long long x, long long y) {
  if (x == y) return std::to_string(x);
  return std::to_string(x) + "," + std::to_string(y);
}

}  // namespace diff_detail

Diff::Diff(const Lines& a, const Lines& b) : hunks_(diff_detail::makediff(a, b, diff_detail::lcs(a, b))) {}

std::vector<std::string> Diff::notes() const {
  std::vector<std::string> out;
  // Lines added minus lines removed so far: turns an index of one list into
  // the matching line number of the other.
  long long offset = 0;
  for (const Hunk& hunk : hunks_) {
    long long first = static_cast<long long>(hunk.front().index);
    long long removed = 0;
    long long added = 0;
    for (const Entry& entry : hunk) (entry.action == '-' ? removed : added) += 1;

    if (added == 0) {
      out.push_back(diff_detail::diffrange(first + 1, first + removed) + "d" + std::to_string(first + offset));
    } else if (removed == 0) {
      out.push_back(std::to_string(first - offset) + "a" + diff_detail::diffrange(first + 1, first + added));
    } else {
      out.push_back(diff_detail::diffrange(first + 1, first + removed) + "c" +
                    diff_detail::diffrange(first + offset + 1, first + offset + added));
    }
    offset += added - removed;
  }
  return out;
}

const std::string& Diff::to_diff() {
  diff_out_.clear();
  const std::vector<std::string> hunk_notes = notes();
  for (size_t h = 0; h < hunks_.size(); ++h) {
    diff_out_ += "--";
    diff_out_ += hunk_notes[h];
    diff_out_ += "--\n";
    for (const Entry& entry : hunks_[h]) {
      diff_out_ += entry.action == '-' ? SENT_LABEL : RECEIVED_LABEL;
      diff_out_ += entry.line;
    }
  }
  return diff_out_;
}

}  // namespace sondar
