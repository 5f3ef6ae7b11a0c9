#include "app/error_rate.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "transcription/text_util.h"

namespace velto::app {
namespace {

constexpr std::size_t kListLimit = 10;

// The code points of a text, lower-cased by the simple case mapping; a byte that is not valid
// UTF-8 counts as one U+FFFD.
std::vector<std::uint32_t> LowerCodePoints(std::string_view text) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    transcription::text::CodePoint cp = transcription::text::DecodeAt(text, pos);
    pos += static_cast<std::size_t>(cp.length);
    UChar32 c = cp.valid ? static_cast<UChar32>(cp.value) : 0xFFFD;
    out.push_back(static_cast<std::uint32_t>(u_tolower(c)));
  }
  return out;
}

// Numbers the distinct words of both lists in order of first appearance.
struct Numbered {
  std::vector<std::uint32_t> ref, hyp;
};
Numbered NumberWords(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::unordered_map<std::string_view, std::uint32_t> ids;
  auto number = [&](const std::vector<std::string>& words) {
    std::vector<std::uint32_t> out;
    out.reserve(words.size());
    for (const auto& w : words) {
      auto [it, added] = ids.try_emplace(w, static_cast<std::uint32_t>(ids.size()));
      out.push_back(it->second);
    }
    return out;
  };
  Numbered n;
  n.ref = number(ref);
  n.hyp = number(hyp);
  return n;
}

// The distinct words of `words` that `other` lacks, in order of first appearance, at most ten.
std::vector<std::string> Lacking(const std::vector<std::string>& words,
                                 const std::vector<std::string>& other) {
  std::unordered_set<std::string_view> present(other.begin(), other.end());
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (out.size() == kListLimit) break;
    if (present.contains(w) || !seen.insert(w).second) continue;
    out.push_back(w);
  }
  return out;
}

double Rate(std::size_t distance, std::size_t length) {
  if (length == 0) return 0;
  return std::min(1.0, static_cast<double>(distance) / static_cast<double>(length));
}

Json ListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return Json(list);
}

}  // namespace

Json ToJson(const WERResult& r) {
  Json j = Json::object();
  j["wer"] = r.wer;
  j["cer"] = r.cer;
  j["accuracy"] = r.accuracy;
  j["refWords"] = r.ref_words;
  j["hypWords"] = r.hyp_words;
  j["missing"] = ListOrNull(r.missing);
  j["extra"] = ListOrNull(r.extra);
  return j;
}

std::vector<std::string> NormalizeAndTokenize(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::uint32_t c : LowerCodePoints(text)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'';
    if (keep) {
      word += static_cast<char>(c);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Myers' bit-vector algorithm in its block form: the rows of the distance table (symbols of
// `a`) are taken 64 at a time; each block of rows sweeps every column (symbols of `b`) keeping
// only its vertical deltas as two words, and hands the horizontal delta at its bottom row to
// the next block. The result equals the textbook table's last cell; the memory is one delta per
// column and one match mask per distinct symbol.
std::size_t EditDistance(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  // Dense symbol numbers, so that the match masks are an array.
  std::unordered_map<std::uint32_t, std::uint32_t> dense;
  auto densify = [&](std::span<const std::uint32_t> s) {
    std::vector<std::uint32_t> out;
    out.reserve(s.size());
    for (std::uint32_t c : s) out.push_back(dense.try_emplace(c, static_cast<std::uint32_t>(dense.size())).first->second);
    return out;
  };
  const std::vector<std::uint32_t> rows = densify(a);
  const std::vector<std::uint32_t> cols = densify(b);
  std::vector<std::uint64_t> peq(dense.size(), 0);
  // hdelta[j]: D[r][j+1] - D[r][j] at the bottom row r of the blocks done so far; row 0 is
  // 0, 1, 2, ..., so every delta starts at +1.
  std::vector<std::int8_t> hdelta(cols.size(), 1);
  const std::size_t m = rows.size();
  for (std::size_t top = 0; top < m; top += 64) {
    const std::size_t height = std::min<std::size_t>(64, m - top);
    for (std::size_t i = 0; i < height; ++i) peq[rows[top + i]] |= std::uint64_t{1} << i;
    const std::uint64_t bottom = std::uint64_t{1} << (height - 1);
    // Column 0 is 0, 1, 2, ...: every vertical delta is +1.
    std::uint64_t pv = ~std::uint64_t{0};
    std::uint64_t mv = 0;
    for (std::size_t j = 0; j < cols.size(); ++j) {
      std::uint64_t eq = peq[cols[j]];
      const int hin = hdelta[j];
      const std::uint64_t xv = eq | mv;
      if (hin < 0) eq |= 1;
      const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
      std::uint64_t ph = mv | ~(xh | pv);
      std::uint64_t mh = pv & xh;
      hdelta[j] = static_cast<std::int8_t>((ph & bottom) ? 1 : (mh & bottom) ? -1 : 0);
      ph <<= 1;
      mh <<= 1;
      if (hin < 0) {
        mh |= 1;
      } else if (hin > 0) {
        ph |= 1;
      }
      pv = mh | ~(xv | ph);
      mv = ph & xv;
    }
    for (std::size_t i = 0; i < height; ++i) peq[rows[top + i]] = 0;
  }
  // D[m][n] = D[m][0] + the deltas along the last row.
  long long d = static_cast<long long>(m);
  for (std::int8_t h : hdelta) d += h;
  return static_cast<std::size_t>(d);
}

WERResult CalculateWER(std::string_view reference, std::string_view hypothesis) {
  WERResult r;
  const std::vector<std::string> ref_words = NormalizeAndTokenize(reference);
  const std::vector<std::string> hyp_words = NormalizeAndTokenize(hypothesis);
  {
    Numbered n = NumberWords(ref_words, hyp_words);
    r.wer = Rate(EditDistance(n.ref, n.hyp), ref_words.size());
  }
  {
    const std::vector<std::uint32_t> ref_chars = LowerCodePoints(reference);
    const std::vector<std::uint32_t> hyp_chars = LowerCodePoints(hypothesis);
    r.cer = Rate(EditDistance(ref_chars, hyp_chars), ref_chars.size());
  }
  r.missing = Lacking(ref_words, hyp_words);
  r.extra = Lacking(hyp_words, ref_words);
  r.accuracy = (1 - r.wer) * 100;
  r.ref_words = static_cast<std::int64_t>(ref_words.size());
  r.hyp_words = static_cast<std::int64_t>(hyp_words.size());
  return r;
}

}  // namespace velto::app
