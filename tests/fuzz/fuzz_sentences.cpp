// Sentences from the feed into the store: each line of the input is one
// sentence, with a catalogue that names, colours and converts a few channels.
#include <string>

#include "fuzz_support.hpp"
#include "kv3_bridge/store/data_store.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "test_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv3::test::write_file(kv3::fuzz::data_dir() / "channels.xml",
                        R"x(<channels><ch id="1" name="BSP" precision="2"/><ch id="13" name="HDG" bearing="B"/>)x"
                        R"x(<ch id="17" name="Depth (m)" colour="R"/><ch id="50" name="Start" time="T"/>)x"
                        R"x(<ch id="84" name="Line" nm_m="m"/><ch id="93" name="MagVar"/></channels>)x");
  kv3::fuzz::catalogue()->reload_channels();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv3::ExpeditionDataStore store(kv3::fuzz::catalogue(), [] { return 1.7e9; });
  kv3::ExpeditionSession session(kv3::fuzz::catalogue());  // every input a new link
  store.set_boatlength_settings(true, 12.0);
  store.set_bearing_settings(true, false, 0.0);
  store.set_depth_settings(true);
  const kv3::SendCommand send = [](std::string_view) { return true; };
  const kv3::LogLine log = [](std::string_view) {};
  std::string_view text = kv3::fuzz::as_text(data, size);
  while (!text.empty()) {
    const auto lf = text.find('\n');
    kv3::parse_expedition_packet(text.substr(0, lf), store, session, send, log);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  (void)store.get_all_channels();
  (void)store.get_status();
  return 0;
}
