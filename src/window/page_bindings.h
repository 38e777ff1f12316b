// The page's calls to native code, as every window host speaks them whatever browser carries
// the text: the page sends {"id": n, "method": name, "params": [...]}, and each call is answered
// once, with {"id": n, "result": value} or {"id": n, "error": text}. A host gives only its
// channel (how a text reaches the page and back) and how a long call runs apart.
//
// Everything here runs on the window's thread, except Host::post, which the host makes safe to
// call from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

namespace dv::launcher {

class PageBindings {
 public:
  using Function = std::function<Json(const Json& params)>;
  // Hands the text of one call's answer to the page.
  using Reply = std::function<void(const std::string& answer)>;
  using Task = std::function<void()>;

  enum class CallKind {
    // Runs in its turn, inside the message that asked for it; the window waits meanwhile.
    Quick,
    // May block as long as the player likes (a dialog): it runs apart from the message, the
    // window keeps answering the system meanwhile, and the page's later calls wait for it.
    Long,
  };

  struct Host {
    // Runs `task` on the window's thread soon; callable from any thread. False when the window
    // is gone, and the task is dropped.
    std::function<bool(Task)> post;
    // Starts a long call's `task` apart from the message that asked for it: on a thread of its
    // own, or later from the window's own loop.
    std::function<void(Task)> startLong;
    // Told when a long call begins (true) and when its answer is about to go (false).
    std::function<void(bool running)> longCall;
  };

  explicit PageBindings(Host host);
  // An answer that a long call gives after this is dropped.
  ~PageBindings();
  PageBindings(const PageBindings&) = delete;
  PageBindings& operator=(const PageBindings&) = delete;

  // False when `name` is empty or taken.
  bool add(const std::string& name, Function function, CallKind kind = CallKind::Quick);

  // A message from the page; its call is answered through `reply`. Calls run one at a time in
  // the order they arrive: one that arrives while another runs (its own message loop, a drag,
  // delivers it) or while a long call has not answered waits for it. A text that is no call
  // (not an object with an integer id and a method name) is ignored: there is no one to answer.
  // A method nobody added is answered with the error "unknown binding".
  void receive(std::string_view message, Reply reply);
  // The page was let go: its calls still waiting are dropped unanswered.
  void dropWaiting();
  // True from a long call's start until its answer has gone.
  bool awaitingLongCall() const;

  // The page's side of binding `name`, to run at the start of every document: window[name]
  // returns a promise that the answer settles. `channel` is a script function that is given
  // the function taking each answer and returns a function posting a text to the host, or null
  // where the host's channel is missing (then no binding is made).
  static std::string pageScript(std::string_view name, std::string_view channel);

 private:
  struct State;
  // Shared with the long calls' answers on their way back, which find it gone after this.
  std::shared_ptr<State> state_;
};

}  // namespace dv::launcher
