#pragma once
// One tag write of the platform. The request's command bytes are this record as JSON, keyed by the
// field names (matched without regard to case); a write uses Area, DBNumber (optional, for a data
// block), Start, DataType, BitIndex and Params, the value to write.

#include <cstdint>
#include <string>

namespace services {

struct WriteTagRange {
  std::string Active;
  int64_t FixedValue = 0;
  int64_t MaxRate = 0;
  int64_t MaxValue = 0;
  int64_t MinRate = 0;
  int64_t MinValue = 0;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("active", s.Active);
    v("fixedValue", s.FixedValue);
    v("maxRate", s.MaxRate);
    v("maxValue", s.MaxValue);
    v("minRate", s.MinRate);
    v("minValue", s.MinValue);
  }
};

struct WriteTagCmd {
  int64_t Area = 0;
  int64_t BitIndex = 0;
  std::string DataType;
  int64_t DBNumber = 0;
  std::string Errview;
  int64_t Fixed = 0;
  std::string ID;
  int64_t Mod = 0;
  std::string Name;
  int64_t Params = 0;
  std::string Policy;
  WriteTagRange Range;
  int64_t Start = 0;
  int64_t Timeout = 0;
  std::string Unit;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Area", s.Area);
    v("BitIndex", s.BitIndex);
    v("DataType", s.DataType);
    v("dBNumber", s.DBNumber);
    v("Errview", s.Errview);
    v("Fixed", s.Fixed);
    v("ID", s.ID);
    v("Mod", s.Mod);
    v("Name", s.Name);
    v("Params", s.Params);
    v("Policy", s.Policy);
    v("Range", s.Range);
    v("Start", s.Start);
    v("Timeout", s.Timeout);
    v("Unit", s.Unit);
  }
};

}  // namespace services
