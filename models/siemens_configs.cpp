#include "models/siemens_configs.h"

#include "json/json.h"

namespace models {

base::Result<SiemensConfigs> ParseSiemensConfigs(std::string_view document) {
  SiemensConfigs configs;
  if (auto err = json::Unmarshal(document, configs)) return err;
  return configs;
}

}  // namespace models
