// Seed texts: one write per line, "AREA OFFSET HEXBYTES...", e.g. "DB1 0 01 02 03" or "M 10 ff".

#include <charconv>
#include <sstream>

#include "base/sprintf.h"
#include "tools/s7sim/s7sim.h"

namespace s7sim {
namespace {

// The whole word must be a decimal number that fits T: for a uint16_t "12x" leaves a rest, "70000"
// is out of range and "-1" is no match, so all three fail.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Letter case does not matter: "db7" gives kDB and 7. A bare "DB" is too short for the block
// branch, matches no single letter and is refused. For the other areas db is 0.
bool ParseArea(const std::string& word, Area& area, uint16_t& db) {
  std::string w;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char ch : word) w.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  db = 0;
  if (w.size() > 2 && w.compare(0, 2, "DB") == 0) {
    area = Area::kDB;
    return ParseNumber(std::string_view(w).substr(2), db);
  }
  if (w == "M") area = Area::kFlags;
  else if (w == "I" || w == "E") area = Area::kInputs;
  else if (w == "Q" || w == "A") area = Area::kOutputs;
  else if (w == "T") area = Area::kTimers;
  else if (w == "C" || w == "Z") area = Area::kCounters;
  else return false;
  return true;
}

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

// A line is parsed in full before its Write, so a bad token leaves that line without effect. The
// first error ends the run.
base::Error Server::Seed(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  // Counting in the loop header includes blank and comment lines, which continue below.
  for (int number = 1; std::getline(lines, line); ++number) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string area_word, offset_word, word;
    // Extraction skips white space, so a carriage return from a CRLF file does no harm.
    if (!(words >> area_word)) continue;  // blank or comment
    Area area;
    uint16_t db;
    std::size_t offset;
    if (!ParseArea(area_word, area, db)) {
      return base::Errorf("s7sim: seed line %d: unknown area %q", number, area_word);
    }
    if (!(words >> offset_word) || !ParseNumber(std::string_view(offset_word), offset)) {
      return base::Errorf("s7sim: seed line %d: offset missing or not a decimal number", number);
    }
    base::Bytes data;
    while (words >> word) {  // a token is one or more hex bytes: "01", "0a0b0c"
      // The even length also keeps word[k + 1] inside the word. "0a0b" adds 0x0A and 0x0B.
      if (word.size() % 2 != 0) return base::Errorf("s7sim: seed line %d: odd hex %q", number, word);
      for (std::size_t k = 0; k < word.size(); k += 2) {
        const int hi = HexDigit(word[k]), lo = HexDigit(word[k + 1]);
        if (hi < 0 || lo < 0) return base::Errorf("s7sim: seed line %d: bad hex %q", number, word);
        data.push_back(static_cast<uint8_t>(hi << 4 | lo));
      }
    }
    if (base::Error err = Write(area, db, offset, data)) {
      return base::Errorf("%s (seed line %d)", err.Text(), number);
    }
  }
  return {};
}

}  // namespace s7sim
