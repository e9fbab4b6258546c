#pragma once
// Random read layouts as a device's tags make them: a few data blocks and the other areas, tags of
// 1 to 4 bytes with gaps of every size, BOOL tags sharing a byte, strings with their header, the
// odd large range, timers and counters by cell.

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "s7/client.h"
#include "s7/read_plan.h"

namespace s7test {

struct LayoutShape {
  int tags = 60;
  int64_t maxGap = 200;  // bytes between neighbouring tags
  int64_t blockSize = 2000;  // bytes of every area the tags stay within
};

inline std::vector<s7::ReadRequest> RandomLayout(std::mt19937& rng, const LayoutShape& shape = {}) {
  constexpr int64_t areas[] = {s7::s7areadb, s7::s7areadb, s7::s7areadb, s7::s7areamk,
                               s7::s7areape, s7::s7areapa, s7::s7areatm, s7::s7areact};
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  std::vector<s7::ReadRequest> out;
  int64_t cursor[std::size(areas)][3] = {};  // next free unit per area slot and data block
  for (int i = 0; i < shape.tags; ++i) {
    const auto slot = static_cast<std::size_t>(pick(0, std::size(areas) - 1));
    s7::ReadRequest r;
    r.area = areas[slot];
    r.dbNumber = r.area == s7::s7areadb ? pick(1, 3) : 0;
    int64_t& at = cursor[slot][r.area == s7::s7areadb ? r.dbNumber - 1 : 0];
    const int64_t roll = pick(0, 99);
    if (s7::IsCellArea(r.area)) r.size = pick(1, 3);
    else if (roll < 15) r.size = pick(20, 500);  // a string or an array
    else r.size = std::array<int64_t, 3>{1, 2, 4}[static_cast<std::size_t>(pick(0, 2))];
    const int64_t limit = s7::IsCellArea(r.area) ? shape.blockSize / 2 : shape.blockSize;
    r.start = at + pick(0, shape.maxGap) / s7::UnitBytes(r.area);
    if (roll >= 95 && at > 0) r.start = at - 1;  // overlapping the previous tag
    if (r.start + r.size > limit) continue;
    at = std::max(at, r.start + r.size);
    r.id = out.size();
    out.push_back(r);
    if (r.size == 1 && roll < 30)  // BOOL tags of the same byte
      for (int64_t extra = pick(1, 7); extra > 0; --extra) out.push_back({r.area, r.dbNumber, r.start, 1, out.size()});
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// The three device layouts the planner is measured on.
//
// A dense HMI device: 200 tags over three data blocks, flags, inputs and outputs; numbers packed
// with small gaps, BOOL tags eight to a byte, a few STRING[20] (22 bytes with their header).
inline std::vector<s7::ReadRequest> DenseHmiLayout() {
  std::mt19937 rng(200);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  std::vector<s7::ReadRequest> out;
  auto add = [&](int64_t area, int64_t db, int64_t start, int64_t size) {
    out.push_back({area, db, start, size, out.size()});
  };
  for (int64_t db = 1; db <= 3; ++db) {
    int64_t at = 0;
    for (int i = 0; i < 36; ++i) {
      const int64_t size = std::array<int64_t, 3>{2, 4, 4}[static_cast<std::size_t>(pick(0, 2))];
      add(s7::s7areadb, db, at, size);
      at += size + 2 * pick(0, 2);
    }
    for (int bit = 0; bit < 8; ++bit) add(s7::s7areadb, db, at, 1);  // a status byte
    add(s7::s7areadb, db, at + 2, 22);
  }
  for (int i = 0; i < 24; ++i) add(s7::s7areamk, 0, 10 + i / 8, 1);  // three bytes of BOOL flags
  for (int i = 0; i < 16; ++i) add(s7::s7areamk, 0, 100 + 2 * i, 2);
  for (int i = 0; i < 16; ++i) add(s7::s7areape, 0, i / 8, 1);
  for (int i = 0; i < 16; ++i) add(s7::s7areapa, 0, i / 8, 1);
  for (int i = 0; out.size() < 200; ++i) add(s7::s7areadb, 1, 400 + 4 * i, 4);
  return out;
}

// A sparse device: 1,000 tags of 1, 2 or 4 bytes over ten data blocks, 0 to 200 bytes apart.
inline std::vector<s7::ReadRequest> SparseLayout() {
  std::mt19937 rng(1000);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  std::vector<s7::ReadRequest> out;
  for (int64_t db = 1; db <= 10; ++db) {
    int64_t at = 0;
    for (int i = 0; i < 100; ++i) {
      const int64_t size = std::array<int64_t, 3>{1, 2, 4}[static_cast<std::size_t>(pick(0, 2))];
      out.push_back({s7::s7areadb, db, at, size, out.size()});
      at += size + pick(0, 200);
    }
  }
  return out;
}

// Fifty REALs one after the other.
inline std::vector<s7::ReadRequest> ContiguousRealsLayout() {
  std::vector<s7::ReadRequest> out;
  for (int64_t i = 0; i < 50; ++i) out.push_back({s7::s7areadb, 1, 4 * i, 4, static_cast<uint64_t>(i)});
  return out;
}

}  // namespace s7test
