/*
 * Reads the PromQL expressions out of a Grafana dashboard's JSON and a Prometheus rules file, and
 * handles them as plain text. DashboardQueries and ReadRules each turn a file into a flat list of
 * Query entries or an error. MetricNames scans an expression from left to right with a small
 * hand-written lexer, whose helpers take an index and return the next one to read. WithAllSelected
 * replaces the dashboard's variables so that Prometheus can run the text.
 */
#include "tests/monitoring/queries.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace monitoring {
namespace {

// A colon may stand in metric names, as recording rules use it; the cast avoids undefined
// behaviour on a negative char.
bool NameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':'; }
bool NameChar(char c) { return NameStart(c) || std::isdigit(static_cast<unsigned char>(c)); }

// Words that are never a metric name where they stand.
const std::set<std::string> kKeywords = {
    "and", "or", "unless", "by", "without", "on", "ignoring", "group_left", "group_right", "bool", "offset", "inf", "nan",
    "atan2", "sum", "min", "max", "avg", "group", "stddev", "stdvar", "count", "count_values", "bottomk", "topk",
    "quantile"};
// Keywords followed by a list of label names.
const std::set<std::string> kLabelLists = {"by", "without", "on", "ignoring", "group_left", "group_right"};

bool Quote(char c) { return c == '"' || c == '\'' || c == '`'; }

// The position after the string literal that starts at `open` (raw in backquotes, else escaped).
std::size_t AfterString(const std::string& s, std::size_t open) {
  std::size_t i = open + 1;
  for (; i < s.size() && s[i] != s[open]; ++i)
    if (s[i] == '\\' && s[open] != '`') ++i;
  // An unterminated literal, or a backslash as the last character, takes i to the end or past it;
  // the clamp keeps the result within the string.
  return std::min(i + 1, s.size());
}

// The position after the bracket that closes the one at `open`, skipping strings inside.
std::size_t Closing(const std::string& s, std::size_t open) {
  // Brackets of the kind found at open are the ones counted, the opener itself raising depth to 1.
  // In {a=~"x}"} the brace in the string is skipped and the last one closes.
  const char opener = s[open];
  const char closer = opener == '{' ? '}' : opener == '[' ? ']' : ')';
  int depth = 0;
  for (std::size_t i = open; i < s.size();) {
    if (Quote(s[i])) {
      i = AfterString(s, i);
      continue;
    }
    if (s[i] == opener) ++depth;
    else if (s[i] == closer && --depth == 0) return i + 1;
    ++i;
  }
  return s.size();
}

std::size_t SkipBlanks(const std::string& s, std::size_t i) {
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

}  // namespace

// For sum by (plc) (rate(x_total[5m])) the scan drops sum as a keyword, jumps over (plc) and
// passes rate because a parenthesis follows; x_total is kept and [5m] skipped. Every branch moves
// i forward, which is what ends the loop.
std::set<std::string> MetricNames(const std::string& expr) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < expr.size();) {
    const char c = expr[i];
    if (Quote(c)) {
      i = AfterString(expr, i);
    } else if (c == '{' || c == '[') {
      i = Closing(expr, i);
    } else if (c == '#') {  // a comment, to the end of its line
      i = std::min(expr.find('\n', i), expr.size());
    } else if (c == '$') {  // a Grafana variable: $name or ${name}
      ++i;
      if (i < expr.size() && expr[i] == '{') i = Closing(expr, i);
      else while (i < expr.size() && NameChar(expr[i])) ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {  // a number or a duration
      while (i < expr.size() && (NameChar(expr[i]) || expr[i] == '.')) ++i;
    } else if (NameStart(c)) {
      const std::size_t start = i;
      while (i < expr.size() && NameChar(expr[i])) ++i;
      const std::string word = expr.substr(start, i - start);
      const std::size_t next = SkipBlanks(expr, i);
      const bool call = next < expr.size() && expr[next] == '(';
      // A label list is skipped whole, or its labels would be taken for metrics. After a function
      // name i stays in front of the parenthesis, so the arguments are scanned in the next rounds.
      if (kLabelLists.count(word) && call) i = Closing(expr, next);
      else if (!call && !kKeywords.count(word)) names.insert(word);
    } else {
      ++i;
    }
  }
  return names;
}

