// The update states' messages and their JSON form, with the percentage of a download computed in
// saturating unsigned arithmetic so that no size can wrap it.

#include "updater/update_status.hpp"

#include <fmt/format.h>

#include <limits>

namespace vm {
namespace {

// Not clamped: a body that runs past its announced length shows more than 100.
std::uint64_t percent_of(std::uint64_t downloaded, std::uint64_t total) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  // Saturating before the division keeps the result finite: 50 of 200 gives 5000 / 200 = 25, and
  // any count above the largest value / 100 is treated as the largest value.
  const std::uint64_t scaled = downloaded > most / 100 ? most : downloaded * 100;
  return scaled / total;
}

// Overloaded gathers the lambdas into one callable, so std::visit picks the lambda for the held
// alternative; a state with no lambda would not compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Written out for clang, which does not yet deduce an aggregate's arguments by itself.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string update_status_message(const UpdateState& state) {
  return std::visit(
      Overloaded{
          [](const UpdateChecking&) -> std::string { return "Checking for updates\u2026"; },
          [](const UpdateUpToDate&) -> std::string {
            return "You are running the latest version of the Valdrin Manager.";
          },
          [](const UpdateAvailable& s) { return fmt::format("Version {} is available.", s.version); },
          [](const UpdateDownloading& s) -> std::string {
            // No percentage when the length is unknown or zero; a zero would otherwise be divided
            // by in percent_of.
            if (!s.total || *s.total == 0) return "Downloading the update\u2026";
            return fmt::format("Downloading the update\u2026 {}%", percent_of(s.downloaded, *s.total));
          },
          [](const UpdateReadyToRestart&) -> std::string {
            return "The update is installed. Restart the Valdrin Manager to finish.";
          },
      },
      state);
}

UpdateStatus update_status(UpdateState state) {
  // The message is made before `state` is moved into the status.
  std::string message = update_status_message(state);
  const bool offers_restart = std::holds_alternative<UpdateReadyToRestart>(state);
  return UpdateStatus{std::move(state), std::move(message), offers_restart};
}

nlohmann::ordered_json encode_update_status(const UpdateStatus& status) {
  using ojson = nlohmann::ordered_json;
  const ojson state =
      std::visit(Overloaded{
                     [](const UpdateChecking&) {
                       return ojson{{"state", "checking"}};
                     },
                     [](const UpdateUpToDate&) {
                       return ojson{{"state", "upToDate"}};
                     },
                     [](const UpdateAvailable& s) {
                       return ojson{{"state", "available"}, {"version", s.version}, {"notes", s.notes}};
                     },
                     [](const UpdateDownloading& s) {
                       // An unknown length is written as JSON null, not left out, so "total" is
                       // always present.
                       return ojson{{"state", "downloading"},
                                    {"downloaded", s.downloaded},
                                    {"total", s.total ? ojson(*s.total) : ojson(nullptr)}};
                     },
                     [](const UpdateReadyToRestart&) {
                       return ojson{{"state", "readyToRestart"}};
                     },
                 },
                 status.state);
  // The tagged state object is nested under "state" beside the message and the restart flag.
  return ojson{{"state", state}, {"message", status.message}, {"offersRestart", status.offers_restart}};
}

}  // namespace vm
