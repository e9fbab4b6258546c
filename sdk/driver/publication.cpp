// Data point publication: WritePoints validates one sample of one record, converts each field by
// its tag's rules (scaling, rounding, range rules in decimal arithmetic) and publishes the result as
// one JSON message under "data", project, table, record id.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/local_time.h"
#include "base/sprintf.h"
#include "json/writer.h"
#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/config.h"
#include "sdk/driver/convert/convert_tag.h"
#include "sdk/driver/convert/decimal.h"
#include "sdk/driver/publication.h"
#include "sdk/driver/publish_filter.h"
#include "sdk/utils/numberx/convert.h"

namespace sdk::driver {
namespace {

using convert::Decimal;

// What a field that is left out of the payload logs; each names the table, then the record.
constexpr char kFieldNull[] = "表 %s 资产 %s 数据点为空";
constexpr char kFieldWrite[] = "表 %s 资产 %s 数据点序列化错误: %s";
constexpr char kFieldRead[] = "表 %s 资产 %s 数据点序列化tag结构体错误: %s";
constexpr char kFieldNoId[] = "表 %s 资产 %s 数据点标识为空";
constexpr char kFieldType[] = "表 %s 资产 %s 数据点转类型错误: %v";
// A not-a-number or infinite value (handed in, or made by scaling) has no JSON form; it is left
// out so that the rest of the sample is still published.
constexpr char kFieldNotFinite[] = "表 %s 资产 %s 数据点 %s 值不是有限数: %v";
constexpr char kSaving[] = "保存数据,%s";

constexpr char kTopicData[] = "data";
constexpr char kSource[] = "device";
constexpr char kHexPrefix[] = "hex__";
constexpr char kInvalidSuffix[] = "__invalid";
constexpr char kInvalidTypeSuffix[] = "__invalid__type";

struct sample {
  const std::string& table;
  const std::string& id;
  std::vector<OutputField>& out;
  std::size_t source = 0;  // the field being converted, by index

  void Add(const std::string* name, base::Any value) { out.push_back({name, std::move(value), 0, source}); }
};

// What one sample is made in; a thread keeps them, and their capacity, for its next sample.
struct sampleBuffers {
  std::vector<OutputField> out;
  json::Writer payload;

  // Lets go of what the last sample held (its values), keeping the room.
  void Clear() {
    out.clear();
    payload.Clear();
  }
};

template <class T>
constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

std::string Hex(const base::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s = kHexPrefix;
  s.reserve(s.size() + 2 * b.size());
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 0x0f];
  }
  return s;
}

// The double a tag without rules publishes for a float: the nearest double to the decimal of the
// float's shortest text (so 0.1f is published as 0.1). A zero has no sign as a decimal.
double PlainFloat(float v) {
  char buf[32];
  const auto w = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, w.ptr, d);
  return d == 0 ? 0.0 : d;
}

double PlainDouble(double v) { return v == 0 ? 0.0 : v; }

// The decimal path: Value, then Range with the tag's previous value, then the output fields.
void Numeric(sample& s, base::ConcurrentMap<std::string, double>& cacheValue, const compiledTag& ct,
             const Decimal& raw) {
  const entity::Tag& tag = ct.tag;
  const Decimal val = convert::Value(tag, raw);
  // Without range rules Range ignores the previous value and never saves one.
  std::string key;
  std::optional<Decimal> pre;
  if (tag.Range) {
    key.reserve(s.table.size() + s.id.size() + tag.ID.size() + 4);
    key.append(s.table).append("__").append(s.id).append("__").append(tag.ID);
    if (auto d = cacheValue.Load(key)) pre = Decimal::FromDouble(*d);
  }
  const auto r = convert::Range(tag.Range, pre, val);
  // Both values are doubles, which the undeclared field type publishes unchanged.
  if (r.newValue) {
    if (!std::isfinite(*r.newValue)) {
      logger::Warnf(kFieldNotFinite, s.table, s.id, tag.ID, *r.newValue);
    } else {
      s.Add(&tag.ID, *r.newValue);
      if (r.isSave) cacheValue.Store(key, *r.newValue);
    }
  }
  if (r.rawValue) {
    if (!std::isfinite(*r.rawValue)) logger::Warnf(kFieldNotFinite, s.table, s.id, ct.invalidName, *r.rawValue);
    else s.Add(&ct.invalidName, *r.rawValue);
  }
  if (!r.invalidType.empty()) s.Add(&ct.invalidTypeName, r.invalidType);
}

void ConvertField(sample& s, base::ConcurrentMap<std::string, double>& cacheValue, const entity::Field& field) {
  if (!field.Tag || field.Tag->IsNull() || field.Value.IsNull()) {
    logger::Warnf(kFieldNull, s.table, s.id);
    return;
  }
  // The field's document holds its settings, read at its first publication; the point holds the
  // document until the sample is out.
  const compiledTag& t = field.Tag->Derived<compiledTag>([&] { return compileTag(*field.Tag); });
  if (t.writeErr) {
    logger::Warnf(kFieldWrite, s.table, s.id, t.writeErr.Text());
    return;
  }
  if (t.readErr) {
    logger::Errorf(kFieldRead, s.table, s.id, t.readErr.Text());
    return;
  }
  if (t.blankId) {
    logger::Errorf(kFieldNoId, s.table, s.id);
    return;
  }
  const std::string* name = &t.tag.ID;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, base::Bytes>) {
          s.Add(name, Hex(v));
        } else if constexpr (kInteger<T>) {
          // Without rules an integer goes out as itself: a double would round 64-bit values.
          if (t.plain) s.Add(name, v);
          else if constexpr (std::is_signed_v<T>) Numeric(s, cacheValue, t, Decimal::FromInt(v));
          else Numeric(s, cacheValue, t, Decimal::FromUint(v));
        } else if constexpr (std::is_floating_point_v<T>) {
          if (!std::isfinite(v)) {
            logger::Warnf(kFieldNotFinite, s.table, s.id, t.tag.ID, v);
          } else if (t.plain) {
            if constexpr (std::is_same_v<T, float>) s.Add(name, PlainFloat(v));
            else s.Add(name, PlainDouble(v));
          } else if constexpr (std::is_same_v<T, float>) {
            Numeric(s, cacheValue, t, *Decimal::FromFloat(v));  // finite: always a decimal
          } else {
            Numeric(s, cacheValue, t, *Decimal::FromDouble(v));
          }
        } else {
          // Text, truth values and anything else: coerced without scaling or range rules.
          auto coerced = utils::numberx::GetValueByType("", field.Value);
          if (!coerced.ok()) logger::Errorf(kFieldType, s.table, s.id, coerced.error());
          else s.Add(name, std::move(*coerced));
        }
      },
      field.Value.Value());
}

