/*
 * Turns the gathered settings sources into a filled record. DecodeSettings resets the record and
 * starts a Decoder, whose Record and Field call each other down the nested records, building the
 * dotted path as they go. At a leaf, the path is looked up in the sources and Assign converts the
 * result by the field's C++ type. The first error text stored in the decoder turns the remaining
 * visits into no-ops and becomes the returned error.
 */
#include "sdk/driver/settings_decoder.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/sprintf.h"
#include "base/strconv.h"
#include "sdk/driver/settings_flags.h"

namespace sdk::driver {
namespace {

// Settings texts are converted as the platform's weakly typed decoding does it: an integer may carry
// a base prefix (0x1F, 0o17, 0b101, 017) and an unsigned one a '+'; an unquoted scalar may also be a
// YAML boolean or floating-point number.
constexpr base::IntSyntax kSettingsInt{.basePrefixes = true, .plusOnUnsigned = true};
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// A plain YAML scalar that reads as a finite floating-point number.
std::optional<double> YamlFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // The character check keeps out words and hexadecimal forms that a general float parser may
  // accept, such as inf, nan or 0x1p4.
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  const auto d = base::ParseFloat(s, 64);
  if (!d.ok() || !std::isfinite(*d)) return std::nullopt;
  return *d;
}

// The settings' integer syntax for an int64_t or uint64_t field.
template <class T>
std::optional<T> Integer(const std::string& text) {
  if constexpr (std::is_same_v<T, int64_t>) {
    const auto n = base::ParseInt(text, 64, kSettingsInt);
    return n.ok() ? std::optional<T>(*n) : std::nullopt;
  } else {
    const auto n = base::ParseUint(text, 64, kSettingsInt);
    return n.ok() ? std::optional<T>(*n) : std::nullopt;
  }
}

template <class T>
struct IsStringList : std::false_type {};
template <>
struct IsStringList<std::vector<std::string>> : std::true_type {};

// Blanks are kept and empty parts count: "a,,b" gives three items and "a," gives two, the last one
// empty. An empty text gives no items rather than one empty item.
std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// Walks the settings record with its Fields visitor and fills every field from its source.
class Decoder {
 public:
  // Keeps only a reference, so the sources must outlive the decoder.
  explicit Decoder(const SettingsSources& s) : s_(s) {}

  template <class T>
  void Record(const std::string& path, const std::string& shown, T& rec) {
    T::Fields(rec, [&](const char* key, auto& field) {
      // The visitor cannot be stopped midway, so after an error each remaining field returns here
      // and the first message is kept.
      if (!err_.empty()) return;
      // Two paths grow side by side: the lower-case one finds the value, the other keeps the
      // record's own spelling for error messages.
      Field(path.empty() ? LowerKey(key) : path + "." + LowerKey(key), shown.empty() ? key : shown + "." + key, field);
    });
  }

  const std::string& err() const { return err_; }

 private:
  template <class T>
  void Field(const std::string& path, const std::string& shown, T& field) {
    if constexpr (base::HasFields<T>) {
      const SettingsNode* n = s_.FileAt(path);
      // A missing or null section is no error: its fields are still visited, since each is looked
      // up by its own full path and may have a value from another source.
      if (n != nullptr && n->kind != SettingsNode::Kind::kMap && n->kind != SettingsNode::Kind::kNull) {
        err_ = base::Sprintf("'%s' expected a map, got %s", shown, Describe(*n));
        return;
      }
      Record(path, shown, field);
    } else {
      const FoundValue f = s_.Lookup(path);
      // A field found in no source keeps the value Config{} gave it.
      if (f.found) Assign(shown, f, field);
    }
  }

  void Mismatch(const std::string& shown, const char* want, const SettingsNode& n) {
    err_ = base::Sprintf("'%s' expected %s, got %s", shown, want, Describe(n));
  }
  void Unparsable(const std::string& shown, const char* type, const std::string& text) {
    err_ = base::Sprintf("cannot parse '%s' as %s: %q", shown, type, text);
  }

