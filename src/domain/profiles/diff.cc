/*
 * Turns two texts into a unified diff. Both are cut into lines, equal lines get equal numbers, and
 * a recursive search over those numbers marks the lines found on one side only. A walk over the
 * marks then builds one list of kept, removed and added lines, from which hunks are cut and
 * printed. The lines are views into copies held by UnifiedDiff, so these copies must stay
 * unchanged until the text is built.
 */
#include "domain/profiles/diff.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace domain::profiles {
namespace {

// Lines cut after each line feed, the last piece completed with one.
std::vector<std::string_view> Lines(std::string_view text, std::string& storage) {
  // The views returned point into `storage`, so the caller must keep it alive and unmodified while
  // using them.
  storage.assign(text);
  storage += '\n';
  std::vector<std::string_view> out;
  std::string_view rest = storage;
  // The appended line feed closes the piece after the last original one.
  while (!rest.empty()) {
    // The search always finds a line feed because the storage ends in one. "a\nb" gives two
    // pieces, "a\nb\n" three, and empty text a single blank one.
    size_t nl = rest.find('\n');
    out.push_back(rest.substr(0, nl + 1));
    rest.remove_prefix(nl + 1);
  }
  return out;
}

// Myers' linear-space algorithm: the middle snake of each box, recursively, marking the lines
// each side does not share.
class Differ {
 public:
  // Both inputs are held by reference and must outlive the Differ.
  Differ(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), gone_(a.size(), false), added_(b.size(), false) {
    // Diagonals run below zero, so `offset_` shifts them to valid indexes. With 3 and 2 lines, max
    // is 7: 15 slots, diagonal 0 in slot 7. The recursion can share the two arrays because
    // MiddleSnake has finished with them before Compare descends.
    size_t max = a.size() + b.size() + 2;
    fwd_.assign(2 * max + 1, 0);
    rev_.assign(2 * max + 1, 0);
    offset_ = static_cast<int64_t>(max);
  }
  void Run() { Compare(0, static_cast<int64_t>(a_.size()), 0, static_cast<int64_t>(b_.size())); }
  const std::vector<bool>& gone() const { return gone_; }
  const std::vector<bool>& added() const { return added_; }

 private:
  // Works on half-open ranges. Equal lines at both ends are trimmed first; if one side is then
  // empty, the rest of the other is marked. Otherwise at least two edits remain, which keeps the
  // split point off the corners and lets the recursion end.
  void Compare(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    while (a0 < a1 && b0 < b1 && a_[a0] == b_[b0]) ++a0, ++b0;
    while (a0 < a1 && b0 < b1 && a_[a1 - 1] == b_[b1 - 1]) --a1, --b1;
    if (a0 == a1) {
      for (int64_t j = b0; j < b1; ++j) added_[j] = true;
      return;
    }
    if (b0 == b1) {
      for (int64_t i = a0; i < a1; ++i) gone_[i] = true;
      return;
    }
    auto [x, y] = MiddleSnake(a0, a1, b0, b1);
    Compare(a0, x, b0, y);
    Compare(x, a1, y, b1);
  }

