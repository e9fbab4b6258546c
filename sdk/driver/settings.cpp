#include "sdk/driver/settings.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/sprintf.h"

namespace sdk::driver {
namespace {

// The prefixes of the one line a failed start writes; the error text follows after a blank.
constexpr char kFlagsFailed[] = "读取命令行参数错误,";
constexpr char kReadFailed[] = "读取配置错误,";
constexpr char kDecodeFailed[] = "配置解析错误: ";

constexpr char kHelpRequested[] = "help requested";

struct FlagDef {
  const char* name;
  const char* def;
  const char* usage;
};
// In the order the usage lists them (by name).
constexpr FlagDef kFlagDefs[] = {
    {"config", "./etc/", "配置文件"},
    {"project", "default", "项目id"},
    {"serviceId", "", "服务id"},
};
constexpr char kConfigFlag[] = "config";

constexpr char kConfigName[] = "config";
// Searched in this order, then the bare name; the content is YAML whatever the extension says.
constexpr const char* kExtensions[] = {"json", "toml", "yaml", "yml",    "properties", "props",
                                       "prop", "hcl",  "tfvars", "dotenv", "env",     "ini"};

// The settings defaults. Keys without a default here (driver.id, the passwords, ...) are only
// known, and so only read from the environment, when the settings file names them.
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"serviceId", ""},
    {"project", "default"},
    {"driver.keepRunningOnSameDocument", "false"},
    {"driverGrpc.host", "driver"},
    {"driverGrpc.port", "9224"},
    {"driverGrpc.health.requestTime", "10"},
    {"driverGrpc.waitTime", "5"},
    {"driverGrpc.maxMessageSize", "268435456"},
    {"driverGrpc.tls.caFile", ""},
    {"driverGrpc.tls.certFile", ""},
    {"driverGrpc.tls.keyFile", ""},
    {"driverGrpc.tls.serverName", ""},
    {"log.level", "4"},
    {"log.format", "text"},
    {"log.output", "stdout"},
    {"log.outputFile", ""},
    {"log.maxAge", "0"},
    {"log.rotationTime", "0"},
    {"log.rotationSize", "0"},
    {"log.rotationCount", "0"},
    {"mq.type", "mqtt"},
    {"mq.mqtt.host", "mqtt"},
    {"mq.mqtt.port", "1883"},
    {"mq.mqtt.username", "admin"},
    {"mq.mqtt.keepAlive", "60"},
    {"mq.mqtt.connectTimeout", "20"},
    {"mq.mqtt.protocolVersion", "4"},
    {"mq.mqtt.qos", "0"},
    {"mq.mqtt.tls.caFile", ""},
    {"mq.mqtt.tls.certFile", ""},
    {"mq.mqtt.tls.keyFile", ""},
    {"mq.mqtt.tls.insecureSkipVerify", "false"},
    {"mq.rabbit.host", "rabbit"},
    {"mq.rabbit.port", "5672"},
    {"mq.rabbit.username", "admin"},
    {"mq.rabbit.tls.caFile", ""},
    {"mq.rabbit.tls.certFile", ""},
    {"mq.rabbit.tls.keyFile", ""},
    {"mq.rabbit.tls.insecureSkipVerify", "false"},
    {"mq.outbox.points", "10000"},
    {"mq.outbox.bytes", "67108864"},
    {"s7.readPlan", "item"},
    {"s7.pdu", "480"},
    {"s7.maxJobs", "1"},
    {"s7.ioThreads", "0"},
    {"s7.connectionType", "pg"},
    {"s7.stateInterval", "0"},
    {"s7.explainRefusals", "false"},
    {"s7.quality", "false"},
    {"metrics.listen", ""},
    {"metrics.tls.certFile", ""},
    {"metrics.tls.keyFile", ""},
    {"metrics.username", ""},
};

// Bounds on the settings file. Real files are a few kilobytes and four levels deep; anything far
// beyond is refused rather than allowed to exhaust memory or the stack (aliases can make a small
// file expand into a huge or cyclic tree).
constexpr int kMaxDepth = 64;
constexpr size_t kMaxValues = 100000;
constexpr off_t kMaxFileSize = 16 << 20;
// yaml-cpp parses recursively (up to its own limit of 2,000 levels); it runs on a thread whose
// stack holds that depth even in sanitizer builds.
constexpr size_t kParserStack = 64 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ---------------------------------------------------------------------------------------------
// The settings file as a tree with lower-cased keys.

