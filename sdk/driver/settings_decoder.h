#pragma once
// The settings loader's last step: the settings record filled field by field from the sources, each
// text converted to its field's type as the platform's weakly typed decoding does it.

#include "sdk/driver/config.h"
#include "sdk/driver/settings.h"
#include "sdk/driver/settings_sources.h"

namespace sdk::driver {

// Fills out (reset first) from s; the error names the first field that does not fit.
SettingsError DecodeSettings(const SettingsSources& s, Config& out);

}  // namespace sdk::driver
