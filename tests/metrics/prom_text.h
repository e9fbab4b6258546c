/*
 * Parse reads the text in a single pass, one line at a time. It carries the declared types, the
 * family being read and the families already left behind, so most rules are checked on the line
 * that breaks them. The helpers in detail cut out names, convert values and map a suffixed sample
 * name to its family. Whether a histogram is complete shows only at the end, so its buckets are
 * gathered on the way and checked after the last line. The first fault ends the reading; otherwise
 * the caller gets a map to look samples up by their rendered series name.
 */
#pragma once
// A strict reader of the Prometheus text format 0.0.4, for checking what /metrics serves: every line
// must be a HELP, TYPE or sample line of the exact grammar, each family's TYPE comes once and before
// its samples (a sample without one is refused), a family's samples are contiguous, no series repeats, and every histogram's buckets
// are cumulative, end in +Inf and agree with its _count.

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/strconv.h"

namespace promtest {

// Series as "name{a="x",b="y"}" ("name{}" without labels), labels in written order, values escaped
// again as the format does.
using Samples = std::map<std::string, double>;

namespace detail {

// A digit is refused only as the first character. Colons pass for metric names but not for label
// names.
inline bool NameChar(char c, bool first, bool colons) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colons && c == ':') ||
         (!first && c >= '0' && c <= '9');
}

// Reads a name at pos; empty when there is none.
inline std::string Name(const std::string& s, std::size_t& pos, bool colons) {
  // For "1x" the loop stops at once because a digit may not come first: pos stays where it was and
  // the result is empty.
  const std::size_t start = pos;
  while (pos < s.size() && NameChar(s[pos], pos == start, colons)) ++pos;
  return s.substr(start, pos - start);
}

// The special values must be spelled exactly so. The character check keeps spellings such as
// "inf", "nan" or "0x10" from reaching ParseFloat, whatever it would make of them.
inline std::optional<double> Value(const std::string& t) {
  if (t == "NaN") return NAN;
  if (t == "+Inf") return INFINITY;
  if (t == "-Inf") return -INFINITY;
  if (t.empty() || t.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  auto v = base::ParseFloat(t, 64);
  return v.ok() ? std::optional<double>(*v) : std::nullopt;
}

// The family a sample name belongs to, given the declared types.
inline std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  // The suffix is dropped only if what remains is declared as a histogram. With "# TYPE h
  // histogram", h_count belongs to h; a counter named jobs_count, with no histogram jobs, is its
  // own family.
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string sfx = suffix;
    // The name must be longer than the suffix, so a metric called just "_sum" never gives an empty
    // base.
    if (name.size() > sfx.size() && name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0) {
      const std::string base = name.substr(0, name.size() - sfx.size());
      if (auto t = types.find(base); t != types.end() && t->second == "histogram") return base;
    }
  }
  return name;
}

}  // namespace detail

