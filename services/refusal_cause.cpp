#include "services/refusal_cause.h"

#include <string>
#include <vector>

#include "s7/errors.h"

namespace services {
namespace {

constexpr char kCausePutGet[] =
    "S7-1200/1500未允许PUT/GET访问:在CPU属性“防护与安全 > 连接机制”中勾选“允许来自远程对象的PUT/GET通信访问”"
    "(Permit access with PUT/GET communication from remote partner)后下载";
constexpr char kCauseShortOrOptimized[] =
    "数据块比读取的范围短,或数据块开启了“优化的块访问”(Optimized block access):在数据块属性中关闭该选项后下载";
constexpr char kCauseMissingOrOptimized[] =
    "数据块不存在,或数据块开启了“优化的块访问”(Optimized block access):检查dBNumber,或在数据块属性中关闭该选项后下载";

struct Refusal {
  std::string text;  // as the client reports it
  const char* cause;
};

// The texts the client gives for these refusals: an item's return code, or the error class and
// code of the whole answer (both its client text and its S7 exception text).
std::vector<Refusal> Refusals() {
  std::vector<Refusal> out;
  auto item = [&](uint8_t code, const char* cause) { out.push_back({s7::ErrorText(s7::ItemError(code)), cause}); };
  auto answer = [&](uint16_t code, const char* cause) {
    out.push_back({s7::S7Error{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)}.Error(), cause});
    const int64_t client = s7::CPUError(code);
    if (client != s7::errCliFunctionRefused && client != 0) out.push_back({s7::ErrorText(client), cause});
  };
  item(0x03, kCausePutGet);  // access denied (its client text is the catch-all "function refused")
  item(0x05, kCauseShortOrOptimized);
  item(0x0A, kCauseMissingOrOptimized);
  answer(0x8103, kCausePutGet);  // access to object not permitted
  answer(0x8104, kCausePutGet);  // function not available in this context
  answer(0x8105, kCauseShortOrOptimized);
  answer(0x810A, kCauseMissingOrOptimized);
  answer(0xD209, kCauseMissingOrOptimized);
  return out;
}

}  // namespace

std::optional<std::string_view> LikelyRefusalCause(std::string_view error) {
  static const std::vector<Refusal> kRefusals = Refusals();
  if (error.empty()) return std::nullopt;
  for (const auto& r : kRefusals)
    if (error.find(r.text) != std::string_view::npos) return r.cause;
  return std::nullopt;
}

}  // namespace services