struct Node {
  enum class Kind { kNull, kScalar, kList, kMap };
  Kind kind = Kind::kNull;
  std::string text;    // kScalar
  bool plain = false;  // an unquoted, untagged scalar: may stand for a number or a boolean
  std::vector<Node> items;        // kList
  std::vector<std::string> keys;  // kMap: lower-cased, in document order ...
  std::vector<Node> values;       // ... and the value of each

  const Node* Find(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return &values[i];
    return nullptr;
  }
  // Keys that differ only in case are one key: the later one wins.
  void Set(std::string key, Node value) {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        values[i] = std::move(value);
        return;
      }
    }
    keys.push_back(std::move(key));
    values.push_back(std::move(value));
  }
};

const char* Describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull: return "nothing";
    case Node::Kind::kScalar: return "a text";
    case Node::Kind::kList: return "a list";
    case Node::Kind::kMap: return "a map";
  }
  return "?";
}

class Converter {
 public:
  // Returns an empty text on success.
  std::string Convert(const YAML::Node& y, Node& out, int depth) {
    if (++values_ > kMaxValues) return base::Sprintf("more than %d values", static_cast<int64_t>(kMaxValues));
    if (depth > kMaxDepth) return base::Sprintf("nested deeper than %d levels", kMaxDepth);
    switch (y.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = Node::Kind::kNull;
        return {};
      case YAML::NodeType::Scalar:
        out.kind = Node::Kind::kScalar;
        out.text = y.Scalar();
        out.plain = y.Tag() == "?";
        return {};
      case YAML::NodeType::Sequence:
        out.kind = Node::Kind::kList;
        for (const auto& item : y) {
          out.items.emplace_back();
          if (auto err = Convert(item, out.items.back(), depth + 1); !err.empty()) return err;
        }
        return {};
      case YAML::NodeType::Map:
        out.kind = Node::Kind::kMap;
        for (const auto& kv : y) {
          if (!kv.first.IsScalar()) return "a key is not a text";
          Node value;
          if (auto err = Convert(kv.second, value, depth + 1); !err.empty()) return err;
          out.Set(Lower(kv.first.Scalar()), std::move(value));
        }
        return {};
    }
    return {};
  }

 private:
  size_t values_ = 0;
};

struct ParseJob {
  std::string_view text;
  Node root;
  std::string err;
};

void Parse(ParseJob& job) {
  try {
    const YAML::Node doc = YAML::Load(std::string(job.text));
    Converter conv;
    job.err = conv.Convert(doc, job.root, 0);
    if (job.err.empty() && job.root.kind == Node::Kind::kNull) job.root.kind = Node::Kind::kMap;  // empty file
    if (job.err.empty() && job.root.kind != Node::Kind::kMap) job.err = "the settings are not a map of keys";
  } catch (const std::exception& e) {
    job.err = e.what();
  }
  if (!job.err.empty()) job.err = "While parsing config: " + job.err;
}

void* ParseThread(void* arg) {
  Parse(*static_cast<ParseJob*>(arg));
  return nullptr;
}

// Parses the settings file's content; an empty text in err means success.
void ParseOnLargeStack(ParseJob& job) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    pthread_t thread;
    const bool started =
        pthread_attr_setstacksize(&attr, kParserStack) == 0 && pthread_create(&thread, &attr, ParseThread, &job) == 0;
    pthread_attr_destroy(&attr);
    if (started) {
      pthread_join(thread, nullptr);
      return;
    }
  }
  Parse(job);  // no thread to be had: yaml-cpp's own depth limit still applies
}

// ---------------------------------------------------------------------------------------------
// Command line.

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

const FlagDef* FindFlag(std::string_view name) {
  for (const auto& f : kFlagDefs)
    if (name == f.name) return &f;
  return nullptr;
}

