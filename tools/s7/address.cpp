/*
 * Turns an address such as DB1.DBD6:REAL into an Address naming the memory area, data block,
 * offset, bit and type, or into an error that quotes the input. ParseAddress normalises the text
 * and splits it at the first colon. A Cursor then walks the location from left to right, filling
 * in the Address and yielding a Width, the size the address itself implies. That Width either
 * picks a default type or is checked by applyType against the type given. The help text on
 * accepted forms is built here too.
 */
#include "tools/s7/address.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/sprintf.h"
#include "s7/client.h"
#include "utils/data_types.h"
#include "utils/layout.h"
#include "utils/s7string.h"

namespace s7cli {

namespace {

// The type names of the codecs' table, wrapped for the help.
std::string typeNames() {
  std::string out = "types:";
  // Width of the current output line, 6 for "types:" and again for the indent after a break. At
  // 95, a name of 5 letters would give 95 + 1 + 5 = 101 and moves to the next line.
  std::size_t line = out.size();
  for (const auto& type : utils::DataTypes()) {
    std::string name(type.name);
    if (utils::NeedsAmount(&type)) name += "[n]";
    if (line + 1 + name.size() > 100) {
      out += "\n      ";
      line = 6;
    }
    out += " " + name;
    line += 1 + name.size();
  }
  return out + "\n       (STRING[n], WSTRING[n]: n characters, default 254; TIME is the 16-bit S5TIME,\n"
               "        IEC_TIME the 32-bit IEC duration)\n";
}

}  // namespace

// Built during static initialisation because it calls typeNames(), so utils::DataTypes() has to
// work before main.
const std::string kAcceptedForms =
    "accepted addresses:\n"
    "  DB1.DBX0.3  DB1.DBB2  DB1.DBW4  DB1.DBD6   data block bit, byte, word, double word\n"
    "  M0.1  MB10  MW10  MD12                     flags (marker memory)\n"
    "  I0.3  IB0  IW0  ID0    (or E0.3  EB0 ...)  inputs\n"
    "  Q0.0  QB0  QW0  QD0    (or A0.0  AB0 ...)  outputs\n"
    "  T5                                         timer cell (2 bytes)\n"
    "  C3    (or Z3)                              counter cell (2 bytes)\n"
    "each optionally followed by :TYPE, e.g. DB1.DBD6:REAL  MD4:DINT  DB2.DBB0:STRING[20]  DB1.DBD8:LREAL\n" +
    typeNames() +
    "without a type: bit BOOL, byte BYTE, word WORD, double word DWORD, timer or counter WORD (raw cell)\n";

namespace {

// The largest byte offset whose bit address still fits the telegram's 24-bit address field.
constexpr int64_t kMaxByteOffset = (int64_t{1} << 21) - 1;
constexpr int64_t kMaxNumber = 65535;  // data block, timer and counter numbers
constexpr int64_t kCellBytes = 2;
constexpr int64_t kDefaultStringLength = 254;
constexpr int64_t kTooLarge = int64_t{1} << 40;  // above every limit, far from overflowing

// A left-to-right reader over the upper-cased address.
struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  bool done() const { return pos >= s.size(); }
  std::string_view rest() const { return s.substr(pos); }
  // Moves pos only on a match, so alternatives can be tried one after another.
  bool eat(std::string_view word) {
    if (s.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
  // A decimal number; one too long for any field reads as kTooLarge. None when no digit follows.
  std::optional<int64_t> number() {
    if (done() || !std::isdigit(static_cast<unsigned char>(s[pos]))) return std::nullopt;
    // The cap applies at each digit, so no step exceeds 10 * 2^40 + 9 however long the number is,
    // and pos still passes all its digits. The callers' limit checks then reject the value.
    int64_t v = 0;
    for (; !done() && std::isdigit(static_cast<unsigned char>(s[pos])); ++pos)
      v = std::min(v * 10 + (s[pos] - '0'), kTooLarge);
    return v;
  }
};

// What the address part says about the value's size, before the type is applied.
enum class Width { kBit, kByte, kWord, kDouble, kCell };

int64_t widthBytes(Width w) {
  switch (w) {
    case Width::kBit:
    case Width::kByte: return 1;
    case Width::kWord:
    case Width::kCell: return 2;
    case Width::kDouble: return 4;
  }
  return 0;
}

const char* defaultType(Width w) {
  switch (w) {
    case Width::kBit: return "BOOL";
    case Width::kByte: return "BYTE";
    case Width::kDouble: return "DWORD";
    case Width::kWord:
    case Width::kCell: return "WORD";
  }
  return "";
}

base::Error bad(std::string_view text, std::string_view why) {
  return base::Errorf("bad address \"%s\": %s", text, why);
}

// The byte offset and, for bits, ".bit" after it; the width letter has been read already.
base::Error parseOffset(Cursor& c, Width w, Address& a, std::string_view text) {
  const auto offset = c.number();
  if (!offset) return bad(text, "byte offset missing");
  // Offset 2097151 with bit 7 gives bit address 2097151 * 8 + 7 = 16777215, the highest that 24
  // bits hold.
  if (*offset > kMaxByteOffset) return bad(text, base::Sprintf("byte offset must be 0 to %d", kMaxByteOffset));
  a.start = *offset;
  if (w != Width::kBit) {
    if (c.eat(".")) return bad(text, "a byte, word or double word address takes no bit number");
    return {};
  }
  if (!c.eat(".")) return bad(text, "bit number missing (as in M0.1)");
  const auto bit = c.number();
  if (!bit) return bad(text, "bit number missing (as in M0.1)");
  if (*bit > 7) return bad(text, "bit number must be 0 to 7");
  a.bit = *bit;
  return {};
}

// B, W or D, or X for a data block bit; none of them means a bit in the flag, input and output areas.
std::optional<Width> widthLetter(Cursor& c, bool dataBlock) {
  if (c.eat("B")) return Width::kByte;
  if (c.eat("W")) return Width::kWord;
  if (c.eat("D")) return Width::kDouble;
  if (dataBlock) {
    if (c.eat("X")) return Width::kBit;
    return std::nullopt;
  }
  return Width::kBit;
}

base::Result<Width> parseDataBlock(Cursor& c, Address& a, std::string_view text) {
  a.area = s7::s7areadb;
  const auto db = c.number();
  if (!db) return bad(text, "data block number missing (as in DB1.DBW4)");
  if (*db < 1 || *db > kMaxNumber) return bad(text, "data block number must be 1 to 65535");
  a.db = *db;
  if (!c.eat(".DB")) return bad(text, "a data block address goes on with .DBX, .DBB, .DBW or .DBD");
  const auto w = widthLetter(c, true);
  if (!w) return bad(text, "a data block address goes on with .DBX, .DBB, .DBW or .DBD");
  if (auto err = parseOffset(c, *w, a, text)) return err;
  return *w;
}

base::Result<Width> parseCell(Cursor& c, Address& a, int64_t area, const char* what, std::string_view text) {
  a.area = area;
  const auto n = c.number();
  if (!n) return bad(text, base::Sprintf("%s number missing", what));
  if (*n > kMaxNumber) return bad(text, base::Sprintf("%s number must be 0 to 65535", what));
  // Here start is the number of the cell, not a byte offset: T5 gives 5.
  a.start = *n;
  return Width::kCell;
}

base::Result<Width> parseLocation(Cursor& c, Address& a, std::string_view text) {
  if (c.eat("DB")) return parseDataBlock(c, a, text);
  int64_t area = 0;
  if (c.eat("M")) area = s7::s7areamk;
  else if (c.eat("I") || c.eat("E")) area = s7::s7areape;
  else if (c.eat("Q") || c.eat("A")) area = s7::s7areapa;
  else if (c.eat("T")) return parseCell(c, a, s7::s7areatm, "timer", text);
  else if (c.eat("C") || c.eat("Z")) return parseCell(c, a, s7::s7areact, "counter", text);
  else return bad(text, "unknown area (want DB, M, I/E, Q/A, T or C/Z)");
  a.area = area;
  // Always has a value, since widthLetter falls back to kBit when dataBlock is false.
  const Width w = *widthLetter(c, false);
  if (auto err = parseOffset(c, w, a, text)) return err;
  return w;
}

// ":TYPE" or ":STRING[n]", checked against what the address can hold.
base::Error applyType(std::string_view typeText, Width w, Address& a, std::string_view text) {
  std::string_view name = typeText;
  std::optional<int64_t> length;
  if (const auto open = typeText.find('['); open != std::string_view::npos) {
    name = typeText.substr(0, open);
    // Starts just behind the bracket. For STRING[20], number() reads 20, eat takes the closing
    // bracket and done() confirms that nothing follows; STRING[] and STRING[20]X fail.
    Cursor c{typeText, open + 1};
    length = c.number();
    if (!length || !c.eat("]") || !c.done()) return bad(text, "a string length is written as STRING[20]");
  }
  const utils::DataType* type = utils::FindDataType(name);
  if (!type) return bad(text, base::Sprintf("unknown type %s", name));
  a.dataType = std::string(type->name);
  if (utils::NeedsAmount(type)) {
    const int64_t maxLength = type->layout == utils::Layout::kString ? utils::kStringMaxChars : utils::kWStringMaxChars;
    // amount counts characters for the types that need a length and bytes for the rest.
    a.amount = length.value_or(kDefaultStringLength);
    if (a.amount < 1 || a.amount > maxLength)
      return bad(text, base::Sprintf("%s length must be 1 to %d", type->name, maxLength));
  } else {
    if (length) return bad(text, base::Sprintf("%s takes no length", type->name));
    a.amount = type->size;
  }

  // These two checks tie BOOL and bit addresses together in both directions, so the size check
  // below can leave bits out.
  if (w == Width::kBit && a.dataType != "BOOL") return bad(text, "a bit address reads only as BOOL");
  if (w != Width::kBit && a.dataType == "BOOL") return bad(text, "BOOL needs a bit address (as in DB1.DBX0.3 or M0.1)");
  // A timer or counter is one 2-byte cell; a byte, word or double word must match a type of 1, 2
  // or 4 bytes, while 8- and 12-byte types and strings simply start at the byte offset.
  const bool fixed = type->size > 0 && (type->size <= 4 || w == Width::kCell);
  if (w == Width::kCell && type->size == 0) return bad(text, "a timer or counter cell holds 2 bytes, not a string");
  if (w != Width::kBit && fixed && type->size != widthBytes(w))
    return bad(text, base::Sprintf("%s covers %d bytes, the address %d", type->name, type->size, widthBytes(w)));
  return {};
}

}  // namespace

bool Address::cell() const { return area == s7::s7areatm || area == s7::s7areact; }

// A cell needs no look at its type, because only 2-byte types get past applyType for it.
int64_t Address::bytes() const { return cell() ? kCellBytes : utils::CoveredBytes(dataType, amount); }

base::Result<Address> ParseAddress(std::string_view text) {
  std::string upper;
  // Whitespace is dropped wherever it stands, so " db1 . dbw4" reads as DB1.DBW4. Errors are given
  // text and not upper, so they quote the input as typed.
  for (const char ch : text)
    if (!std::isspace(static_cast<unsigned char>(ch))) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (upper.empty()) return bad(text, "empty address");

  const auto colon = upper.find(':');
  // A view into upper, as is the cursor's text, so upper must stay unchanged from here on. Without
  // a colon, substr takes the whole string.
  const std::string_view location = std::string_view(upper).substr(0, colon);
  Address a;
  Cursor c{location};
  const auto width = parseLocation(c, a, text);
  if (!width.ok()) return width.error();
  // Catches leftovers such as the .1 in T5.1, which parseCell doesn't look at.
  if (!c.done()) return bad(text, base::Sprintf("unexpected \"%s\" after the address", c.rest()));
  a.name = std::string(location);

  if (colon == std::string::npos) {
    // DB1.DBD6 becomes DWORD with amount 4, M0.1 becomes BOOL with amount 1.
    a.dataType = defaultType(*width);
    a.amount = widthBytes(*width);
    return a;
  }
  const std::string_view typeText = std::string_view(upper).substr(colon + 1);
  if (typeText.empty()) return bad(text, "type missing after ':'");
  if (auto err = applyType(typeText, *width, a, text)) return err;
  return a;
}

}  // namespace s7cli
