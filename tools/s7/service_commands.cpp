// info, blocks, szl and clock: what the PLC tells about itself.

#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "tools/s7/commands.h"
#include "tools/s7/output.h"

namespace s7cli {
namespace {

// Drops blanks, tabs and line ends at both ends and keeps inner ones, so "  6ES7 315 " gives "6ES7
// 315". Text with nothing else in it returns early, because find_first_not_of then gives npos,
// which substr cannot start from.
std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string runState(int64_t status) {
  switch (status) {
    case 8: return "RUN";
    case 4: return "STOP";
    default: return "UNKNOWN";
  }
}

// An SZL id or index: hexadecimal, with or without 0x, at most four digits.
std::optional<uint16_t> parseHexWord(std::string text) {
  // Removes one prefix; a bare "0x" becomes empty and is refused by the next check.
  if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text = text.substr(2);
  // This must come before std::stoul, which throws when it finds no digits and would also accept a
  // sign or leading blanks. Four digits reach at most 0xFFFF, so the cast below loses nothing:
  // "11" gives 0x0011, which is 17.
  if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  return static_cast<uint16_t>(std::stoul(text, nullptr, 16));
}

// "YYYY-MM-DD HH:MM:SS" in the local time zone, or "now".
std::optional<s7::TimePoint> parseClock(const std::string& text) {
  if (text == "now") return std::chrono::system_clock::now();
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  // strptime returns null on a mismatch, otherwise the first character it did not use. Anything
  // left over, such as a zone suffix, makes the text invalid.
  if (!end || *end != '\0') return std::nullopt;
  // A negative value lets mktime work out whether daylight saving applies on that date. The zero
  // from tm{} would claim standard time and move summer times by an hour.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime reports failure as -1, so the one real time with that value, the second before the
  // epoch, is refused as well.
  if (t == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// One fact about the PLC: its JSON key, its label for people and its value.
struct Fact {
  const char* key;
  const char* label;
  // Holding JSON lets texts and numbers share one list and keeps numbers unquoted in the JSON
  // output.
  nlohmann::ordered_json value;
};

void printFacts(const Common& common, const std::vector<Fact>& facts) {
  if (common.json) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    // ordered_json keeps insertion order, so the keys appear in the order of the facts. A repeated
    // key would overwrite the earlier value.
    for (const auto& f : facts) doc[f.key] = f.value;
    std::cout << doc.dump() << '\n';
    return;
  }
  std::vector<std::vector<std::string>> rows;
  // Strings are taken out with get because dump would put quotes around them; a number such as 240
  // is dumped as plain 240.
  for (const auto& f : facts) rows.push_back({f.label, f.value.is_string() ? f.value.get<std::string>() : f.value.dump()});
  PrintTable(std::cout, {}, rows);
}

}  // namespace

int RunInfo(const Common& common) {
  const auto plc = ConnectOrReport(common);
  if (!plc) return kExitPlc;
  const auto info = plc->Info();
  if (!info.ok()) return PlcError(info.error().Text());
  const auto& i = *info;
  const std::string version = base::Sprintf("V%d.%d.%d", i.orderCode.V1, i.orderCode.V2, i.orderCode.V3);
  // The order of this list is the output order in both formats, and the keys are what scripts
  // reading the JSON depend on.
  printFacts(common, {{"orderCode", "order code", trim(i.orderCode.Code)},
                      {"version", "firmware", version},
                      {"moduleTypeName", "module type", i.cpu.ModuleTypeName},
                      {"serialNumber", "serial number", i.cpu.SerialNumber},
                      {"asName", "station name", i.cpu.ASName},
                      {"moduleName", "module name", i.cpu.ModuleName},
                      {"copyright", "copyright", i.cpu.Copyright},
                      {"runState", "run state", runState(i.status)},
                      {"pdu", "granted PDU", i.pdu},
                      {"maxPduLength", "max PDU", i.cp.MaxPduLength},
                      {"maxConnections", "max connections", i.cp.MaxConnections},
                      {"maxMpiRate", "MPI rate", i.cp.MaxMpiRate},
                      {"maxBusRate", "bus rate", i.cp.MaxBusRate}});
  return kExitOk;
}

int RunBlocks(const Common& common) {
  const auto plc = ConnectOrReport(common);
  if (!plc) return kExitPlc;
  const auto blocks = plc->Blocks();
  if (!blocks.ok()) return PlcError(blocks.error().Text());
  // The pointers refer to lists inside blocks, which must therefore outlive kinds; no list is
  // copied here.
  const std::vector<std::pair<const char*, const std::vector<int64_t>*>> kinds = {
      {"OB", &blocks->OBList},   {"FB", &blocks->FBList},   {"FC", &blocks->FCList}, {"DB", &blocks->DBList},
      {"SDB", &blocks->SDBList}, {"SFB", &blocks->SFBList}, {"SFC", &blocks->SFCList}};
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  std::vector<std::vector<std::string>> rows;
  // One pass fills both the JSON document and the table rows, so the two formats cannot disagree.
  // An empty list still shows up, as [] or as count 0 with no numbers.
  for (const auto& [name, list] : kinds) {
    doc[name] = *list;
    std::string numbers;
    // The separator goes in front of every number but the first: 1, 2 and 10 become "1 2 10".
    for (const int64_t n : *list) numbers += (numbers.empty() ? "" : " ") + std::to_string(n);
    rows.push_back({name, std::to_string(list->size()), numbers});
  }
  if (common.json) std::cout << doc.dump() << '\n';
  else PrintTable(std::cout, {"TYPE", "COUNT", "NUMBERS"}, rows);
  return kExitOk;
}

int RunSzl(const Common& common, const std::string& idText, const std::string& indexText) {
  // Both words are parsed before connecting, so a typing mistake is a usage error and never
  // reaches the PLC.
  const auto id = parseHexWord(idText);
  if (!id) return UsageError("bad SZL id \"" + idText + "\": want up to four hex digits, e.g. 0x001C or 11");
  const auto index = parseHexWord(indexText);
  if (!index) return UsageError("bad SZL index \"" + indexText + "\": want up to four hex digits, e.g. 0x0001");
  const auto plc = ConnectOrReport(common);
  if (!plc) return kExitPlc;
  const auto szl = plc->Szl(*id, *index);
  if (!szl.ok()) return PlcError(szl.error().Text());
  if (common.json) {
    std::string hex;
    // Two digits per byte keep the string splittable: bytes 0x00 and 0x1C become "001c".
    for (const uint8_t b : szl->data) hex += base::Sprintf("%02x", b);
    const nlohmann::ordered_json doc = {{"id", base::Sprintf("0x%04x", *id)},
                                        {"index", base::Sprintf("0x%04x", *index)},
                                        {"records", szl->header.NumberOfDataRecord},
                                        {"data", hex}};
    std::cout << doc.dump() << '\n';
  } else {
    std::cout << base::Sprintf("SZL 0x%04x index 0x%04x: %d records, %d bytes\n", *id, *index,
                               szl->header.NumberOfDataRecord, szl->data.size())
              << HexDump(szl->data);
  }
  return kExitOk;
}

int RunClock(const Common& common, const std::optional<std::string>& set) {
  // Stays empty when no time was given, and the command then only reads the clock. A given time is
  // parsed before connecting, so "now" means the moment of parsing, slightly before the PLC
  // receives it.
  std::optional<s7::TimePoint> target;
  if (set) {
    target = parseClock(*set);
    if (!target) return UsageError("bad time \"" + *set + "\": want now or \"YYYY-MM-DD HH:MM:SS\" (local time)");
  }
  const auto plc = ConnectOrReport(common);
  if (!plc) return kExitPlc;
  if (target) {
    if (auto err = plc->SetClock(*target)) return PlcError(err.Text());
  }
  // Read after any setting, so the output shows what the PLC reports and not the time that was
  // asked for.
  const auto clock = plc->Clock();
  if (!clock.ok()) return PlcError(clock.error().Text());
  printFacts(common, {{"clock", "clock", ClockText(*clock)}});
  return kExitOk;
}

}  // namespace s7cli