// Fills set with the flags given (lower-cased name -> value). Arguments that are not flags are
// ignored; "--" ends the flags.
SettingsError ParseFlags(int argc, const char* const argv[], std::map<std::string, std::string>& set) {
  auto usage = [](std::string text) { return SettingsError{SettingsStage::kUsage, std::move(text)}; };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i] ? argv[i] : "";
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "--") break;
    if (arg[1] != '-') {
      if (arg[1] == 'h') return usage(kHelpRequested);
      return usage(base::Sprintf("unknown shorthand flag: '%s' in %s", arg.substr(1, 1), arg));
    }
    std::string_view name = arg.substr(2);
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name.empty() || name[0] == '-') return usage(base::Sprintf("bad flag syntax: %s", arg));
    const FlagDef* def = FindFlag(name);
    if (def == nullptr) {
      if (name == "help") return usage(kHelpRequested);
      return usage(base::Sprintf("unknown flag: --%s", name));
    }
    if (!value) {
      if (i + 1 >= argc || argv[i + 1] == nullptr) return usage(base::Sprintf("flag needs an argument: %s", arg));
      value = argv[++i];
    }
    set[Lower(def->name)] = std::string(*value);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Settings file.

SettingsError ReadError(std::string text) { return SettingsError{SettingsStage::kRead, std::move(text)}; }

SettingsError ParseText(std::string_view text, Node& root) {
  ParseJob job{text, {}, {}};
  ParseOnLargeStack(job);
  if (!job.err.empty()) return ReadError(std::move(job.err));
  root = std::move(job.root);
  return {};
}

std::string AbsoluteDir(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  if (ec) p = dir;
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

SettingsError ReadFile(const std::string& dir, Node& root) {
  const std::string abs = AbsoluteDir(dir);
  std::string path;
  for (const char* ext : kExtensions) {
    std::string candidate = abs + "/" + kConfigName + "." + ext;
    if (IsFile(candidate)) {
      path = std::move(candidate);
      break;
    }
  }
  if (path.empty() && IsFile(abs + "/" + kConfigName)) path = abs + "/" + kConfigName;
  if (path.empty()) return ReadError(base::Sprintf("Config File %q Not Found in %q", kConfigName, "[" + abs + "]"));

  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return ReadError(base::Sprintf("open %s: %s", path, ErrnoText(errno)));
  std::string text;
  struct stat st {};
  if (::fstat(fileno(f), &st) == 0 && st.st_size > kMaxFileSize) {
    std::fclose(f);
    return ReadError(base::Sprintf("read %s: larger than %d bytes", path, static_cast<int64_t>(kMaxFileSize)));
  }
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    if (text.size() > static_cast<size_t>(kMaxFileSize)) break;
  }
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return ReadError(base::Sprintf("read %s: %s", path, ErrnoText(err)));
  if (text.size() > static_cast<size_t>(kMaxFileSize))
    return ReadError(base::Sprintf("read %s: larger than %d bytes", path, static_cast<int64_t>(kMaxFileSize)));
  return ParseText(text, root);
}

// ---------------------------------------------------------------------------------------------
// Text conversion, as the platform's weakly typed decoding does it.

