// The script pump's posts, frame timer and page evaluations may come back after the pump is gone
// (a window closed mid-download): they must then touch nothing of it, and deliver while it lives.

#include "platform/gtk/script_pump.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vm::gtk {
namespace {

using namespace std::chrono_literals;

constexpr auto frame = 100ms;

// Hooks that keep what the pump hands them instead of running it, so the test runs it when it
// chooses: while the pump lives, or after it is gone.
struct KeptWork {
  std::vector<std::function<void()>> posted;
  std::vector<std::string> evaluated;
  std::vector<std::function<void()>> done;

  ScriptPump::Hooks hooks() {
    return {
        .evaluate =
            [this](const std::string& script, std::function<void()> finished) {
              evaluated.push_back(script);
              done.push_back(std::move(finished));
            },
        .post = [this](std::function<void()> work) { posted.push_back(std::move(work)); },
    };
  }
  void run_posted() {
    for (auto& work : std::exchange(posted, {})) work();
  }
  void finish_evaluations() {
    for (auto& finished : std::exchange(done, {})) finished();
  }
};

// Runs the default main context, where the pump's frame timer lives, until `condition` holds or
// `limit` passes; answers whether it held.
bool run_loop_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Byte counters of one file: the first shows at once, later ones wait for the next frame.
std::optional<MergeKey> counters() { return MergeKey{"progress/7", {}}; }

std::size_t delivered(const KeptWork& kept, const std::string& script) {
  return std::count(kept.evaluated.begin(), kept.evaluated.end(), script);
}

struct Pending {
  const char* name;
  // Brings a fresh pump to the moment where the pump's work waits outside it; answers the script
  // that work would deliver.
  std::function<std::string(ScriptPump&, KeptWork&)> reach;
  // Runs what waits outside the pump until `script` is delivered or, with the pump gone, until it
  // would long have come.
  std::function<void(KeptWork&, const std::string& script)> run;
};

const Pending pending[] = {
    {"a post",
     [](ScriptPump& pump, KeptWork&) {
       pump.send("answer(1);");
       return std::string("answer(1);void 0;");
     },
     [](KeptWork& kept, const std::string&) { kept.run_posted(); }},
    {"a page evaluation",
     [](ScriptPump& pump, KeptWork& kept) {
       pump.send("answer(1);");
       kept.run_posted();
       // The page is still busy with the first: the second waits for its end.
       pump.send("answer(2);");
       kept.run_posted();
       return std::string("answer(2);void 0;");
     },
     [](KeptWork& kept, const std::string&) { kept.finish_evaluations(); }},
    {"the frame timer",
     [](ScriptPump& pump, KeptWork& kept) {
       pump.send("progress(1);", counters());
       kept.run_posted();
       kept.finish_evaluations();
       // Within a frame of the last delivery: the counters wait for the timer.
       pump.send("progress(2);", counters());
       kept.run_posted();
       return std::string("progress(2);void 0;");
     },
     [](KeptWork& kept, const std::string& script) {
       run_loop_until([&] { return delivered(kept, script) > 0; }, 10 * frame);
     }},
};

TEST(ScriptPumpLifetime, WorkWaitingOutsideThePumpDeliversWhileItLives) {
  for (const Pending& c : pending) {
    SCOPED_TRACE(c.name);
    KeptWork kept;
    ScriptPump pump(kept.hooks(), frame);
    const std::string script = c.reach(pump, kept);
    c.run(kept, script);
    EXPECT_EQ(delivered(kept, script), 1u) << ::testing::PrintToString(kept.evaluated);
  }
}

// Under AddressSanitizer a callback that reached into the freed pump stops the run.
TEST(ScriptPumpLifetime, WorkWaitingOutsideThePumpTouchesNothingOnceItIsGone) {
  for (const Pending& c : pending) {
    SCOPED_TRACE(c.name);
    KeptWork kept;
    auto pump = std::make_unique<ScriptPump>(kept.hooks(), frame);
    const std::string script = c.reach(*pump, kept);
    pump.reset();
    c.run(kept, script);
    // Whatever the run left behind (the next post, another completion) is as harmless.
    kept.run_posted();
    kept.finish_evaluations();
    EXPECT_EQ(delivered(kept, script), 0u) << ::testing::PrintToString(kept.evaluated);
  }
}

}  // namespace
}  // namespace vm::gtk