// The published payload (the WritePoint record): "id", "cid", "source", "fields" with its keys in
// sorted order, "time", "fieldTypes". out is sorted by name, equal names in field order; the last
// of equal names wins, as later fields overwrite earlier ones.
base::Error Payload(json::Writer& w, const entity::Point& p, const std::vector<OutputField>& out, int64_t unixTime) {
  w.Raw("{\"id\":");
  w.String(p.ID);
  w.Raw(",\"cid\":");
  w.String(p.CID);
  w.Raw(",\"source\":");
  w.String(kSource);
  w.Raw(",\"fields\":{");
  bool first = true;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && *out[i + 1].name == *out[i].name) continue;
    if (!first) w.Raw(",");
    first = false;
    w.String(*out[i].name);
    w.Raw(":");
    w.Value(out[i].value);
  }
  w.Raw("},\"time\":");
  w.Int(unixTime);
  w.Raw(",\"fieldTypes\":");
  w.Write(p.FieldTypes);
  w.Raw("}");
  return w.error();
}

}  // namespace

base::Error app::WritePoints(const entity::Point& p) {
  std::shared_ptr<const DeviceTables::Listing> listed;  // holds the table found for a point without one
  const std::string* table = &p.Table;
  if (table->empty()) {
    listed = cli_->cacheConfig.Load(p.ID);
    if (!listed) return base::Error(std::string(kTableNotFound));
    if (listed->all.size() > 1) return base::Error(std::string(kTableAmbiguous));
    table = &listed->last;
  }
  if (p.ID.empty()) return base::Error(std::string(kRecordIdEmpty));
  if (p.Fields_.empty()) return base::Error(std::string(kFieldsEmpty));

  thread_local sampleBuffers buffers;
  struct clearAtEnd {
    sampleBuffers& b;
    ~clearAtEnd() { b.Clear(); }
  } clear{buffers};
  sample s{*table, p.ID, buffers.out};
  for (; s.source < p.Fields_.size(); ++s.source) ConvertField(s, cacheValue_, p.Fields_[s.source]);
  if (s.out.empty()) return base::Error(std::string(kPointEmpty));
  if (p.Filter) {
    p.Filter->Select(p, s.out);
    if (s.out.empty()) return {};  // nothing changed: nothing to send
  }
  // Sorted in place, by name and then place: a stable sort would allocate its buffer every time.
  for (std::size_t i = 0; i < s.out.size(); ++i) s.out[i].order = i;
  std::sort(s.out.begin(), s.out.end(), [](const OutputField& a, const OutputField& b) {
    if (const int c = a.name->compare(*b.name)) return c < 0;
    return a.order < b.order;
  });

  base::Error err = Payload(buffers.payload, p, s.out, p.UnixTime != 0 ? p.UnixTime : base::NowMillis());
  if (!err) {
    const std::string_view payload = buffers.payload.Text();
    logger::Debugf(kSaving, payload);
    err = mq_->Publish(pubCtx_, pollTopic({kTopicData, C.Project, *table, p.ID}), payload);
  }
  if (p.Filter) p.Filter->Sent(!err);
  return err;
}

// ---------------------------------------------------------------------------------------------
// Reading a tag's settings.

std::shared_ptr<const compiledTag> compileTag(const entity::TagDocument& doc) {
  auto ct = std::make_shared<compiledTag>();
  if (doc.WriteError()) {
    ct->writeErr = doc.WriteError();
    return ct;
  }
  if (auto err = json::Unmarshal(doc.FormattedText(), ct->tag)) {
    ct->readErr = err;
    return ct;
  }
  const entity::Tag& t = ct->tag;
  ct->blankId = blankText(t.ID);
  const bool scaled = t.TagValue && (t.TagValue->MinRaw || t.TagValue->MaxRaw || t.TagValue->MinValue ||
                                     t.TagValue->MaxValue);
  ct->plain = !scaled && !t.Fixed && !t.Mod && !t.Range;
  ct->invalidName = t.ID + kInvalidSuffix;
  ct->invalidTypeName = t.ID + kInvalidTypeSuffix;
  return ct;
}

bool blankText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) return false;
      ++i;
      continue;
    }
    // The Unicode white space beyond ASCII: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
    // U+202F, U+205F, U+3000 (two or three bytes in UTF-8).
    uint32_t cp = 0;
    size_t n = 0;
    if ((c & 0xe0) == 0xc0) cp = c & 0x1f, n = 2;
    else if ((c & 0xf0) == 0xe0) cp = c & 0x0f, n = 3;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    const bool space = cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) ||
                       cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
    if (!space) return false;
    i += n;
  }
  return true;
}

}  // namespace sdk::driver
