// The parser writing on one thread while others read snapshots and status,
// and a second link parsing into a store of its own through the same
// catalogue: run under ThreadSanitizer (make test-tsan) to catch unguarded access.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kv3_bridge/feed/expedition_protocol.hpp"
#include "kv3_bridge/http/api.hpp"
#include "test_support.hpp"

namespace kv3 {
namespace {

TEST(Concurrency, ParserAgainstReadersAndSettingChanges) {
  test::IsolatedFiles files;
  files.write_user_catalogue(test::read_file_text(test::shipped_catalogue()));
  const auto catalogue = std::make_shared<ChannelCatalogue>();
  catalogue->reload_channels();

  ExpeditionDataStore store(catalogue);
  store.set_boatlength_settings(true, 12.0);
  store.set_bearing_settings(true, false, 0.0);
  store.set_depth_settings(true);
  std::atomic<bool> done{false};
  std::atomic<int> sends{0};
  const SendCommand send = [&](std::string_view) {
    sends.fetch_add(1);
    return true;
  };

  const auto parse_into = [&](ExpeditionDataStore& into) {
    ExpeditionSession session(catalogue);
    const char* sentences[] = {
        "#0,1,6.5,2,-35,3,12.1,13,352,17,8.2,93,-2.5,84,0.05,205,0.003",
        "#0,117,17,118,1,180,3.3,A,J2",
        "E,206,-0.001,351,4.4",
        "#S,CHANNELNAME,180,Long,Foil",
    };
    for (int i = 0; i < 20000; ++i) parse_expedition_packet(sentences[i % 4], into, session, send, {});
  };
  ExpeditionDataStore other_store(catalogue);
  std::thread other_writer([&] { parse_into(other_store); });
  std::thread writer([&] {
    parse_into(store);
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      std::size_t seen = 0;
      while (!done) {
        seen += store.get_all_channels().size();
        seen += store.get_status().channel_count;
        if (auto rec = store.get_channel("BSP")) seen += rec->display_value.size();
        const std::string_view wanted[] = {"Foil", "User8", "BSP"};
        seen += store.get_channels(wanted).size();
        if (r == 0) store.set_bearing_settings(seen % 2 == 0, false, 1.0);
        if (r == 1) {
          catalogue->reload_channels();
          catalogue->forget_reported_channel_names();
        }
        if (r == 2) {
          for (const auto& series : store.get_history(wanted, static_cast<std::int64_t>(wall_clock_now()), 600))
            seen += series.samples.size();
          store.set_history_minutes(seen % 3 == 0 ? 1 : 60);  // rings made again under the writer
        }
      }
      EXPECT_GT(seen, 0u);
    });
  }
  writer.join();
  other_writer.join();
  for (auto& t : readers) t.join();
  EXPECT_GT(store.get_status().channel_count, 10u);
  EXPECT_GT(other_store.get_status().channel_count, 10u);
  EXPECT_GE(sends.load(), 2);  // each link asks for itself
}

// /history polled from several threads as the seconds turn over, while values
// come in: each query renders under its own lock and every answer is whole.
TEST(Concurrency, HistoryPollsAcrossSeconds) {
  const auto catalogue = std::make_shared<ChannelCatalogue>();
  std::atomic<double> now{1000.0};
  const auto store = std::make_shared<ExpeditionDataStore>(catalogue, [&] { return now.load(); });
  const auto app = create_api_app(store, std::nullopt, {});
  std::atomic<bool> done{false};
  std::atomic<int> answers{0};
  std::thread writer([&] {
    // Not before the pollers run: a fast writer could otherwise end before the first poll.
    while (answers.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 20000; ++i) {
      now = 1000.0 + i * 0.01;
      store->update_channel("BSP", i * 0.001, std::nullopt);
      store->update_channel("TWS", 12.0, std::nullopt);
    }
    done = true;
  });
  const std::pair<std::string, std::size_t> queries[] = {{"BSP", 60}, {"BSP,TWS", 60}, {"TWS", 600}};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 4; ++t) {
    pollers.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); !done; ++i) {
        const auto& [names, seconds] = queries[i % std::size(queries)];
        const ApiAnswer answer = app->route("/history", names, std::to_string(seconds));
        const auto body = nlohmann::json::parse(answer.text(), nullptr, false);
        ASSERT_FALSE(body.is_discarded());
        for (const auto& [name, samples] : body["channels"].items()) EXPECT_EQ(samples.size(), seconds) << name;
        if (i % 7 == 0) answer.shared->deflated();
        ++answers;
      }
    });
  }
  writer.join();
  for (auto& t : pollers) t.join();
  EXPECT_GT(answers.load(), 0);
}

}  // namespace
}  // namespace kv3
