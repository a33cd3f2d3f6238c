// Shared by the fuzz targets: each defines LLVMFuzzerTestOneInput and
// LLVMFuzzerInitialize (its set-up, or nothing). Built with libFuzzer under clang
// (make fuzz), or with fuzz_replay_main.cpp, which runs every file of a corpus
// through the target once, so the normal test run checks the seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace kv3 {
class ApiApp;
class ChannelCatalogue;
}

namespace kv3::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A data folder of the fuzzer's own (PROGRAMDATA), made once, for the targets that read files.
std::filesystem::path data_dir();
// The catalogue on that folder's channels.xml, made once (and read only when a target reloads it).
const std::shared_ptr<ChannelCatalogue>& catalogue();

// The watch API over a store of a few records (numbers, a text, a UTF-8 name), made once.
const ApiApp& watch_app();

}  // namespace kv3::fuzz
