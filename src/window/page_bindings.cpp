/*
 * Queues the page's calls and runs them one at a time. receive turns a text into a Call, appends
 * it to the queue and lets runWaiting take calls from the front. A quick call is answered before
 * the next is taken; a long one sets awaitingLong, which stops the loop until finishLong arrives
 * through Host::post and starts it again. pageScript makes the page's half, where the id in each
 * answer finds the promise to settle.
 */
#include "window/page_bindings.h"

#include <deque>
#include <map>
#include <optional>
#include <utility>

namespace dv::launcher {

namespace {

// The page side: one promise per call, settled by the answer with the same id.
constexpr std::string_view kPageScript = R"JS((() => {
  if (!window.__dvBindings) {
    const pending = new Map();
    let next = 0;
    const settle = (answer) => {
      if (!answer || typeof answer.id !== "number" || !pending.has(answer.id)) return;
      const { resolve, reject } = pending.get(answer.id);
      pending.delete(answer.id);
      if ("error" in answer) reject(new Error(answer.error)); else resolve(answer.result);
    };
    const post = (CHANNEL)(settle);
    if (!post) return;
    Object.defineProperty(window, "__dvBindings", { value: (method, params) => new Promise((resolve, reject) => {
      const id = ++next;
      pending.set(id, { resolve, reject });
      post(JSON.stringify({ id, method, params }));
    }) });
  }
  window[NAME] = (...params) => window.__dvBindings(NAME, params);
})();)JS";

// The id stays as Json so that the answer carries it back unchanged. readCall leaves reply empty;
// receive fills it before the call is queued.
struct Call {
  Json id;
  std::string method;
  Json params;
  PageBindings::Reply reply;
};

// Missing params, or params that are not an array, become an empty array: {"id": 7, "method":
// "dvCloseWindow"} is still a call.
std::optional<Call> readCall(std::string_view message) {
  auto parsed = parseJson(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& document = *parsed;
  auto id = document.find("id");
  auto method = document.find("method");
  if (id == document.end() || !id->is_number_integer() || method == document.end() || !method->is_string())
    return std::nullopt;
  auto params = document.find("params");
  return Call{*id, method->get<std::string>(), params != document.end() && params->is_array() ? *params : Json::array(),
              nullptr};
}

std::string answerText(const Json& id, const char* key, const Json& value) {
  return Json{{"id", id}, {key, value}}.dump();
}

}  // namespace

// Shared with the answers of long calls on their way back; held by whoever runs a call, since a
// binding may end the window, and with it the bindings, while it runs.
struct PageBindings::State : std::enable_shared_from_this<State> {
  explicit State(Host host) : host(std::move(host)) {}

  struct Bound {
    Function function;
    CallKind kind;
  };

  Host host;
  std::map<std::string, Bound, std::less<>> bindings;
  std::deque<Call> waiting;
  bool running = false;  // a call runs now; one that arrives meanwhile waits for it
  bool awaitingLong = false;

  void runWaiting() {
    // A nested receive only leaves its call in the queue; the loop already running further up the
    // stack takes it next.
    if (running) return;
    auto keep = shared_from_this();
    running = true;
    while (!waiting.empty() && !awaitingLong) {
      // Taken off the queue before it runs, because its function may add to the queue or clear it.
      Call next = std::move(waiting.front());
      waiting.pop_front();
      run(std::move(next));
    }
    running = false;
  }

  void run(Call call) {
    auto found = bindings.find(call.method);
    if (found == bindings.end()) {
      call.reply(answerText(call.id, "error", "unknown binding"));
      return;
    }
    if (found->second.kind == CallKind::Long) {
      startLong(std::move(call), found->second.function);
      return;
    }
    call.reply(answerText(call.id, "result", found->second.function(call.params)));
  }

  // The answer comes back through the window's thread, and only while the bindings live.
  void startLong(Call call, Function function) {
    awaitingLong = true;
    if (host.longCall) host.longCall(true);
    // Weak, so that a long call still running does not keep the state alive once the bindings are
    // destroyed.
    std::weak_ptr<State> alive = weak_from_this();
    // The task may run on another thread, so it owns copies of what it needs and leaves the state
    // alone until its answer is back on the window's thread.
    host.startLong([alive, post = host.post, function = std::move(function), call = std::move(call)] {
      Json result = function(call.params);
      post([alive, id = call.id, reply = call.reply, result = std::move(result)] {
        if (auto state = alive.lock()) state->finishLong(id, reply, result);
      });
    });
  }

  void finishLong(const Json& id, const Reply& reply, const Json& result) {
    awaitingLong = false;
    if (host.longCall) host.longCall(false);
    // Answered before the queue restarts, so this answer goes ahead of those of the calls that
    // waited.
    reply(answerText(id, "result", result));
    runWaiting();
  }
};

PageBindings::PageBindings(Host host) : state_(std::make_shared<State>(std::move(host))) {}

PageBindings::~PageBindings() = default;

bool PageBindings::add(const std::string& name, Function function, CallKind kind) {
  if (name.empty() || state_->bindings.contains(name)) return false;
  state_->bindings.emplace(name, State::Bound{std::move(function), kind});
  return true;
}

void PageBindings::receive(std::string_view message, Reply reply) {
  auto call = readCall(message);
  if (!call) return;
  call->reply = std::move(reply);
  state_->waiting.push_back(std::move(*call));
  state_->runWaiting();
}

// A call already started is no longer in the queue, so this does not stop it.
void PageBindings::dropWaiting() { state_->waiting.clear(); }

bool PageBindings::awaitingLongCall() const { return state_->awaitingLong; }

std::string PageBindings::pageScript(std::string_view name, std::string_view channel) {
  std::string script(kPageScript);
  // dump adds the quotes and escapes a script literal needs: dvPickFolder, 12 characters, becomes
  // 14.
  std::string quoted = Json(std::string(name)).dump();
  // The search resumes after the inserted text, so a name that itself contains NAME is not
  // replaced again.
  for (auto at = script.find("NAME"); at != std::string::npos; at = script.find("NAME", at + quoted.size()))
    script.replace(at, 4, quoted);
  // Last, so that nothing in the host's text is taken for a placeholder.
  script.replace(script.find("CHANNEL"), 7, channel);
  return script;
}

}  // namespace dv::launcher
