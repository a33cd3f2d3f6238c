// The channel editor with a 400-channel catalogue: opening it (read the file,
// build every row's widgets, lay out and paint the first view) and saving it
// (check the names, write the file, reload the catalogue, close). Both must
// feel instant. Run with QT_QPA_PLATFORM=offscreen.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <unistd.h>

#include <QApplication>

#include "kv3_bridge/config.hpp"
#include "kv3_bridge/store/expedition_channels.hpp"
#include "desktop/application.hpp"
#include "desktop/channel_editor.hpp"
#include "desktop/main_window.hpp"
#include "desktop/message_boxes.hpp"

namespace {

constexpr int kRows = 400;

std::string catalogue(int rows) {
  const char* colours[] = {"", " colour=\"R\"", " colour=\"G\"", " colour=\"Y\""};
  const char* precisions[] = {"", " precision=\"0\"", " precision=\"1\"", " precision=\"2\""};
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- bench -->\r\n<channels>\r\n";
  for (int i = 1; i <= rows; ++i)
    xml += "  <ch id=\"" + std::to_string(i) + "\" name=\"Channel name " + std::to_string(i) + "\"" +
           colours[i % 4] + precisions[(i / 4) % 4] + (i % 7 == 0 ? " bearing=\"B\"" : "") + "/>\r\n";
  return xml + "</channels>\r\n";
}

// Lays out and paints what the window shows, as its first appearance does.
void settle(kv3::gui::ExpeditionServerGUI& g) {
  QApplication::processEvents();
  if (g.channelEditor()) g.channelEditor()->repaint();
}

kv3::gui::ExpeditionServerGUI* g_gui = nullptr;

// Arg 0: building the window only; 1: also its first layout and paint.
void BM_OpenEditor(benchmark::State& state) {
  auto& g = *g_gui;
  for (auto _ : state) {
    g.openChannelEditor();
    if (state.range(0) != 0) settle(g);
    state.PauseTiming();
    if (state.range(0) == 0) settle(g);
    if (!g.channelEditor() || g.channelEditor()->rows().size() != kRows) state.SkipWithError("editor did not open");
    g.closeChannelEditor();
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenEditor)->ArgName("painted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SaveEditor(benchmark::State& state) {
  auto& g = *g_gui;
  for (auto _ : state) {
    state.PauseTiming();
    g.openChannelEditor();
    settle(g);
    state.ResumeTiming();
    g.saveChannelEditor();
    state.PauseTiming();
    if (g.channelEditor()) state.SkipWithError("save failed");
    QApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SaveEditor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const auto dir = std::filesystem::temp_directory_path() / ("kv3-bench-editor-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("PROGRAMDATA", dir.c_str(), 1);
  std::filesystem::create_directories(kv3::get_config_dir());
  std::ofstream(kv3::get_channels_path(), std::ios::binary) << catalogue(kRows);

  QApplication app(argc, argv);
  kv3::gui::setMessageBoxHook([](kv3::gui::BoxKind, QWidget*, const QString& title, const QString& text) {
    std::fprintf(stderr, "unexpected box: %s: %s\n", qPrintable(title), qPrintable(text));
    return false;
  });
  auto gui = std::make_unique<kv3::gui::ExpeditionServerGUI>();
  g_gui = gui.get();
  gui->mainWindow()->show();
  gui->openSettings();  // the editor's owner, as in use

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  gui.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