  // A point on an optimal path through the box, splitting it into two smaller ones.
  std::pair<int64_t, int64_t> MiddleSnake(int64_t a0, int64_t a1, int64_t b0, int64_t b1) {
    // x counts lines taken from a, y lines from b, and k is x - y. The far corner lies on diagonal
    // delta, so diagonal k of the backward search is delta - k of the forward one.
    const int64_t n = a1 - a0, m = b1 - b0, delta = n - m;
    const bool odd = (delta & 1) != 0;
    const int64_t dmax = (n + m + 1) / 2;
    // Seeds round 0 so that it starts at x = 0. Other leftovers of an earlier box do no harm: each
    // round reads only slots written for this box.
    fwd_[offset_ + 1] = 0;
    rev_[offset_ + 1] = 0;
    for (int64_t d = 0; d <= dmax; ++d) {
      for (int64_t k = -d; k <= d; k += 2) {
        // Either an added line (from k + 1, x unchanged) or a removed one (from k - 1, x plus
        // one), whichever gets further along a.
        int64_t x = (k == -d || (k != d && fwd_[offset_ + k - 1] < fwd_[offset_ + k + 1])) ? fwd_[offset_ + k + 1]
                                                                                           : fwd_[offset_ + k - 1] + 1;
        int64_t y = x - k;
        while (x < n && y < m && a_[a0 + x] == b_[b0 + y]) ++x, ++y;
        fwd_[offset_ + k] = x;
        // With an odd delta the searches meet in the forward pass, against backward values of the
        // previous round, hence the bound d - 1.
        if (odd && k - delta >= -(d - 1) && k - delta <= d - 1 && x + rev_[offset_ + delta - k] >= n) {
          return {a0 + x, b0 + y};
        }
      }
      for (int64_t k = -d; k <= d; k += 2) {
        int64_t x = (k == -d || (k != d && rev_[offset_ + k - 1] < rev_[offset_ + k + 1])) ? rev_[offset_ + k + 1]
                                                                                           : rev_[offset_ + k - 1] + 1;
        int64_t y = x - k;
        while (x < n && y < m && a_[a1 - 1 - x] == b_[b1 - 1 - y]) ++x, ++y;
        rev_[offset_ + k] = x;
        if (!odd && delta - k >= -d && delta - k <= d && x + fwd_[offset_ + delta - k] >= n) {
          return {a1 - x, b1 - y};
        }
      }
    }
    return {a0 + n / 2, b0 + m / 2};  // not reached: some d ends the search
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> gone_, added_;
  // The furthest x reached on each diagonal, from the start and from the end of the box.
  std::vector<int64_t> fwd_, rev_;
  int64_t offset_ = 0;
};

// `start` counts from zero: (1, 7) gives "2,7", (0, 1) gives "1" and (0, 0) gives "0,0".
std::string Range(size_t start, size_t count) {
  // A hunk side without lines names the line before it.
  if (count == 1) return std::to_string(start + 1);
  return std::to_string(count == 0 ? start : start + 1) + "," + std::to_string(count);
}

}  // namespace

base::Result<std::string> UnifiedDiff(const FileSide& from, const FileSide& to) {
  if (from.present == to.present && from.content == to.content) return std::string();
  std::string a_text, b_text;
  std::vector<std::string_view> a = Lines(from.content, a_text);
  std::vector<std::string_view> b = Lines(to.content, b_text);
  // One map serves both sides, so equal text has the same number in each. A new line gets the
  // current map size: "a", "b" against "a", "c" become 0, 1 and 0, 2.
  std::unordered_map<std::string_view, int> ids;
  auto intern = [&ids](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (std::string_view l : lines) out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
    return out;
  };
  std::vector<int> ai = intern(a), bi = intern(b);
  Differ differ(ai, bi);
  differ.Run();
  const std::vector<bool>& gone = differ.gone();
  const std::vector<bool>& added = differ.added();

  // The edit script as one walk: kept lines advance both sides.
  struct Op {
    char kind;  // ' ', '-', '+'
    // The positions of both sides at this step, also for the side the step does not advance; a
    // hunk takes its start lines from them.
    size_t i, j;
  };
  std::vector<Op> ops;
  // Removals are tested first, so a replaced line prints its old text before the new. Lines
  // unmarked on both sides pair up one to one, which keeps both indexes in range in the last
  // branch.
  for (size_t i = 0, j = 0; i < a.size() || j < b.size();) {
    if (i < a.size() && gone[i]) {
      ops.push_back({'-', i++, j});
    } else if (j < b.size() && added[j]) {
      ops.push_back({'+', i, j++});
    } else {
      ops.push_back({' ', i++, j++});
    }
  }
  constexpr size_t kContext = 3;
  std::string out;
  size_t k = 0;
  while (k < ops.size()) {
    while (k < ops.size() && ops[k].kind == ' ') ++k;
    if (k == ops.size()) break;
    size_t begin = k >= kContext ? k - kContext : 0;
    // The hunk runs on while the next change is at most two contexts away.
    size_t end = k;
    // Six kept lines between two changes keep them in one hunk, seven split them. With changes at
    // 10 and 18 the first hunk ends after 13 and the second begins at 15, so hunks never overlap.
    for (size_t last_change = k; end < ops.size(); ++end) {
      if (ops[end].kind != ' ') last_change = end;
      if (end - last_change > 2 * kContext) break;
    }
    // Steps back to just past the last change, since the scan may have run over more kept lines
    // than the context allows.
    size_t last_change = end;
    while (last_change > begin && ops[last_change - 1].kind == ' ') --last_change;
    end = std::min(ops.size(), last_change + kContext);
    size_t a_start = ops[begin].i, b_start = ops[begin].j, a_count = 0, b_count = 0;
    std::string body;
    for (size_t x = begin; x < end; ++x) {
      const Op& op = ops[x];
      body += op.kind;
      body += op.kind == '+' ? b[op.j] : a[op.i];
      if (op.kind != '+') ++a_count;
      if (op.kind != '-') ++b_count;
    }
    // The file header goes out with the first hunk only, so texts without a change leave the
    // result empty.
    if (out.empty()) {
      out.append("--- ").append(from.label).append("\n+++ ").append(to.label).append("\n");
    }
    out += "@@ -" + Range(a_start, a_count) + " +" + Range(b_start, b_count) + " @@\n";
    out += body;
    k = end;
  }
  return out;
}

}  // namespace domain::profiles
