/*
 * Turns the checked devices into the two forms the command prints: aligned text for people, and
 * one line of JSON for tools. Text has AppendDevice write a block per device and closes with a
 * summary line, while Json marshals the same devices together with their total. Both take that
 * total from RefusalCount, so the two forms agree.
 */
#include "check/report.h"

#include <algorithm>
#include <set>

#include "base/sprintf.h"
#include "json/writer.h"

namespace check {
namespace {

// Holds the devices by reference, so it must not outlive the vector it was built from.
struct Findings {
  const std::vector<DeviceCheck>& devices;
  int64_t refusals;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("devices", s.devices);
    v("refusals", s.refusals);
  }
};

struct Failure {
  const std::string& error;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("error", s.error);
  }
};

// Text as wide as the column or wider comes back unchanged; the comparison keeps the unsigned
// subtraction from wrapping.
std::string Padded(const std::string& text, size_t width) {
  return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// Only area 132 shows its block number: DB 5, start 10 gives "area 132 DB5.10", while area 131
// gives "area 131 10".
std::string Address(const TagLine& t) {
  return t.area == 132 ? base::Sprintf("area %d DB%d.%d", t.area, t.dbNumber, t.start)
                       : base::Sprintf("area %d %d", t.area, t.start);
}

void AppendDevice(std::string& out, const DeviceCheck& d) {
  out += base::Sprintf("device %s (table %s)\n", d.id, d.table);
  out += base::Sprintf("  connection %s, shared by %d device(s); read plan %s, PDU %d\n", d.key, d.sharedBy,
                       d.readPlan, d.pdu);
  // Widths are measured over this device's tags first, so columns line up within one device's
  // block, not across devices.
  size_t idWidth = 0, addressWidth = 0, typeWidth = 0;
  for (const auto& t : d.tags) {
    idWidth = std::max(idWidth, t.id.size());
    addressWidth = std::max(addressWidth, Address(t).size());
    typeWidth = std::max(typeWidth, t.dataType.size());
  }
  out += base::Sprintf("  tags: %d\n", static_cast<int64_t>(d.tags.size()));
  for (const auto& t : d.tags)
    out += base::Sprintf("    %s  %s  %s  %d byte(s)\n", Padded(t.id, idWidth), Padded(Address(t), addressWidth),
                         Padded(t.dataType, typeWidth), t.bytes);
  if (!d.refusals.empty()) {
    out += base::Sprintf("  refused: %d\n", static_cast<int64_t>(d.refusals.size()));
    for (const auto& r : d.refusals)
      out += base::Sprintf("    [%s] %s%s\n", r.kind, r.tag.empty() ? "" : r.tag + ": ", r.text);
  }
  out += base::Sprintf("  telegrams per poll: item %d, packed %d\n", d.telegrams.item, d.telegrams.packed);
}

}  // namespace

// Counts refusals, not devices; Run takes its exit status from whether this is zero.
size_t RefusalCount(const std::vector<DeviceCheck>& devices) {
  size_t n = 0;
  for (const auto& d : devices) n += d.refusals.size();
  return n;
}

std::string Text(const std::vector<DeviceCheck>& devices) {
  std::string out;
  // Devices sharing a key count as one connection.
  std::set<std::string> keys;
  size_t refusedDevices = 0;
  for (const auto& d : devices) {
    AppendDevice(out, d);
    keys.insert(d.key);
    if (!d.refusals.empty()) ++refusedDevices;
  }
  out += base::Sprintf("%d device(s) on %d connection(s): ", static_cast<int64_t>(devices.size()),
                       static_cast<int64_t>(keys.size()));
  out += refusedDevices == 0 ? std::string("usable\n")
                             : base::Sprintf("%d refusal(s) in %d device(s)\n", static_cast<int64_t>(RefusalCount(devices)),
                                             static_cast<int64_t>(refusedDevices));
  return out;
}

std::string Json(const std::vector<DeviceCheck>& devices) {
  auto text = json::Marshal(Findings{devices, static_cast<int64_t>(RefusalCount(devices))});
  return text.ok() ? *text + "\n" : JsonError(text.error().Text());
}

// If even the error cannot be marshalled, a fixed literal keeps the output valid JSON.
std::string JsonError(const std::string& error) {
  auto text = json::Marshal(Failure{error});
  return (text.ok() ? *text : std::string(R"({"error":"unprintable error"})")) + "\n";
}

}  // namespace check
