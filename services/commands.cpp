// Write commands: run, batch run and tag writes become area writes over the device's connection.

#include "json/json.h"
#include "logger/logger.h"
#include "services/expansion.h"
#include "services/items.h"
#include "services/s7_driver.h"
#include "services/write_tag_cmd.h"
#include "utils/value2Byte.h"

namespace services {
namespace {

constexpr char kNoConnection[] = "指令:获取该资产的连接失败";
constexpr char kStringWithoutAmount[] = "指令:STRING,WSTRING,TIME必须配置字长度";

base::Error LogAndReturn(const base::Error& err) {
  logger::Errorf("指令:%s", err);
  return err;
}

// One write: the op it came from and what to send.
struct WriteItem {
  models::Op* op;
  s7::S7DataItem item;
};

}  // namespace

base::Result<models::Device> S7Driver::commandDevice(const std::string& id) {
  auto devices = Models2Devices(*SiemensConfigs());
  if (!devices.ok()) return devices.error();
  for (auto& device : *devices) {
    if (device.ID == id) return std::move(device);
  }
  return models::Device{};  // no such device: the write fails for want of a connection
}

sdk::driver::Reply S7Driver::Run(sdk::driver::App&, sdk::driver::entity::Command& request) {
  models::Command command;
  const std::string_view text(reinterpret_cast<const char*>(request.Command_.data()), request.Command_.size());
  if (auto err = json::Unmarshal(text, command)) return {{}, err};
  logger::Infof("指令:%+v", command);

  auto device = commandDevice(request.Id);
  if (!device.ok()) {
    logger::Errorf("指令:解析指令错误%s", device.error());
    return {{}, device.error()};
  }
  for (auto& op : command.Ops) {
    if (auto param = command.Params.find(op.Param); param != command.Params.end()) op.Value = param->second;
  }
  device->Device_.Commands = {std::move(command)};
  logger::Errorf("指令:dev:%+v", *device);
  if (auto err = Write(*device)) return {{}, LogAndReturn(err)};
  return {};
}

sdk::driver::Reply S7Driver::BatchRun(sdk::driver::App& app, sdk::driver::entity::BatchCommand& batch) {
  for (const auto& id : batch.Ids) {
    sdk::driver::entity::Command one{batch.Table, id, batch.SerialNo, batch.Command_};
    if (auto reply = Run(app, one); reply.Err)
      logger::Errorf("发送指令错误,表[%s],设备Id[%s]:%s", batch.Table, id, reply.Err);
  }
  return {};
}

sdk::driver::Reply S7Driver::WriteTag(sdk::driver::App&, sdk::driver::entity::Command& request) {
  auto device = commandDevice(request.Id);
  if (!device.ok()) return {{}, device.error()};

  WriteTagCmd cmd;
  const std::string_view text(reinterpret_cast<const char*>(request.Command_.data()), request.Command_.size());
  if (auto err = json::Unmarshal(text, cmd)) return {{}, LogAndReturn(err)};

  models::Op op;
  op.Area = cmd.Area;
  op.Start = cmd.Start;
  op.DataType = cmd.DataType;
  op.BitIndex = static_cast<uint64_t>(cmd.BitIndex);
  op.Value = cmd.Params;
  models::Command command;
  command.Ops = {std::move(op)};
  device->Device_.Commands = {std::move(command)};

  logger::Errorf("指令:dev:%+v", *device);
  if (auto err = Write(*device)) return {{}, LogAndReturn(err)};
  return {};
}

base::Error S7Driver::Write(models::Device& device) {
  const std::string& uid = device.ID;
  const std::string key = HandlerKey(device.Device_.Settings_);
  auto handler = S7HandlerMap.Load(key);
  if (!handler) {
    logger::Infof("指令:从map中获取链接失败");
    return base::Error(kNoConnection);
  }

  std::vector<WriteItem> items;
  for (auto& command : device.Device_.Commands) {
    for (auto& original : command.Ops) {
      models::Op op = original;
      if (op.Amount == 0) {
        if (op.DataType == "STRING" || op.DataType == "WSTRING") {
          logger::Errorf("指令:uid=%s,STRING,WSTRING,TIME必须配置字长度\n", uid);
          Dg.load()->LogError(device.Table, uid, std::string(kStringWithoutAmount));
          original.Err = kStringWithoutAmount;  // reported as not written below
          continue;
        }
        const int64_t amount = getAmountFromType(op.DataType);
        op.Amount = amount == 0 ? 1 : amount;
      }
      uint8_t current = 0;
      if (op.DataType == "BOOL") {
        // Only this op's bit may change: read the byte it lives in first.
        s7::S7DataItem read = ItemOf(op, op.Amount);
        base::Error err(read.Error);  // set when the byte count cannot be read at all
        if (read.Error.empty()) {
          err = {};
          read.Error = op.Err;
          logger::Debugf("设备资产编号:%s,执行指令,拼接BOOL item=%+v\n", uid, read);
          logger::Debugf("设备资产编号:%s,读取设备开始:item=%+v\n", uid, read);
          err = (*handler)->Read({&read}, uid);
        }
        if (err || !read.ReadSuccess)
          return base::Errorf("设备资产编号:%s,写入类型转换失败:BOOL类型读取失败:%+v", uid, err ? err.Text() : read.Error);
        logger::Debugf("设备资产编号:%s,执行指令读取BOOL值成功:%+v\n", uid, read.Data);
        current = read.Data.empty() ? 0 : read.Data[0];
      }
      auto bytes = utils::WriteTypeConvert(op.DataType, op.Value, current, op, uid);
      if (!bytes.ok()) {
        logger::Errorf("指令:设备(%s),Op(%+v)value转byte错误:%s\n", uid, op, bytes.error());
        Dg.load()->LogError(device.Table, uid, base::Sprintf("设备(%s),Op(%+v)value转byte错误:%s", uid, op, bytes.error()));
        return base::Errorf("设备(%s),Op(%+v)类型错误:%s", uid, op, bytes.error());
      }
      s7::S7DataItem item = ItemOf(op, 0);
      item.Amount = op.Amount;
      item.Data = std::move(*bytes);
      item.Error = op.Err;
      items.push_back({&original, std::move(item)});
    }
  }

  const auto& client = (*handler)->Client;
  base::Error outcome;
  for (auto& [op, item] : items) {
    const std::span<const uint8_t> data(item.Data);
    base::Error err;
    switch (item.Area) {
      case 6:
        logger::Debugf("指令:设备(%s),写入EB块:item:%+v", uid, item);
        err = client->AGWriteEB(item.Start, item.Amount, data);
        break;
      case 7:
        logger::Debugf("指令:设备(%s),写入AB块:item:%+v", uid, item);
        err = client->AGWriteAB(item.Start, item.Amount, data);
        break;
      case 30:
        logger::Debugf("指令:设备(%s),写入CT块:item:%+v", uid, item);
        err = client->AGWriteCT(item.Start, item.Amount, data);
        break;
      case 31:
        logger::Debugf("指令:设备(%s),写入TM块:item:%+v", uid, item);
        err = client->AGWriteTM(item.Start, item.Amount, data);
        break;
      case 131:
        logger::Debugf("指令:设备(%s),写入MB块:item:%+v", uid, item);
        err = client->AGWriteMB(item.Start, item.Amount, data);
        break;
      case 132:
        logger::Debugf("指令:设备(%s),写入DB块:item:%+v", uid, item);
        err = client->AGWriteDB(item.DBNumber, item.Start, item.Amount, data);
        break;
      default: continue;  // an area without a write function is not written
    }
    outcome = err;
    // The op's own outcome goes into its err, so the report below tells the truth.
    if (err && err.Text() != kOK) op->Err = err.Text();
  }

  for (const auto& command : device.Device_.Commands) {
    for (const auto& op : command.Ops) {
      if (!op.Err.empty()) {
        logger::Errorf("指令:设备(%s),Op(%+v)写入命令失败", uid, op);
        Dg.load()->LogError(device.Table, uid, base::Sprintf("设备(%s),Op(%+v)写入命令失败", uid, op));
      } else {
        const auto& model = device.Device_.Settings_.Model;
        logger::Infof("指令:写入成功:模型[%s],设备Uid[%s],设备Uid[%s],值[%+v]", model, uid, uid, op.Value);
        Dg.load()->LogInfo(device.Table, uid, base::Sprintf("写入成功:模型[%s],设备Uid[%s],设备Uid[%s],值[%+v]", model, uid, uid, op.Value));
      }
    }
  }

  if (outcome && outcome.Text() != kOK) {
    logger::Errorf("指令:设备(%s)写入命令Err:%s", uid, outcome);
    return outcome;
  }
  return {};
}

}  // namespace services
