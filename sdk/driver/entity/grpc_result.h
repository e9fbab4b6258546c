#pragma once
// The envelope of every answer on a platform request stream, written as JSON.

#include <cstdint>
#include <string>

#include "base/any.h"

namespace sdk::driver::entity {

inline constexpr int64_t kGrpcResultOK = 200;
inline constexpr int64_t kGrpcResultFailed = 400;

struct GrpcResult {
  int64_t Code = 0;     // 200 on success, 400 on failure
  std::string Error;    // the failure text; empty on success
  base::Any Result;     // what the driver returned on success; null otherwise

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("code", s.Code);
    v("error", s.Error);
    v("result", s.Result);
  }
};

}  // namespace sdk::driver::entity
