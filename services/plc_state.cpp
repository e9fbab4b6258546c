// The operating state of each PLC, read on its connection every `s7.stateInterval` seconds between
// the polls of its devices. A change (the first reading included) is logged once, told to every
// device on that connection as an info record, and kept as the metric s7_plc_run_state.

#include <map>
#include <optional>

#include "base/saturate.h"
#include "logger/logger.h"
#include "s7/cpu_state.h"
#include "s7/engine/batch_run.h"
#include "sdk/driver/config.h"
#include "services/s7_driver.h"

namespace services {

struct S7Driver::StateWatch {
  std::shared_ptr<Generation> generation;
  std::string key;
  std::vector<std::pair<std::string, std::string>> devices;  // table and id of each device on the connection
  std::optional<s7::CpuState> last;

  // The read under way (a job never overlaps itself).
  std::shared_ptr<S7Handler> handler;
  std::optional<s7::CpuStateRead> read;
};

void S7Driver::watchPlcStates(const std::vector<models::Device>& devices) {
  const double interval = sdk::driver::C.S7.StateInterval;
  if (!(interval > 0)) return;  // off (0, the default)
  const auto period = std::chrono::milliseconds(std::max<int64_t>(1, base::TruncToInt64(interval * 1000)));
  std::map<std::string, std::shared_ptr<StateWatch>> byKey;
  for (const auto& device : devices) {
    auto& watch = byKey[HandlerKey(device.Device_.Settings_)];
    if (!watch) watch = std::make_shared<StateWatch>();
    watch->devices.emplace_back(device.Table, device.ID);
  }
  for (const auto& entry : byKey) {
    const std::shared_ptr<StateWatch>& watch = entry.second;
    watch->generation = generation();
    watch->key = entry.first;
    if (auto err = C->Every(period, [this, watch](RunToken run) { readPlcState(watch, std::move(run)); },
                            watch->key))
      logger::Errorf("PLC(%s)运行状态读取任务启动失败:%s", watch->key, err);
  }
}

void S7Driver::readPlcState(const std::shared_ptr<StateWatch>& watch, RunToken run) {
  std::shared_ptr<S7Handler> handler;
  {
    auto pass = watch->generation->Enter();
    if (!pass) return;
    handler = S7HandlerMap.Load(watch->key).value_or(nullptr);
  }
  if (!handler) return;  // the devices' polls open the connection again
  watch->handler = std::move(handler);
  watch->read.emplace();
  // The token goes with the step: the run ends when the step has run, or when the engine drops it.
  s7::engine::RunBatch(watch->handler->Connection, *watch->read,
                       [this, watch, run = std::make_shared<RunToken>(std::move(run))] {
                         watch->handler.reset();
                         {
                           auto pass = watch->generation->Enter();
                           if (pass) plcStateRead(*watch);
                         }
                         watch->read.reset();
                         run->End();
                       });
}

void S7Driver::plcStateRead(StateWatch& watch) {
  const auto& state = watch.read->Result();
  if (!state.ok()) {
    logger::Debugf("PLC(%s)运行状态读取失败:%s", watch.key, state.error());
    return;
  }
  if (watch.last == *state) return;
  watch.last = *state;
  metrics_.PlcRunState(watch.key, state->mode == s7::CpuMode::kRun);
  const std::string text = base::Sprintf(kPlcStateChanged, watch.key, state->Text());
  logger::Infof("%s", text);
  for (const auto& [table, id] : watch.devices) Dg.load()->LogInfo(table, id, text);
}

}  // namespace services
