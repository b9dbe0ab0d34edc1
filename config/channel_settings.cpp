/*
 * Builds a channel's stored settings by adding the channel number to each name; n=2 reads
 * PBXEnable2, ConType2, ConPort2. Number and flag values are parsed inside Checked::Read, so a
 * malformed one is kept and only raised when Get is called.
 */
#include "config/channel_settings.h"

#include "config/settings_catalogue.h"

namespace tarvex {

ChannelConfig ReadChannelConfig(int n) {
  auto name = [n](std::string_view setting) { return ChannelSetting(setting, n); };
  ChannelConfig c;
  c.enabled = Checked<bool>::Read([&] { return ReadFlagSetting(name("PBXEnable")); });
  c.conTypeText = ReadSetting(name("ConType"));
  c.conType = Checked<int>::Read([&] { return ParseStoredInt(name("ConType"), c.conTypeText); });
  c.ip = ReadSetting(name("ConIP"));
  c.listenAddress = ReadSetting(name("ListenAddress"));
  c.portText = ReadSetting(name("ConPort"));
  c.port = Checked<int>::Read([&] { return ParseStoredInt(name("ConPort"), c.portText); });
  c.user = ReadSetting(name("ConUser"));
  c.password = ReadSetting(name("ConPassword"));
  return c;
}

}  // namespace tarvex
