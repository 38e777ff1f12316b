// The states of the launcher that the page shows, and the one table of their texts on the wire.
// The page script matches these texts, so a text here changes only together with the page.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace dv::updater {

enum class ProgressState {
  Idle,             // the application object was just made; the installed-state refresh follows
  Checking,         // a check cycle runs
  NotInstalled,     // no game in the folder (or one that is ready to install)
  UpdateAvailable,  // the installed game has files to download
  AuthRequired,     // the server wants sign-in and no game is installed
  Verifying,        // a job checks the local files
  Downloading,      // files arrive from the server
  Applying,         // everything is downloaded and moves into place
  Paused,           // the user paused a job; partial files stay for resuming
  Ready,            // the game is installed and may be started
  Running,          // the game was started and has not exited
  SelfUpdating,     // a new launcher is on its way
  Error,            // the last check, job or self-update failed; `Error` of the record says why
};

inline constexpr std::array<std::pair<ProgressState, std::string_view>, 13> kProgressStateTexts{{
    {ProgressState::Idle, "idle"},
    {ProgressState::Checking, "checking"},
    {ProgressState::NotInstalled, "not_installed"},
    {ProgressState::UpdateAvailable, "update_available"},
    {ProgressState::AuthRequired, "auth_required"},
    {ProgressState::Verifying, "verifying"},
    {ProgressState::Downloading, "downloading"},
    {ProgressState::Applying, "applying"},
    {ProgressState::Paused, "paused"},
    {ProgressState::Ready, "ready"},
    {ProgressState::Running, "running"},
    {ProgressState::SelfUpdating, "self_updating"},
    {ProgressState::Error, "error"},
}};

// The lookup below indexes the table by the value, so each row must sit at its value's place, and
// `Error` stays the last value: a state added before it without its row fails here.
static_assert([] {
  for (std::size_t i = 0; i < kProgressStateTexts.size(); ++i)
    if (static_cast<std::size_t>(kProgressStateTexts[i].first) != i) return false;
  return static_cast<std::size_t>(ProgressState::Error) + 1 == kProgressStateTexts.size();
}());

// The text that "state" of the status JSON carries.
constexpr std::string_view stateText(ProgressState state) {
  return kProgressStateTexts[static_cast<std::size_t>(state)].second;
}

}  // namespace dv::updater