// The samples of `text`, or the first fault found (with its line number).
inline base::Result<Samples> Parse(const std::string& text) {
  using detail::Name;
  std::map<std::string, std::string> types;
  // A family enters finished when another family's samples follow it; meeting it again after that
  // breaks contiguity.
  std::set<std::string> helped, finished, sampled;
  std::string current;  // the family whose samples are being read
  Samples out;
  // Per histogram series (without le): the bucket counts in written order with their bounds.
  std::map<std::string, std::vector<std::pair<double, double>>> buckets;
  // getline returns a last line the same way with or without its line feed, so this has to be
  // checked on the whole text. Empty text passes and gives an empty map.
  if (!text.empty() && text.back() != '\n') return base::Error("text does not end in a line feed");
  std::istringstream lines(text);
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    ++n;
    auto fail = [&](const std::string& why) { return base::Error("line " + std::to_string(n) + ": " + why + ": " + line); };
    if (line.empty()) continue;
    if (line[0] == '#') {
      std::istringstream words(line);
      std::string hash, kind, name;
      words >> hash >> kind >> name;
      if (hash != "#" || (kind != "HELP" && kind != "TYPE")) continue;  // a plain comment
      std::size_t p = 0;
      // Name stops at the first character that does not fit, so it equals the word only if the
      // whole word is a name. A missing word would equal its own empty name, hence the second
      // test.
      if (Name(name, p, true) != name || name.empty()) return fail("bad metric name");
      if (kind == "HELP") {
        if (!helped.insert(name).second) return fail("second HELP");
        // "# HELP " takes 7 characters, then come the name and one blank. A line without help text
        // ends before that point: "# HELP x" has 8 characters and the sum is 9, where substr would
        // throw, so min holds it at 8.
        const std::string help = line.substr(std::min(line.size(), 7 + name.size() + 1));
        for (std::size_t i = 0; i < help.size(); ++i)
          if (help[i] == '\\' && (i + 1 == help.size() || (help[i + 1] != '\\' && help[i + 1] != 'n')))
            return fail("bad escape in HELP");
          else if (help[i] == '\\') ++i;
        continue;
      }
      std::string type, rest;
      words >> type;
      if (words >> rest) return fail("text after the type");
      if (type != "counter" && type != "gauge" && type != "histogram" && type != "summary" && type != "untyped")
        return fail("unknown type");
      if (types.count(name) || sampled.count(name)) return fail("TYPE repeated or after the family's samples");
      types[name] = type;
      continue;
    }
    std::size_t p = 0;
    const std::string name = Name(line, p, true);
    if (name.empty()) return fail("no metric name");
    std::string series = name, le;
    std::string withoutLe = name;
    std::vector<std::pair<std::string, std::string>> labels;
    if (p < line.size() && line[p] == '{') {
      ++p;
      std::set<std::string> seen;
      // The loop ends at the closing brace or at the end of the line, and the check after it tells
      // the two apart. An empty list and a comma right before the brace both pass.
      while (p < line.size() && line[p] != '}') {
        const std::string label = Name(line, p, false);
        if (label.empty() || p + 1 >= line.size() || line[p] != '=' || line[p + 1] != '"') return fail("bad label");
        if (!seen.insert(label).second) return fail("label repeated");
        p += 2;
        std::string value;
        // Braces, commas and blanks are ordinary characters inside the quotes. The value is
        // collected unescaped, and p stands on the closing quote when the loop is left.
        for (;; ++p) {
          if (p >= line.size()) return fail("unterminated label value");
          if (line[p] == '"') break;
          if (line[p] == '\\') {
            // Stepping onto the escaped character here keeps \" from ending the value.
            if (++p >= line.size()) return fail("unterminated escape");
            if (line[p] == 'n') value += '\n';
            else if (line[p] == '\\' || line[p] == '"') value += line[p];
            else return fail("bad escape in label value");
          } else {
            value += line[p];
          }
        }
        ++p;
        labels.emplace_back(label, value);
        if (p < line.size() && line[p] == ',') ++p;
        else if (p >= line.size() || line[p] != '}') return fail("bad label list");
      }
      if (p >= line.size()) return fail("unterminated label list");
      ++p;
    }
    // With dropLe the le label is left out, so all buckets of one histogram series share a key:
    // h_bucket{plc="p",le="0.1"} gives h{plc="p"}. first is cleared only once a label is written,
    // so dropping a leading le leaves no stray comma.
    auto render = [](const std::string& base, const std::vector<std::pair<std::string, std::string>>& ls, bool dropLe) {
      std::string s = base + "{";
      bool first = true;
      for (const auto& [k, v] : ls) {
        if (dropLe && k == "le") continue;
        std::string esc;
        for (char c : v) esc += c == '\n' ? std::string("\\n") : c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
        s += (first ? "" : ",") + k + "=\"" + esc + "\"";
        first = false;
      }
      return s + "}";
    };
    series = render(name, labels, false);
    if (p >= line.size() || line[p] != ' ') return fail("no blank before the value");
    // Up to three words are read: the value, an optional timestamp and anything beyond, which is a
    // fault. The timestamp is checked for its characters only and then dropped.
    std::istringstream rest(line.substr(p + 1));
    std::string valueText, stamp, extra;
    rest >> valueText >> stamp >> extra;
    if (!extra.empty() || (!stamp.empty() && stamp.find_first_not_of("-0123456789") != std::string::npos))
      return fail("bad timestamp or trailing text");
    const auto value = detail::Value(valueText);
    if (!value) return fail("bad value");

    const std::string family = detail::FamilyOf(name, types);
    if (!types.count(family)) return fail("sample of a family without TYPE");
    sampled.insert(family);
    // For samples of x, y and x again, the second line moves x into finished and the third finds
    // it there.
    if (family != current) {
      if (finished.count(family)) return fail("family's samples are not contiguous");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    const auto type = types.find(family);
    if (type->second == "histogram") {
      if (name == family) return fail("histogram sample without suffix");
      const std::string key = render(family, labels, true);
      if (name == family + "_bucket") {
        std::optional<double> bound;
        for (const auto& [k, v] : labels)
          if (k == "le") bound = detail::Value(v);
        if (!bound) return fail("bucket without a valid le");
        auto& bs = buckets[key];
        // Bounds must strictly rise, so a repeated le is refused, while counts may stay level: 2
        // at le="1" and 2 at le="2" is fine.
        if (!bs.empty() && (*bound <= bs.back().first || *value < bs.back().second))
          return fail("buckets out of order or not cumulative");
        bs.emplace_back(*bound, *value);
      }
    } else if (type->second == "counter" && (*value < 0 || std::isnan(*value))) {
      // NaN is tested for separately because NaN < 0 is false.
      return fail("negative counter");
    }
    // emplace leaves an existing entry alone and reports false, which is how a repeated series
    // shows.
    if (!out.emplace(series, *value).second) return fail("series repeated");
  }
  for (const auto& [key, bs] : buckets) {
    // A family name cannot contain a brace, so the first one starts the labels even if a label
    // value has braces too. From h{plc="p"} the lookups become h_count{plc="p"} and
    // h_sum{plc="p"}.
    const std::string family = key.substr(0, key.find('{'));
    const auto count = out.find(family + "_count" + key.substr(key.find('{')));
    // Bounds rise strictly, so +Inf can only come last and the last bucket is the one to look at.
    if (bs.empty() || !std::isinf(bs.back().first)) return base::Error(key + ": no +Inf bucket");
    if (count == out.end() || count->second != bs.back().second) return base::Error(key + ": +Inf bucket is not _count");
    if (!out.count(family + "_sum" + key.substr(key.find('{')))) return base::Error(key + ": no _sum");
  }
  return out;
}

}  // namespace promtest
