// The steps of the line diff, apart from its interface so that their tests
// can drive them one by one. Only diff.cc and its tests include this.

#ifndef SONDAR_DIFF_DIFF_DETAIL_H_
#define SONDAR_DIFF_DIFF_DETAIL_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "diff/diff.h"

namespace sondar::diff_detail {

/// For each index of a, the index of b it is matched to, or nothing. Its
/// length is one more than the highest matched index of a (0 when none).
using Matches = std::vector<std::optional<std::size_t>>;

/// A longest common subsequence of a and b as a match vector; matches
/// increase strictly in both lists.
Matches lcs(const Lines& a, const Lines& b);

/// Places value in the strictly increasing list thresh, searching below
/// high (the whole list when nothing): appends it when it is greater than
/// every element, answers nothing when it is already there, else overwrites
/// the first greater element. Answers the index written to.
std::optional<std::size_t> replacenextlarger(std::vector<std::size_t>& thresh, std::size_t value,
                                             std::optional<std::size_t> high);

/// Groups the lines that matches leaves unmatched into hunks.
std::vector<Diff::Hunk> makediff(const Lines& a, const Lines& b, const Matches& matches);

/// "x" when x equals y, else "x,y".
std::string diffrange(long long x, long long y);

}  // namespace sondar::diff_detail

#endif  // SONDAR_DIFF_DIFF_DETAIL_H_