// plc=~"$plc" becomes plc=~".*", which under a regex matcher accepts every value;
// [$__rate_interval] with a window of 4s becomes [4s].
std::string WithAllSelected(std::string expr, const std::string& rateInterval) {
  expr = std::regex_replace(expr, std::regex(R"(\$__rate_interval|\$\{__rate_interval\})"), rateInterval);
  return std::regex_replace(expr, std::regex(R"(\$\{?(instance|plc|device)\}?)"), ".*");
}

base::Result<std::vector<Query>> DashboardQueries(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Error("cannot read " + path);
  const nlohmann::json dashboard = nlohmann::json::parse(in, nullptr, false);
  if (dashboard.is_discarded() || !dashboard.is_object()) return base::Error(path + ": not a JSON object");
  if (!dashboard.contains("panels") || !dashboard["panels"].is_array()) return base::Error(path + ": no panels");

  std::vector<Query> out;
  std::vector<nlohmann::json> panels(dashboard["panels"].begin(), dashboard["panels"].end());
  // The list grows while it is walked: a row's inner panels are appended and handled after the
  // top-level ones. An index survives that growth, an iterator would not.
  for (std::size_t i = 0; i < panels.size(); ++i) {
    const auto& panel = panels[i];
    const std::string title = panel.value("title", "");
    if (panel.value("type", "") == "row") {
      // value() returns a copy, so this loop survives push_back moving the vector's storage. The
      // reference panel may dangle from then on, so nothing may read it before the continue.
      for (const auto& inner : panel.value("panels", nlohmann::json::array())) panels.push_back(inner);
      continue;
    }
    if (panel.value("/datasource/uid"_json_pointer, "") != "${datasource}")
      return base::Error("panel \"" + title + "\" does not read the datasource variable");
    const auto targets = panel.value("targets", nlohmann::json::array());
    if (targets.empty()) return base::Error("panel \"" + title + "\" has no query");
    for (const auto& target : targets) {
      if (!target.contains("expr") || !target["expr"].is_string())
        return base::Error("panel \"" + title + "\" has a target without expr");
      out.push_back({"panel \"" + title + "\" " + target.value("refId", ""), target["expr"], title, target.value("legendFormat", "")});
    }
  }
  // The greedy group reaches to the last comma: label_values(up{a="x",b="y"}, plc) captures
  // up{a="x",b="y"}. The form without a selector does not match and is an error.
  const std::regex labelValues(R"(^\s*label_values\((.*),\s*[a-zA-Z_]\w*\s*\)\s*$)");
  for (const auto& variable : dashboard.value("/templating/list"_json_pointer, nlohmann::json::array())) {
    if (variable.value("type", "") != "query") continue;
    const std::string name = variable.value("name", "");
    const auto& query = variable["query"];
    const std::string text = query.is_object() ? query.value("query", "") : query.is_string() ? query.get<std::string>() : "";
    std::smatch m;
    if (!std::regex_match(text, m, labelValues)) return base::Error("variable " + name + ": not label_values(selector, label)");
    out.push_back({"variable " + name, m[1], "", ""});
  }
  return out;
}

base::Result<Rules> ReadRules(const std::string& path) {
  try {
    const YAML::Node file = YAML::LoadFile(path);
    Rules rules;
    for (const auto& group : file["groups"]) {
      for (const auto& rule : group["rules"]) {
        const std::string expr = rule["expr"].as<std::string>();
        // A record key marks a recording rule. A rule without one must have an alert name, since
        // converting a missing node throws and ends in the catch below.
        if (rule["record"]) {
          rules.recorded.insert(rule["record"].as<std::string>());
          rules.queries.push_back({"record " + rule["record"].as<std::string>(), expr, "", ""});
        } else {
          rules.alerts.push_back(rule["alert"].as<std::string>());
          rules.queries.push_back({"rule " + rules.alerts.back(), expr, "", ""});
        }
      }
    }
    if (rules.alerts.empty()) return base::Error(path + ": no alert rules");
    return rules;
  } catch (const YAML::Exception& e) {
    return base::Error(path + ": " + e.what());
  }
}

}  // namespace monitoring
