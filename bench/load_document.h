#pragma once
// The configuration document of the load benchmarks: D devices of T tags, one model per device,
// device d on the PLC addressOf(d) in DB1 from byte (d / P) * T * 4 on; the tags cycle through
// four types (kTagTypes), each in its own four-byte slot; every device reads with the given readPlan.

#include <functional>
#include <sstream>
#include <string>

namespace bench {

inline constexpr int kSlotBytes = 4;
inline constexpr const char* kTagTypes[] = {"INT", "REAL", "BOOL", "DINT"};  // tag t has type t % 4

// settings: more of each device's settings (JSON members, without braces), or none.
inline std::string LoadDocument(int devices, int tags, int plcs, double interval, const std::string& readPlan,
                                const std::function<std::string(int device)>& addressOf,
                                const std::string& settings = "") {
  std::ostringstream doc;
  doc << R"({"id":"load","driverType":"siemens-s7","tables":[)";
  for (int d = 0; d < devices; ++d) {
    const int base = d / plcs * tags * kSlotBytes;
    doc << (d ? "," : "") << R"({"id":"m)" << d << R"(","device":{"settings":{"ip":")" << addressOf(d)
        << R"(","slot":1,"timeout":3,"readPlan":")" << readPlan << R"(","interval":)" << interval << (settings.empty() ? "" : ",") << settings << R"(},"tags":[)";
    for (int t = 0; t < tags; ++t) {
      doc << (t ? "," : "") << R"({"id":"tag)" << t << R"(","area":132,"dBNumber":1,"start":)" << base + t * kSlotBytes
          << R"(,"dataType":")" << kTagTypes[t % 4] << R"("})";
    }
    doc << R"(]},"devices":[{"id":"d)" << d << R"("}]})";
  }
  doc << "]}";
  return doc.str();
}

}  // namespace bench
