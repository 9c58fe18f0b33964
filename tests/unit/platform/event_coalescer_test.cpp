// Events waiting for the page: stage changes are never folded away and keep their order, while
// counter-only events of one library or file give way to the newest; pushers learn when to wake.

#include "platform/event_coalescer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace vm::testing {
namespace {

using nlohmann::ordered_json;
using Wake = EventCoalescer::Wake;

// Only prodNum, status, displayMessage and downloaded vary between calls; size is fixed at 100 and
// the other counters at 0.
ordered_json library_status(int prod_num, const std::string& status, const std::string& message,
                            int downloaded) {
  return {{"prodNum", prod_num},
          {"status", status},
          {"displayMessage", message},
          {"counters",
           {{"downloaded", downloaded}, {"size", 100}, {"extractedSize", 0}, {"uncompressedSize", 0}}}};
}

// The text of each item names what it stands for, so the tests read the outcome directly.
Wake push(EventCoalescer& events, const std::string& event, const ordered_json& payload) {
  // The queued text is the event name, a space and the compact JSON dump, so the expected texts
  // can be rebuilt. merge_key decides whether the item may be folded into an earlier one.
  return events.push(event + " " + payload.dump(), merge_key(event, payload));
}

// Gives the exact text that push queues for the same library-status payload, for comparing with
// what take() returns.
std::string status_text(int prod_num, const std::string& status, const std::string& message, int downloaded) {
  return "download://library-status " + library_status(prod_num, status, message, downloaded).dump();
}

TEST(MergeKey, ClassifiesTheEventsThatOnlyMoveCounters) {
  const auto a =
      merge_key("download://library-status", library_status(7, "DOWNLOADING", "downloading...", 1));
  const auto b =
      merge_key("download://library-status", library_status(7, "DOWNLOADING", "downloading...", 99));
  ASSERT_TRUE(a && b);
  // Two payloads that differ only in their counters share both key and state, so the later one may
  // replace the earlier one.
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->state, b->state);
  // Another library, another stage word, or another text of the same stage: not the same state.
  EXPECT_NE(
      merge_key("download://library-status", library_status(8, "DOWNLOADING", "downloading...", 1))->key,
      a->key);
  // The state covers the status word and the display text, so a change in either counts as a new
  // state.
  EXPECT_NE(merge_key("download://library-status", library_status(7, "VERIFYING", "verifying...", 1))->state,
            a->state);
  EXPECT_NE(
      merge_key("download://library-status", library_status(7, "DOWNLOADING", "resuming download...", 1))
          ->state,
      a->state);
  // Progress events are keyed by fileId, and that key never matches a library's key.
  const auto file = merge_key("download://progress", {{"fileId", "7-1"}, {"downloaded", 5}, {"total", 9}});
  ASSERT_TRUE(file);
  EXPECT_NE(file->key, a->key);

  // Everything else, and payloads of an unexpected form, stand alone.
  const struct {
    const char* event;
    ordered_json payload;
  } alone[] = {
      {"update://progress", {{"state", "downloading"}, {"message", "1 %"}, {"offersRestart", false}}},
      {"download://library-status", {{"prodNum", "7"}, {"status", ""}, {"displayMessage", ""}}},
      {"download://library-status", {{"prodNum", 7}, {"displayMessage", ""}}},
      {"download://library-status", ordered_json::array({7, "DOWNLOADING"})},
      {"download://progress", {{"fileId", 7}}},
  };
  // A string prodNum, a missing status, an array payload, a numeric fileId and any other event
  // name all give no key, so these items are never merged.
  for (const auto& c : alone) EXPECT_FALSE(merge_key(c.event, c.payload)) << c.event << " " << c.payload;
}

TEST(EventCoalescer, KeepsStageChangesInOrderAndTheNewestCountersOfEachLibraryAndFile) {
  EventCoalescer events;
  // The first push into an empty queue asks for a delivery now. The next push finds a delivery
  // already due, so it asks for nothing.
  EXPECT_EQ(push(events, "download://library-status", library_status(1, "", "", 0)), Wake::now);
  EXPECT_EQ(push(events, "download://library-status", library_status(1, "DOWNLOADING", "downloading...", 0)),
            Wake::none);  // a delivery is already due
  // The 50 counter-only pushes for library 1 and for file 1-a each collapse into their newest
  // value (n = 50), kept in the place of the first one. Library 2's status, pushed at n = 20, has
  // its own key, so it lands after both.
  for (int n = 1; n <= 50; ++n) {
    EXPECT_EQ(
        push(events, "download://library-status", library_status(1, "DOWNLOADING", "downloading...", n)),
        Wake::none);
    EXPECT_EQ(push(events, "download://progress", {{"fileId", "1-a"}, {"downloaded", n}, {"total", 100}}),
              Wake::none);
    if (n == 20) push(events, "download://library-status", library_status(2, "", "", 0));
  }
  push(events, "download://library-status", library_status(1, "VERIFYING", "verifying...", 100));
  push(events, "download://library-status", library_status(1, "VERIFYING", "verifying...", 100));
  push(events, "update://progress", {{"state", "checking"}});
  push(events, "update://progress", {{"state", "checking"}});
  // The queue holds changes the page has not yet seen, which makes the waiting set urgent.
  EXPECT_TRUE(events.waiting().urgent);

  const std::vector<std::string> expected = {
      status_text(1, "", "", 0),
      status_text(1, "DOWNLOADING", "downloading...", 50),
      R"(download://progress {"fileId":"1-a","downloaded":50,"total":100})",
      status_text(2, "", "", 0),
      status_text(1, "VERIFYING", "verifying...", 100),
      R"(update://progress {"state":"checking"})",
      R"(update://progress {"state":"checking"})",
  };
  // take drains the whole queue in order, and afterwards waiting() reports it empty and not
  // urgent.
  EXPECT_EQ(events.take(), expected);
  EXPECT_TRUE(events.waiting().empty);
  EXPECT_FALSE(events.waiting().urgent);
}

