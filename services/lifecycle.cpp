// The driver's lifecycle: Start brings up connections and polling (a later Start is a full
// restart, unless the settings keep a running document on a start with the same one), Stop shuts down and ends the process shortly after, and the fixed answers.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <ctime>
#include <thread>
#include <utility>

#include "base/local_time.h"
#include "base/thread_name.h"
#include "logger/logger.h"
#include "sdk/driver/config.h"
#include "services/expansion.h"
#include "services/s7_driver.h"

namespace services {
namespace {

constexpr char kNotInitialised[] = "驱动未完成初始化";
constexpr char kSchema[] = "前端内置驱动schema";
constexpr char kImplementMe[] = "implement me";

// The start, restart and stop lines are required on standard output; they are not log lines.
void PrintLine(const std::string& text) {
  logger::Flush();  // after the log lines before it
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// An error when the machine has no local time zone configured.
base::Error CheckLocalZone() {
  tzset();
  if (const char* tz = std::getenv("TZ"); tz && *tz) return {};
  std::FILE* f = std::fopen("/etc/localtime", "rb");
  if (!f) return base::Error("open /etc/localtime: no such file or directory");
  std::fclose(f);
  return {};
}

}  // namespace

S7Driver::S7Driver()
    : Io(std::make_unique<s7::engine::IoPool>(
          static_cast<std::size_t>(std::max<int64_t>(sdk::driver::C.S7.IoThreads, 0)), "s7-io",
          // The metrics are made after the loops, and a loop's handler runs only once both are.
          [this](const std::string& what) {
            logger::Errorf("事件循环处理异常:%s", what);
            metrics_.LoopHandlerThrew();
          })) {}

// Runs still waiting for a PLC then end with the loops; they no longer touch the driver. The loops
// stop before anything they serve goes.
S7Driver::~S7Driver() {
  if (C) {
    C->Stop();
    C->RemoveAll();
  }
  endGeneration();
  Io->Stop();
  // Polls still waiting for a PLC hold their connection, which holds them: let them go. A restart
  // may have dropped the connection of such a poll from the registry already.
  std::lock_guard lock(connectionsMu_);
  for (const auto& kept : connections_) {
    if (auto connection = kept.lock()) connection->Abandon();
  }
}

std::shared_ptr<const std::map<std::string, TagMap>> S7Driver::TapMap() const {
  std::lock_guard lock(stateMu_);
  return tapMap_;
}

std::shared_ptr<const S7Driver::ExpandedDevices> S7Driver::Devices() const {
  std::lock_guard lock(stateMu_);
  return devices_;
}

std::shared_ptr<Generation> S7Driver::generation() const {
  std::lock_guard lock(stateMu_);
  return generation_;
}

void S7Driver::endGeneration() {
  std::shared_ptr<Generation> ended;
  {
    std::lock_guard lock(stateMu_);
    ended = std::exchange(generation_, std::make_shared<Generation>());
  }
  ended->End();
}

// The runs of the old document are cut off before their connections close: a run blocked in an
// exchange fails at once and finds its generation ended.
void S7Driver::tearDown() {
  PrintLine("服务重启开始\n");
  runningDocument_.clear();
  if (C) {
    C->Stop();
    C->RemoveAll();
  }
  endGeneration();
  for (const auto& [key, handler] : S7HandlerMap.Snapshot()) {
    logger::Errorf("设备(%s)关闭...", key);
    if (auto err = handler->close()) logger::Errorf("设备(%s)关闭错误:%s", key, err);
  }
  FailedDevices.Clear();
  S7HandlerMap.Clear();
  std::lock_guard lock(stateMu_);
  devices_ = std::make_shared<ExpandedDevices>();
  tapMap_ = std::make_shared<std::map<std::string, TagMap>>();
}

base::Error S7Driver::Start(sdk::driver::App& app, const base::Bytes& config) {
  std::lock_guard lifecycle(lifecycleMu_);
  // The platform sends its start again whenever the link comes back (after the platform restarted,
  // say); where the settings ask for it, the same document leaves connections and polling as they run.
  const bool keepSame = sdk::driver::C.Driver.KeepRunningOnSameDocument;
  if (keepSame && reload_ && &app == Dg.load() && config == runningDocument_) {
    logger::Infof("配置未变,继续采集");
    return {};
  }
  if (reload_) tearDown();
  const std::string_view document(reinterpret_cast<const char*>(config.data()), config.size());
  logger::Infof("Siemens 驱动配置:%s", document);
  Dg = &app;

  if (auto err = CheckLocalZone()) logger::Errorf("location设置错误:%s\n", err);
  C = std::make_shared<Scheduler>(*Io);
  // The scheduler runs once every job of the document is in, or the document has failed: the
  // first polls of a large plant do not compete with scheduling the rest of it.
  const base::Error err = loadDocument(document);
  C->StartAsync();
  if (err) return err;
  reload_ = true;
  if (keepSame) runningDocument_ = config;
  return {};
}

base::Error S7Driver::loadDocument(std::string_view document) {
  FailedDevices.Clear();
  S7HandlerMap.Clear();

  auto parsed = models::ParseSiemensConfigs(document);
  if (!parsed.ok()) return parsed.error();
  auto devices = Models2Devices(std::move(*parsed));  // only its devices are kept
  if (!devices.ok()) {
    std::lock_guard lock(stateMu_);
    expansionError_ = devices.error();
    return devices.error();
  }
  logger::Infof("资产总数:%d\n", static_cast<int64_t>(devices->size()));

  // The devices are held once, not copied, however large the plant; commands find them from now on,
  // while their connections are still being opened.
  auto expanded = std::make_shared<ExpandedDevices>();
  expanded->List = std::move(*devices);
  for (const auto& device : expanded->List) expanded->ById.try_emplace(device.ID, &device);
  {
    std::lock_guard lock(stateMu_);
    expansionError_ = {};
    devices_ = expanded;
  }

  InitHandlerAllClient(expanded->List);

  // The tag maps point into the expanded devices, which they keep.
  struct TagMaps {
    std::shared_ptr<const ExpandedDevices> devices;
    std::map<std::string, TagMap> byDevice;
  };
  auto maps = std::make_shared<TagMaps>();
  maps->devices = expanded;
  for (const auto& device : expanded->List) maps->byDevice[device.ID] = TagMapOf(device.Device_.Tags);
  {
    std::lock_guard lock(stateMu_);
    tapMap_ = std::shared_ptr<const std::map<std::string, TagMap>>(maps, &maps->byDevice);
  }
  for (const auto& device : expanded->List) Read(device);
  tagDocs_.clear();  // the jobs hold what they share
  watchPlcStates(expanded->List);
  return {};
}

base::Error S7Driver::Stop(sdk::driver::App&) {
  std::lock_guard lifecycle(lifecycleMu_);
  PrintLine("服务停止\n");
  if (!C) return base::Error(kNotInitialised);
  C->Stop();
  C->RemoveAll();
  endGeneration();
  for (const auto& [key, handler] : S7HandlerMap.Snapshot()) (void)handler->close();

  // The host answers its caller meanwhile; whatever else runs then, the process ends 2 s later.
  // Ending it here is required of the driver's stop, not left to the host.
  std::thread([] {
    base::NameThisThread("stop-exit");
    PrintLine(base::Sprintf("进入退出协程开始休眠,时间:%s \n", base::LocalTimeText(base::TimeLayout::kMonthDayTime)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    PrintLine(base::Sprintf("休眠时间结束,时间:%s \n", base::LocalTimeText(base::TimeLayout::kMonthDayTime)));
    logger::Flush();
    std::_Exit(0);
  }).detach();
  PrintLine(base::Sprintf("RETURN前,时间:%s \n", base::LocalTimeText(base::TimeLayout::kMonthDayTime)));
  return {};
}

base::Error S7Driver::Reload(sdk::driver::App& app, const base::Bytes& config) {
  {
    std::lock_guard lifecycle(lifecycleMu_);
    tearDown();
  }
  // The application of the last start; before any start there is only the caller's.
  sdk::driver::App* last = Dg.load();
  return Start(last ? *last : app, config);
}

base::Result<std::string> S7Driver::Schema(sdk::driver::App&) { return std::string(kSchema); }

sdk::driver::Reply S7Driver::Debug(sdk::driver::App&, const base::Bytes&) { return {std::string(kImplementMe), {}}; }

sdk::driver::Reply S7Driver::HttpProxy(sdk::driver::App&, const std::string&,
                                       const std::map<std::string, std::vector<std::string>>&, const base::Bytes&) {
  return {std::string(kImplementMe), {}};
}

}  // namespace services
