#pragma once
// The part of a configuration document the host itself reads: which table lists which device.
// Every other key of the document is the driver's business and is ignored here.

#include <string>
#include <vector>

namespace sdk::driver::entity {

// A device as the host sees it in a configuration document (not the driver's own device record).
struct Device {
  std::string Id;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.Id);
  }
};

struct table {
  std::string Id;
  std::vector<Device> Devices;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.Id);
    v("devices", s.Devices);
  }
};

struct Instance {
  std::string ID;
  std::vector<table> Tables;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.ID);
    v("tables", s.Tables);
  }
};

}  // namespace sdk::driver::entity