TEST(EventCoalescer, WakesAtOnceForChangesAndWithinAFrameForCounters) {
  EventCoalescer events;
  push(events, "download://library-status", library_status(1, "DOWNLOADING", "downloading...", 1));
  // This delivery shows the page the DOWNLOADING state of library 1, which decides how the next
  // push wakes.
  events.take();

  // After a delivery, counters of a state the page has seen can wait for the next frame...
  EXPECT_EQ(push(events, "download://library-status", library_status(1, "DOWNLOADING", "downloading...", 2)),
            Wake::next_frame);
  EXPECT_FALSE(events.waiting().urgent);
  // ...and a change behind them asks for a delivery now, once.
  EXPECT_EQ(push(events, "download://library-status", library_status(1, "FAILED", "checksum mismatch", 2)),
            Wake::now);
  // A keyless item pushed while a delivery is already due asks for nothing more.
  EXPECT_EQ(events.push("answer 1", std::nullopt), Wake::none);
  // The three items are the counter update, the FAILED change and the answer, none of them merged.
  EXPECT_EQ(events.take().size(), 3u);

  // A merge never re-orders across a change: counters after the change follow it.
  push(events, "download://library-status", library_status(1, "DOWNLOADING", "downloading...", 3));
  push(events, "download://library-status", library_status(1, "VERIFYING", "verifying...", 4));
  push(events, "download://library-status", library_status(1, "DOWNLOADING", "downloading...", 5));
  // The third push has the same key and state as the first, but the VERIFYING change between them
  // blocks the merge, so all three are delivered in push order.
  EXPECT_EQ(events.take(), (std::vector<std::string>{status_text(1, "DOWNLOADING", "downloading...", 3),
                                                     status_text(1, "VERIFYING", "verifying...", 4),
                                                     status_text(1, "DOWNLOADING", "downloading...", 5)}));
  // The queue was just drained, so a keyless item asks for a delivery at once, unlike counters of
  // a state the page has already seen.
  EXPECT_EQ(events.push("answer 2", std::nullopt), Wake::now);
}

TEST(EventCoalescer, PushersOnManyThreadsLoseNoChangeAndKeepEachOnesOrder) {
  EventCoalescer events;
  // Each of the 4 pushers sends 50 stages of 10 counter steps. downloaded = stage * 10 + n, so for
  // one library it rises from 0 to 499.
  constexpr int libraries = 4, stages = 50, counters = 10;
  std::atomic<bool> done{false};
  std::vector<std::string> delivered;
  // The reader drains while pushes are still arriving, so merges happen against a queue that is
  // being emptied at arbitrary moments.
  std::thread reader([&] {
    while (!done) {
      for (auto& text : events.take()) delivered.push_back(std::move(text));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> pushers;
  for (int library = 0; library < libraries; ++library) {
    pushers.emplace_back([&events, library] {
      for (int stage = 0; stage < stages; ++stage)
        for (int n = 0; n < counters; ++n)
          push(events, "download://library-status",
               library_status(library, "S" + std::to_string(stage), "", stage * counters + n));
    });
  }
  for (auto& t : pushers) t.join();
  done = true;
  reader.join();
  // A last take after the reader stops picks up anything pushed after its final drain.
  for (auto& text : events.take()) delivered.push_back(std::move(text));

  for (int library = 0; library < libraries; ++library) {
    std::vector<int> seen_stages;
    int last_downloaded = -1;
    for (const auto& text : delivered) {
      // The payload starts after the first space, because event names contain no spaces.
      const auto payload = ordered_json::parse(text.substr(text.find(' ') + 1));
      if (payload["prodNum"] != library) continue;
      const int stage = std::stoi(payload["status"].get<std::string>().substr(1));
      const int downloaded = payload["counters"]["downloaded"];
      // downloaded rising strictly shows that each pusher's order survived and that no older
      // counter arrived after a newer one.
      EXPECT_GT(downloaded, last_downloaded);
      last_downloaded = downloaded;
      // Runs of one stage are recorded once, so seen_stages holding all 50 stages in order means
      // no stage change was folded away.
      if (seen_stages.empty() || seen_stages.back() != stage) seen_stages.push_back(stage);
    }
    ASSERT_EQ(seen_stages.size(), static_cast<size_t>(stages)) << "library " << library;
    for (int stage = 0; stage < stages; ++stage) EXPECT_EQ(seen_stages[stage], stage);
    // The newest counter of the last stage is 49 * 10 + 9 = 499, so the final value must arrive.
    EXPECT_EQ(last_downloaded, stages * counters - 1);  // the newest counters arrive
  }
}

}  // namespace
}  // namespace vm::testing
