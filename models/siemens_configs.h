#pragma once
// The configuration document the platform pushes: models (device templates), their devices, each
// device's connection settings, tags and write commands. Keys are read without regard to case and
// unknown keys are ignored; the JSON form of `Tag` is what every published field carries, so its
// keys stay exactly these.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/any.h"
#include "base/boxed.h"
#include "base/error.h"

namespace models {

struct Settings {
  std::string Ip;          // host, or host:port
  int64_t Rack = 0;
  int64_t Slot = 0;
  int64_t Timeout = 0;      // seconds; 0 or less: none
  int64_t IdleTimeout = 0;  // seconds; 0 or less: never
  double Interval = 0;      // polling period, seconds
  std::string ReadPlan;     // "item" (one read per item) or "packed" (multi-variable telegrams)
  int64_t Pdu = 0;          // PDU size the connection asks for
  int64_t MaxJobs = 0;      // telegrams a device may have in flight on its connection (the PLC's grant bounds it)
  std::string ConnectionType;  // "pg", "op" or "basic": the remote TSAP's high byte with rack and slot
  std::string LocalTsap;       // "10.01" or "0x1001": replaces the local TSAP 01.00
  std::string RemoteTsap;      // the same: replaces the remote TSAP made of type, rack and slot
  // What a poll publishes: a field for each tag that failed, and why (`quality`); every field, or
  // only those that changed (`publish`: "always" or "change"), then every `heartbeat` seconds all
  // of them (0: inherit, 60 by default; negative: never).
  std::optional<bool> Quality;
  std::string Publish;
  double Heartbeat = 0;
  base::Any Value;          // the model's default value for write commands
  std::string Model;        // filled by the expansion with the model id
  base::Any ModelValue;     // filled by the expansion with the model's value

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("ip", s.Ip);
    v("rack", s.Rack);
    v("slot", s.Slot);
    v("timeout", s.Timeout);
    v("idleTimeout", s.IdleTimeout);
    v("interval", s.Interval);
    v("readPlan", s.ReadPlan);
    v("pdu", s.Pdu);
    v("maxJobs", s.MaxJobs);
    v("connectionType", s.ConnectionType);
    v("localTsap", s.LocalTsap);
    v("remoteTsap", s.RemoteTsap);
    v("quality", s.Quality);
    v("publish", s.Publish);
    v("heartbeat", s.Heartbeat);
    v("value", s.Value);
    v("Model", s.Model);
    v("ModelValue", s.ModelValue);
  }
};

// One data point to poll.
struct Tag {
  std::string Name;
  std::string ID;
  int64_t Area = 0;
  int64_t WordLen = 0;
  int64_t DBNumber = 0;
  std::string DataType;
  int64_t Start = 0;
  int64_t Amount = 0;  // bytes; 0 asks for the data type's default
  int64_t BitIndex = 0;
  // Conversion settings: read by the host's tag conversion, never by the driver. Boxed, as most
  // tags set few of them or none.
  base::Boxed<base::Any> TagValue;
  base::Boxed<base::Any> Fixed;
  base::Boxed<base::Any> Mod;
  base::Boxed<base::Any> Range;
  // Carried, never set by the driver.
  base::Boxed<base::Any> Value;
  base::Boxed<base::Bytes> Buffer;
  base::Boxed<std::string> Err;
  base::Boxed<base::Any> S7DataItem;
  // With `publish: change`, the least change of the published (scaled) value that is published.
  // Read from the document only: the tag's JSON form every field carries stays as it was.
  std::optional<double> Deadband;

  template <class Self, class V>
  static void InputFields(Self& s, V&& v) {
    v("deadband", s.Deadband);
  }

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("name", s.Name);
    v("id", s.ID);
    v("area", s.Area);
    v("wordLen", s.WordLen);
    v("dBNumber", s.DBNumber);
    v("dataType", s.DataType);
    v("start", s.Start);
    v("amount", s.Amount);
    v("bitIndex", s.BitIndex);
    v("tagValue", s.TagValue);
    v("fixed", s.Fixed);
    v("mod", s.Mod);
    v("range", s.Range);
    v("Value", s.Value);
    v("buffer", s.Buffer);
    v("err", s.Err);
    v("S7DataItem", s.S7DataItem);
  }
};

// One write of a command.
struct Op {
  int64_t Area = 0;
  int64_t WordLen = 0;
  int64_t DBNumber = 0;
  int64_t Start = 0;
  int64_t Amount = 0;
  std::string DataType;
  uint64_t BitIndex = 0;
  std::string Param;  // names the command's params entry that supplies the value
  base::Any Value;
  base::Bytes Buffer;
  std::string Err;    // non-empty: the op failed

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("area", s.Area);
    v("wordLen", s.WordLen);
    v("dBNumber", s.DBNumber);
    v("start", s.Start);
    v("amount", s.Amount);
    v("dataType", s.DataType);
    v("bitIndex", s.BitIndex);
    v("param", s.Param);
    v("Value", s.Value);
    v("buffer", s.Buffer);
    v("err", s.Err);
  }
};

struct Command {
  std::string ID;
  std::string Name;
  std::vector<Op> Ops;
  std::map<std::string, base::Any> Params;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("ops", s.Ops);
    v("params", s.Params);
  }
};

struct DeviceConfig {
  std::vector<Tag> Tags;
  std::vector<Command> Commands;
  Settings Settings_;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("tags", s.Tags);
    v("commands", s.Commands);
    v("settings", s.Settings_);
  }
};

struct Device {
  std::string Table;
  std::string ID;
  DeviceConfig Device_;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("table", s.Table);
    v("id", s.ID);
    v("device", s.Device_);
  }
};

// One device template; the platform calls it a table.
struct Model {
  std::string ID;
  DeviceConfig Device;
  std::vector<models::Device> Devices;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.ID);
    v("device", s.Device);
    v("devices", s.Devices);
  }
};

struct SiemensConfigs {
  std::string ID;
  std::string Name;
  std::string DriverType;
  DeviceConfig Device;  // only its settings are used: driver-level defaults for every model
  std::vector<Model> Tables;

  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("driverType", s.DriverType);
    v("device", s.Device);
    v("tables", s.Tables);
  }
};

// Reads a configuration document; a value of the wrong JSON type fails the whole read.
base::Result<SiemensConfigs> ParseSiemensConfigs(std::string_view document);

}  // namespace models
