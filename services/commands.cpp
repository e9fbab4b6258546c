// Write commands: run, batch run and tag writes become area writes over the device's connection.

#include "json/json.h"
#include "logger/logger.h"
#include "services/areas.h"
#include "services/expansion.h"
#include "services/items.h"
#include "services/s7_driver.h"
#include "services/write_tag_cmd.h"
#include "utils/data_types.h"
#include "utils/layout.h"
#include "utils/value2Byte.h"

namespace services {
namespace {

constexpr char kNoConnection[] = "指令:获取该资产的连接失败";
constexpr char kStringWithoutAmount[] = "指令:STRING,WSTRING,TIME必须配置字长度";
constexpr char kAreaNotWritable[] = "设备(%s),Op(%+v)的区域%d不能写入";
constexpr char kEncodingTooLarge[] = "设备(%s),Op(%+v)的值编码为%d字节,超出数据点的%d字节";
constexpr char kBoolByteUnread[] = "设备资产编号:%s,写入类型转换失败:BOOL类型读取失败:%+v";

// The op with its byte count settled: 0 takes the data type's own size; a STRING or WSTRING has
// none and must give it. The refusal's text is fixed; it names TIME although TIME (the S5TIME
// word) has a default amount.
base::Result<models::Op> withAmount(models::Op op, const utils::DataType* type) {
  if (op.Amount != 0) return op;
  if (utils::NeedsAmount(type)) return base::Error(kStringWithoutAmount);
  op.Amount = DefaultAmount(type);
  return op;
}

// An op ready to write: its amount settled, its area and data type looked up, and the item of the
// bytes it covers (the bytes a poll reads).
struct PreparedOp {
  models::Op op;
  const AreaAccess* area = nullptr;
  const utils::DataType* type = nullptr;
  s7::S7DataItem item;
};

// An op whose area has no write call, or whose byte count is out of range, is refused here.
base::Result<PreparedOp> Prepare(models::Op op, const utils::DataType* type, const std::string& uid) {
  const AreaAccess* area = FindArea(op.Area);
  if (!area || !area->write) return base::Errorf(kAreaNotWritable, uid, op, op.Area);
  s7::S7DataItem item = ItemOf(op, utils::CoveredBytes(type, op.Amount));
  if (!item.Error.empty()) return base::Error(item.Error);
  return PreparedOp{std::move(op), area, type, std::move(item)};
}

// The byte a bit op changes, as the PLC holds it now; the caller holds the connection.
base::Result<uint8_t> ReadBoolByte(S7Handler& handler, const models::Op& op, const std::string& uid) {
  s7::S7DataItem read = ItemOf(op, op.Amount);
  logger::Debugf("设备资产编号:%s,执行指令,拼接BOOL item=%+v\n", uid, read);
  logger::Debugf("设备资产编号:%s,读取设备开始:item=%+v\n", uid, read);
  const auto err = handler.ReadHeld({&read}, uid);
  if (err || !read.ReadSuccess) return base::Errorf(kBoolByteUnread, uid, err ? err.Text() : read.Error);
  logger::Debugf("设备资产编号:%s,执行指令读取BOOL值成功:%+v\n", uid, read.Data);
  return read.Data.empty() ? uint8_t{0} : read.Data[0];
}

// Puts the encoded value into the item: it may be shorter than the bytes the op covers, never longer.
base::Error Fill(PreparedOp& prepared, base::Bytes bytes, const std::string& uid) {
  const auto encoded = static_cast<int64_t>(bytes.size());
  if (encoded > prepared.item.Amount) return base::Errorf(kEncodingTooLarge, uid, prepared.op, encoded, prepared.item.Amount);
  prepared.item.Amount = encoded;
  prepared.item.Data = std::move(bytes);
  return {};
}

base::Error LogAndReturn(const base::Error& err) {
  logger::Errorf("指令:%s", err);
  return err;
}

}  // namespace

// The device as the last start expanded it, copied alone: a command of a large plant does not
// expand its whole document again.
base::Result<models::Device> S7Driver::commandDevice(const std::string& id) {
  std::shared_ptr<const ExpandedDevices> devices;
  {
    std::lock_guard lock(stateMu_);
    if (expansionError_) return expansionError_;
    devices = devices_;
  }
  auto found = devices->ById.find(id);
  if (found == devices->ById.end()) return models::Device{};  // no such device: the write fails for want of a connection
  return *found->second;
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

// Every id is attempted; the answer names each device that failed, and why.
sdk::driver::Reply S7Driver::BatchRun(sdk::driver::App& app, sdk::driver::entity::BatchCommand& batch) {
  std::string failures;
  for (const auto& id : batch.Ids) {
    sdk::driver::entity::Command one{batch.Table, id, batch.SerialNo, batch.Command_};
    if (auto reply = Run(app, one); reply.Err) {
      const std::string failure = base::Sprintf("发送指令错误,表[%s],设备Id[%s]:%s", batch.Table, id, reply.Err);
      logger::Errorf("%s", failure);
      failures += (failures.empty() ? "" : "; ") + failure;
    }
  }
  if (failures.empty()) return {};
  return {{}, base::Error(failures)};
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
  op.DBNumber = cmd.DBNumber;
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

// Prepare, write, report. Every op is attempted and records its own outcome in its err; the first
// failure answers the command. Only a value that cannot be encoded stops the command before any write.
base::Error S7Driver::Write(models::Device& device) {
  auto handler = S7HandlerMap.Load(HandlerKey(device.Device_.Settings_));
  if (!handler) {
    logger::Infof("指令:从map中获取链接失败");
    return base::Error(kNoConnection);
  }
  if (auto err = checkCommandsEncode(device)) return err;
  const base::Error first = writeOps(**handler, device);
  reportWrites(device);
  if (first) logger::Errorf("指令:设备(%s)写入命令Err:%s", device.ID, first);
  return first;
}

// A value that cannot be encoded refuses the whole command before anything is written: no op of
// a command takes effect beside one whose value was wrong.
base::Error S7Driver::checkCommandsEncode(const models::Device& device) {
  for (const auto& command : device.Device_.Commands) {
    for (const auto& op : command.Ops) {
      if (auto err = checkEncodes(device, op)) return err;
    }
  }
  return {};
}

base::Error S7Driver::writeOps(S7Handler& handler, models::Device& device) {
  base::Error first;
  for (auto& command : device.Device_.Commands) {
    for (auto& op : command.Ops) {
      if (auto err = writeOp(handler, device, op)) {
        op.Err = err.Text();
        if (!first) first = err;
      }
    }
  }
  return first;
}

void S7Driver::reportWrites(const models::Device& device) {
  const std::string& uid = device.ID;
  const auto& model = device.Device_.Settings_.Model;
  for (const auto& command : device.Device_.Commands) {
    for (const auto& op : command.Ops) {
      if (!op.Err.empty()) {
        reportDeviceError(device, base::Sprintf("设备(%s),Op(%+v)写入命令失败", uid, op), "指令:");
      } else {
        logger::Infof("指令:写入成功:模型[%s],设备Uid[%s],设备Uid[%s],值[%+v]", model, uid, uid, op.Value);
        Dg.load()->LogInfo(device.Table, uid, base::Sprintf("写入成功:模型[%s],设备Uid[%s],设备Uid[%s],值[%+v]", model, uid, uid, op.Value));
      }
    }
  }
}

base::Error S7Driver::checkEncodes(const models::Device& device, const models::Op& original) {
  auto op = withAmount(original, utils::FindDataType(original.DataType));
  if (!op.ok()) return {};  // refused on its own when it is written
  auto bytes = utils::WriteTypeConvert(op->DataType, op->Value, 0, *op, device.ID);
  if (bytes.ok()) return {};
  reportDeviceError(device, base::Sprintf("设备(%s),Op(%+v)value转byte错误:%s", device.ID, *op, bytes.error()), "指令:");
  return base::Errorf("设备(%s),Op(%+v)类型错误:%s", device.ID, *op, bytes.error());
}

// Prepare, encode, write. An op is written whole or not at all: its area must have a write call,
// and its encoding must fit the bytes its data type and amount cover.
base::Error S7Driver::writeOp(S7Handler& handler, const models::Device& device, models::Op& original) {
  const std::string& uid = device.ID;
  const utils::DataType* type = utils::FindDataType(original.DataType);
  auto settled = withAmount(original, type);
  if (!settled.ok()) {
    logger::Errorf("指令:uid=%s,STRING,WSTRING,TIME必须配置字长度\n", uid);
    Dg.load()->LogError(device.Table, uid, settled.error().Text());
    return settled.error();
  }
  auto prepared = Prepare(std::move(*settled), type, uid);
  if (!prepared.ok()) return prepared.error();
  const models::Op& op = prepared->op;

  // A bit op changes one bit of its byte: the byte is read and written back under one hold of the
  // connection, so that no other bit write on it falls between the two.
  std::unique_lock<std::mutex> hold;
  uint8_t current = 0;
  if (prepared->type != nullptr && prepared->type->layout == utils::Layout::kBit) {
    hold = handler.Hold();
    auto byte = ReadBoolByte(handler, op, uid);
    if (!byte.ok()) return byte.error();
    current = *byte;
  }

  auto bytes = utils::WriteTypeConvert(op.DataType, op.Value, current, op, uid);
  if (!bytes.ok()) return base::Errorf("设备(%s),Op(%+v)类型错误:%s", uid, op, bytes.error());
  if (auto err = Fill(*prepared, std::move(*bytes), uid)) return err;

  s7::S7DataItem& item = prepared->item;
  logger::Debugf("指令:设备(%s),写入%s块:item:%+v", uid, prepared->area->block, item);
  const auto err = prepared->area->write(*handler.Client, item, item.Data);
  if (err && err.Text() != kOK) return err;
  return {};
}

}  // namespace services
