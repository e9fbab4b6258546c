/*
 * Reads the settings file into a tree of SettingsNode and answers look-ups of dotted keys across
 * flags, environment, file and defaults. ReadSettingsFile finds and loads the file, then
 * ParseSettingsText has yaml-cpp parse it on a thread with a large stack, and Converter copies the
 * result into the tree within fixed limits. MakeSources gathers the other tables around that tree,
 * and Lookup asks them in turn. Keys are lower-cased on the way in, so the paths passed to Lookup
 * must be lower-case too. The sources only point to the tree and the environment, which must
 * outlive them.
 */
#include "sdk/driver/settings_sources.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "base/sprintf.h"
#include "sdk/driver/settings_flags.h"

namespace sdk::driver {
namespace {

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
    {"mq.mqtt.inFlight", "1000"},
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
    {"mq.spool.dir", ""},
    {"mq.spool.bytes", "1073741824"},
    {"mq.spool.maxAge", "604800"},
    {"mq.spool.sync", "1"},
    {"mq.spool.logs", "false"},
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

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

class Converter {
 public:
  // Returns an empty text on success.
  std::string Convert(const YAML::Node& y, SettingsNode& out, int depth) {
    // One count runs over the whole document, and an alias is counted again each time it is
    // expanded, so a small file cannot grow past the limit.
    if (++values_ > kMaxValues) return base::Sprintf("more than %d values", static_cast<int64_t>(kMaxValues));
    // The root is depth 0, so depth 64 still passes and 65 fails; this also ends the recursion on
    // an alias that contains itself.
    if (depth > kMaxDepth) return base::Sprintf("nested deeper than %d levels", kMaxDepth);
    switch (y.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        out.kind = SettingsNode::Kind::kNull;
        return {};
      case YAML::NodeType::Scalar:
        out.kind = SettingsNode::Kind::kScalar;
        out.text = y.Scalar();
        // yaml-cpp tags a plain scalar "?" and a quoted one "!", so port: 1883 is plain and port:
        // "1883" is not.
        out.plain = y.Tag() == "?";
        return {};
      case YAML::NodeType::Sequence:
        out.kind = SettingsNode::Kind::kList;
        for (const auto& item : y) {
          out.items.emplace_back();
          if (auto err = Convert(item, out.items.back(), depth + 1); !err.empty()) return err;
        }
        return {};
      case YAML::NodeType::Map:
        out.kind = SettingsNode::Kind::kMap;
        for (const auto& kv : y) {
          if (!kv.first.IsScalar()) return "a key is not a text";
          SettingsNode value;
          // Converted apart from the tree and stored whole by Set: of Log and log, the later map
          // replaces the earlier one, without merging.
          if (auto err = Convert(kv.second, value, depth + 1); !err.empty()) return err;
          out.Set(LowerKey(kv.first.Scalar()), std::move(value));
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
  SettingsNode root;
  std::string err;
};

void Parse(ParseJob& job) {
  // An exception leaving a thread's start function would end the process, so yaml-cpp's errors
  // become text here.
  try {
    const YAML::Node doc = YAML::Load(std::string(job.text));
    Converter conv;
    job.err = conv.Convert(doc, job.root, 0);
    if (job.err.empty() && job.root.kind == SettingsNode::Kind::kNull)
      job.root.kind = SettingsNode::Kind::kMap;  // empty file
    if (job.err.empty() && job.root.kind != SettingsNode::Kind::kMap) job.err = "the settings are not a map of keys";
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
    // The thread is created only once the stack size is accepted; if either step fails, Parse runs
    // on the caller's stack.
    const bool started =
        pthread_attr_setstacksize(&attr, kParserStack) == 0 && pthread_create(&thread, &attr, ParseThread, &job) == 0;
    pthread_attr_destroy(&attr);
    if (started) {
      // job belongs to the caller and the thread writes to it, so the wait must come before the
      // return.
      pthread_join(thread, nullptr);
      return;
    }
  }
  Parse(job);  // no thread to be had: yaml-cpp's own depth limit still applies
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

SettingsError ReadError(std::string text) { return SettingsError{SettingsStage::kRead, std::move(text)}; }

std::string AbsoluteDir(const std::string& dir) {
  std::error_code ec;
  // Example: "./etc/" under /app becomes /app/./etc/, then /app/etc/, and loses its last slash to
  // give /app/etc. An empty dir is the working directory; if resolving fails, dir is used as
  // given.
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

// Inserts the dotted path of each node that is not a map: driver holding id gives driver.id, even
// when id has no value, while an empty map adds nothing. An empty path is the root itself and is
// not a key.
void CollectKeys(const SettingsNode& n, const std::string& path, std::set<std::string>& out) {
  if (n.kind != SettingsNode::Kind::kMap) {
    if (!path.empty()) out.insert(path);
    return;
  }
  for (size_t i = 0; i < n.keys.size(); ++i)
    CollectKeys(n.values[i], path.empty() ? n.keys[i] : path + "." + n.keys[i], out);
}

}  // namespace

const SettingsNode* SettingsNode::Find(std::string_view key) const {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &values[i];
  return nullptr;
}

void SettingsNode::Set(std::string key, SettingsNode value) {
  // keys and values must stay the same length, since Find pairs them by index. A repeated key
  // keeps its first position and takes the new value.
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) {
      values[i] = std::move(value);
      return;
    }
  }
  keys.push_back(std::move(key));
  values.push_back(std::move(value));
}

const char* Describe(const SettingsNode& n) {
  switch (n.kind) {
    case SettingsNode::Kind::kNull: return "nothing";
    case SettingsNode::Kind::kScalar: return "a text";
    case SettingsNode::Kind::kList: return "a list";
    case SettingsNode::Kind::kMap: return "a map";
  }
  return "?";
}

SettingsError ParseSettingsText(std::string_view text, SettingsNode& root) {
  ParseJob job{text, {}, {}};
  ParseOnLargeStack(job);
  if (!job.err.empty()) return ReadError(std::move(job.err));
  // Reached on success alone, so a failed parse leaves the caller's tree as it was.
  root = std::move(job.root);
  return {};
}

SettingsError ReadSettingsFile(const std::string& dir, SettingsNode& root) {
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
  // Refuses a large file before reading it. The loop checks again, as the size from fstat can be
  // missing or out of date by then.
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
  // Saved before fclose, which may change errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return ReadError(base::Sprintf("read %s: %s", path, ErrnoText(err)));
  if (text.size() > static_cast<size_t>(kMaxFileSize))
    return ReadError(base::Sprintf("read %s: larger than %d bytes", path, static_cast<int64_t>(kMaxFileSize)));
  return ParseSettingsText(text, root);
}

// Walks one map per segment: mq.mqtt.port looks up mq from position 0, mqtt from 3 and port from
// 8. A missing segment, or a value that is not a map before the path ends, gives null.
const SettingsNode* SettingsSources::FileAt(const std::string& path) const {
  const SettingsNode* n = file;
  size_t start = 0;
  while (n != nullptr) {
    if (n->kind != SettingsNode::Kind::kMap) return nullptr;
    const size_t dot = path.find('.', start);
    n = n->Find(std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return n;
    start = dot + 1;
  }
  return nullptr;
}

FoundValue SettingsSources::Lookup(const std::string& path) const {
  // A flag given with an empty value still wins, whereas an empty environment variable counts as
  // not set.
  if (auto it = flags.find(path); it != flags.end()) return {nullptr, it->second, true};
  if (env != nullptr && *env && known.count(path) > 0) {
    // Only the case changes: mq.mqtt.port is asked for as MQ.MQTT.PORT, with its dots passed on as
    // they are.
    if (auto v = (*env)(Upper(path)); v && !v->empty()) return {nullptr, *v, true};
  }
  // A key with no value in the file falls through, so an empty mq.mqtt.port gives the default
  // 1883.
  if (const SettingsNode* n = FileAt(path); n != nullptr && n->kind != SettingsNode::Kind::kNull)
    return {n, {}, true};
  if (auto it = defaults.find(path); it != defaults.end()) return {nullptr, it->second, true};
  // Among the flags only config gets this far, as project and serviceId also have an entry in
  // defaults.
  if (auto it = flagDefaults.find(path); it != flagDefaults.end()) return {nullptr, it->second, true};
  return {};
}

SettingsSources MakeSources(const SettingsNode& file, const EnvLookup* env,
                            std::map<std::string, std::string> flags) {
  SettingsSources s;
  s.flags = std::move(flags);
  s.env = env;
  s.file = &file;
  for (const auto& [k, v] : kDefaults) s.defaults[LowerKey(k)] = v;
  for (const auto& f : FlagDefs()) s.flagDefaults[LowerKey(f.name)] = f.def;
  // Both default tables and the file's keys decide what may come from the environment: naming
  // driver.id in the file is enough for a variable to override it.
  for (const auto& [k, v] : s.defaults) s.known.insert(k);
  for (const auto& [k, v] : s.flagDefaults) s.known.insert(k);
  CollectKeys(file, "", s.known);
  return s;
}

}  // namespace sdk::driver