// Go's ParseInt/ParseUint with base 0: sign, then 0x, 0o, 0b or a leading 0 (octal) prefix.
bool ParseMagnitude(std::string_view s, uint64_t& out) {
  int base = 10;
  if (s.size() > 1 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
  uint64_t m = 0;
  if (!ParseMagnitude(s, m)) return false;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (m > limit) return false;
  out = neg ? static_cast<int64_t>(~m + 1) : static_cast<int64_t>(m);
  return true;
}

bool ParseUint(std::string_view s, uint64_t& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return ParseMagnitude(s, out);
}

// Go's ParseBool.
bool ParseBool(std::string_view s, bool& out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return out = true, true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return out = false, true;
  return false;
}

// A plain YAML scalar that reads as a floating-point number.
bool ParseYamlFloat(const std::string& s, double& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
  errno = 0;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(out);
}

bool IsYamlBool(const std::string& s, bool& out) {
  for (const char* t : {"true", "True", "TRUE"})
    if (s == t) return out = true, true;
  for (const char* f : {"false", "False", "FALSE"})
    if (s == f) return out = false, true;
  return false;
}

// One value found for a key: a text (command line, environment, default) or a file node.
struct Found {
  const Node* node = nullptr;
  std::string text;
  bool found = false;
};

struct Sources {
  std::map<std::string, std::string> flags;  // given on the command line
  const EnvLookup* env = nullptr;
  const Node* file = nullptr;
  std::map<std::string, std::string> defaults;
  std::map<std::string, std::string> flagDefaults;
  std::set<std::string> known;  // keys the environment is consulted for
};

void CollectKeys(const Node& n, const std::string& path, std::set<std::string>& out) {
  if (n.kind != Node::Kind::kMap) {
    if (!path.empty()) out.insert(path);
    return;
  }
  for (size_t i = 0; i < n.keys.size(); ++i)
    CollectKeys(n.values[i], path.empty() ? n.keys[i] : path + "." + n.keys[i], out);
}

Sources MakeSources(const Node& file, const EnvLookup* env) {
  Sources s;
  s.env = env;
  s.file = &file;
  for (const auto& [k, v] : kDefaults) s.defaults[Lower(k)] = v;
  for (const auto& f : kFlagDefs) s.flagDefaults[Lower(f.name)] = f.def;
  for (const auto& [k, v] : s.defaults) s.known.insert(k);
  for (const auto& [k, v] : s.flagDefaults) s.known.insert(k);
  CollectKeys(file, "", s.known);
  return s;
}

template <class T>
struct IsStringList : std::false_type {};
template <>
struct IsStringList<std::vector<std::string>> : std::true_type {};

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
  explicit Decoder(const Sources& s) : s_(s) {}

  template <class T>
  void Record(const std::string& path, const std::string& shown, T& rec) {
    T::Fields(rec, [&](const char* key, auto& field) {
      if (!err_.empty()) return;
      Field(path.empty() ? Lower(key) : path + "." + Lower(key), shown.empty() ? key : shown + "." + key, field);
    });
  }

  const std::string& err() const { return err_; }

 private:
  template <class T>
  void Field(const std::string& path, const std::string& shown, T& field) {
    if constexpr (base::HasFields<T>) {
      const Node* n = FileAt(path);
      if (n != nullptr && n->kind != Node::Kind::kMap && n->kind != Node::Kind::kNull) {
        err_ = base::Sprintf("'%s' expected a map, got %s", shown, Describe(*n));
        return;
      }
      Record(path, shown, field);
    } else {
      const Found f = Lookup(path);
      if (f.found) Assign(shown, f, field);
    }
  }

  const Node* FileAt(const std::string& path) const {
    const Node* n = s_.file;
    size_t start = 0;
    while (n != nullptr) {
      if (n->kind != Node::Kind::kMap) return nullptr;
      const size_t dot = path.find('.', start);
      n = n->Find(std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) return n;
      start = dot + 1;
    }
    return nullptr;
  }

  Found Lookup(const std::string& path) const {
    if (auto it = s_.flags.find(path); it != s_.flags.end()) return {nullptr, it->second, true};
    if (s_.env != nullptr && *s_.env && s_.known.count(path) > 0) {
      if (auto v = (*s_.env)(Upper(path)); v && !v->empty()) return {nullptr, *v, true};
    }
    if (const Node* n = FileAt(path); n != nullptr && n->kind != Node::Kind::kNull) return {n, {}, true};
    if (auto it = s_.defaults.find(path); it != s_.defaults.end()) return {nullptr, it->second, true};
    if (auto it = s_.flagDefaults.find(path); it != s_.flagDefaults.end()) return {nullptr, it->second, true};
    return {};
  }

  void Mismatch(const std::string& shown, const char* want, const Node& n) {
    err_ = base::Sprintf("'%s' expected %s, got %s", shown, want, Describe(n));
  }
  void Unparsable(const std::string& shown, const char* type, const std::string& text) {
    err_ = base::Sprintf("cannot parse '%s' as %s: %q", shown, type, text);
  }

  template <class T>
  void Assign(const std::string& shown, const Found& f, T& field) {
    const Node* n = f.node;
    if (n != nullptr && n->kind != Node::Kind::kScalar && !IsStringList<T>::value) {
      Mismatch(shown, IsStringList<T>::value ? "a list" : "a single value", *n);
      return;
    }
    const std::string& text = n != nullptr ? n->text : f.text;
    const bool plain = n != nullptr && n->plain;  // may be a YAML number or boolean
    if constexpr (std::is_same_v<T, std::string>) {
      field = text;
    } else if constexpr (std::is_same_v<T, bool>) {
      int64_t i = 0;
      double d = 0;
      if (text.empty() && !plain) field = false;
      else if (ParseBool(text, field)) return;
      else if (plain && ParseInt(text, i)) field = i != 0;
      else if (plain && ParseYamlFloat(text, d)) field = d != 0;
      else Unparsable(shown, "bool", text);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      bool b = false;
      double d = 0;
      if (text.empty() && !plain) field = 0;
      else if (ParseInt(text, field)) return;
      else if (plain && IsYamlBool(text, b)) field = b ? 1 : 0;
      else if (plain && ParseYamlFloat(text, d) && d > -9223372036854775808.0 && d < 9223372036854775808.0)
        field = static_cast<int64_t>(d);
      else Unparsable(shown, "int64", text);
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      bool b = false;
      double d = 0;
      if (text.empty() && !plain) field = 0;
      else if (ParseUint(text, field)) return;
      else if (plain && IsYamlBool(text, b)) field = b ? 1 : 0;
      else if (plain && ParseYamlFloat(text, d) && d > -1.0 && d < 18446744073709551616.0)
        field = static_cast<uint64_t>(d);
      else Unparsable(shown, "uint64", text);
    } else if constexpr (std::is_same_v<T, double>) {
      bool b = false;
      if (text.empty() && !plain) field = 0;
      else if (ParseYamlFloat(text, field)) return;
      else if (plain && IsYamlBool(text, b)) field = b ? 1 : 0;
      else Unparsable(shown, "float64", text);
    } else if constexpr (IsStringList<T>::value) {
      if (n == nullptr || n->kind == Node::Kind::kScalar) {
        field = Split(text);
        return;
      }
      if (n->kind != Node::Kind::kList) {
        Mismatch(shown, "a list", *n);
        return;
      }
      field.clear();
      for (const Node& item : n->items) {
        if (item.kind == Node::Kind::kList || item.kind == Node::Kind::kMap) {
          Mismatch(shown + " item", "a text", item);
          return;
        }
        field.push_back(item.text);
      }
    } else {
      static_assert(sizeof(T) == 0, "settings field of a type the loader cannot fill");
    }
  }

  const Sources& s_;
  std::string err_;
};

