// Headless bridge (first step): reads Expedition sentences from standard
// input, applies them to the channel store and prints each record as it is
// shown. The TCP link and the watch API attach to the same core.
#include <iostream>
#include <string>

#include "kv3_bridge/data_store.hpp"
#include "kv3_bridge/expedition_channels.hpp"
#include "kv3_bridge/expedition_protocol.hpp"

int main() {
  kv3::reload_channels();
  kv3::ExpeditionDataStore store;
  const kv3::LogLine log = [](std::string_view text) { std::cout << "[INFO] " << text << std::endl; };
  std::string line;
  std::cerr << "Reading Expedition sentences from standard input (Ctrl-D ends)." << std::endl;
  while (std::getline(std::cin, line)) {
    const auto sentence = kv3::parse_expedition_packet(line, store, {}, log);
    if (sentence.empty()) continue;
    std::cout << "[stdin] " << sentence << '\n';
    for (const auto& rec : store.get_all_channels())
      std::cout << "  " << rec.name << " = " << rec.display_value << " (" << rec.color << ")\n";
    std::cout.flush();
  }
  return 0;
}