  template <class T>
  void Assign(const std::string& shown, const FoundValue& f, T& field) {
    const SettingsNode* n = f.node;
    if (n != nullptr && n->kind != SettingsNode::Kind::kScalar && !IsStringList<T>::value) {
      Mismatch(shown, IsStringList<T>::value ? "a list" : "a single value", *n);
      return;
    }
    // Without a node the value is bare text and never plain, so the YAML-only readings below don't
    // apply: for an integer field, 1e3 unquoted in the file gives 1000, but as bare text it is an
    // error.
    const std::string& text = n != nullptr ? n->text : f.text;
    const bool plain = n != nullptr && n->plain;  // may be a YAML number or boolean
    if constexpr (std::is_same_v<T, std::string>) {
      field = text;
    } else if constexpr (std::is_same_v<T, bool>) {
      // The order matters: a truth word is tried first, then a number, where nonzero means true.
      // An unquoted 2 is true, while a quoted "2" is an error.
      if (text.empty() && !plain) field = false;
      else if (const auto b = base::ParseBool(text)) field = *b;
      else if (const auto i = base::ParseInt(text, 64, kSettingsInt); plain && i.ok()) field = *i != 0;
      else if (const auto d = plain ? YamlFloat(text) : std::nullopt) field = *d != 0;
      else Unparsable(shown, "bool", text);
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
      constexpr bool isSigned = std::is_same_v<T, int64_t>;
      // A YAML float counts where its whole part fits the field.
      constexpr double below = isSigned ? -9223372036854775808.0 : -1.0;
      // Both bounds are exclusive. The largest 64-bit integers have no exact double, so the limit
      // is the next power of two; this keeps the cast defined. A fraction is cut towards zero: 2.9
      // gives 2, and -0.5 gives 0 even in an unsigned field.
      constexpr double above = isSigned ? 9223372036854775808.0 : 18446744073709551616.0;
      const auto b = plain ? base::ParseBool(text, base::TruthWords::kYaml) : std::nullopt;
      const double d = plain ? YamlFloat(text).value_or(kNotANumber) : kNotANumber;  // fails every comparison
      if (text.empty() && !plain) field = 0;
      else if (const std::optional<T> whole = Integer<T>(text)) field = *whole;
      else if (b) field = *b ? 1 : 0;
      else if (d > below && d < above) field = static_cast<T>(d);
      else Unparsable(shown, isSigned ? "int64" : "uint64", text);
    } else if constexpr (std::is_same_v<T, double>) {
      const auto b = plain ? base::ParseBool(text, base::TruthWords::kYaml) : std::nullopt;
      if (text.empty() && !plain) field = 0;
      else if (const auto d = YamlFloat(text)) field = *d;
      else if (b) field = *b ? 1 : 0;
      else Unparsable(shown, "float64", text);
    } else if constexpr (IsStringList<T>::value) {
      // A single text also fills a list, split at its commas, so a list can be given where only
      // text is possible.
      if (n == nullptr || n->kind == SettingsNode::Kind::kScalar) {
        field = Split(text);
        return;
      }
      if (n->kind != SettingsNode::Kind::kList) {
        Mismatch(shown, "a list", *n);
        return;
      }
      field.clear();
      for (const SettingsNode& item : n->items) {
        if (item.kind == SettingsNode::Kind::kList || item.kind == SettingsNode::Kind::kMap) {
          Mismatch(shown + " item", "a text", item);
          return;
        }
        field.push_back(item.text);
      }
    } else {
      // The condition depends on T, so it fails the build only when a record has a field of an
      // unhandled type.
      static_assert(sizeof(T) == 0, "settings field of a type the loader cannot fill");
    }
  }

  const SettingsSources& s_;
  std::string err_;
};

}  // namespace

SettingsError DecodeSettings(const SettingsSources& s, Config& out) {
  // Clears what the caller had, so no old value survives. After an error, out holds the fields
  // filled before it.
  out = Config{};
  Decoder d(s);
  d.Record("", "", out);
  if (!d.err().empty()) return SettingsError{SettingsStage::kDecode, d.err()};
  return {};
}


}  // namespace sdk::driver