SettingsError Decode(const Sources& s, Config& out) {
  out = Config{};
  Decoder d(s);
  d.Record("", "", out);
  if (!d.err().empty()) return SettingsError{SettingsStage::kDecode, d.err()};
  return {};
}

std::string LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

SettingsError LoadSettings(int argc, const char* const argv[], Config& out, const EnvLookup& env) {
  std::map<std::string, std::string> flags;
  if (auto err = ParseFlags(argc, argv, flags)) return err;
  // The settings directory comes from the flag alone, never from the environment or the file.
  const auto dir = flags.find(kConfigFlag);
  Node file;
  if (auto err = ReadFile(dir != flags.end() ? dir->second : FindFlag(kConfigFlag)->def, file)) return err;
  Sources s = MakeSources(file, &env);
  s.flags = std::move(flags);
  return Decode(s, out);
}

SettingsError ReadSettingsText(std::string_view text, Config& out) {
  Node file;
  if (auto err = ParseText(text, file)) return err;
  return Decode(MakeSources(file, nullptr), out);
}

std::string SettingsFailureText(const SettingsError& err) {
  const char* prefix = err.stage == SettingsStage::kFlags  ? kFlagsFailed
                       : err.stage == SettingsStage::kRead ? kReadFailed
                                                           : kDecodeFailed;
  std::string line = std::string(prefix) + " " + err.text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';  // one line, whatever the error text holds
  return line;
}

std::string SettingsUsage(std::string_view program) {
  std::string out = base::Sprintf("Usage of %s:\n", program);
  size_t width = 0;
  for (const auto& f : kFlagDefs) width = std::max(width, std::strlen(f.name));
  for (const auto& f : kFlagDefs) {
    std::string line = std::string("      --") + f.name + " string";
    line.append(width - std::strlen(f.name) + 3, ' ');
    line += f.usage;
    if (*f.def != '\0') line += base::Sprintf(" (default %q)", f.def);
    out += line + "\n";
  }
  return out;
}

void MustLoadSettings(int argc, const char* const argv[], std::string_view help) {
  Config cfg;
  const SettingsError err = LoadSettings(argc, argv, cfg);
  if (!err) {
    C = std::move(cfg);
    return;
  }
  if (err.stage == SettingsStage::kUsage) {
    std::fprintf(stderr, "%s\n%s", err.text.c_str(), SettingsUsage(argc > 0 && argv[0] ? argv[0] : "s7-driver").c_str());
    if (err.text == kHelpRequested && !help.empty()) std::fprintf(stderr, "\n%.*s", static_cast<int>(help.size()), help.data());
    std::exit(2);
  }
  std::fprintf(stderr, "%s %s\n", LocalNow().c_str(), SettingsFailureText(err).c_str());
  std::exit(1);
}

}  // namespace sdk::driver
