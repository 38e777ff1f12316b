#include "window/page_bindings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace dv::launcher {
namespace {

using namespace std::chrono_literals;

// The window's thread as the test plays it: tasks posted from any thread run when the test pumps
// them; long calls run on threads of their own, joined at the end.
class WindowThread {
 public:
  ~WindowThread() {
    for (std::thread& thread : threads_) thread.join();
  }

  // `longCall` is the host's hook for a long call's start and end.
  PageBindings::Host host(std::function<void(bool)> longCall = [](bool) {}) {
    return {.post = [this](PageBindings::Task task) { return post(std::move(task)); },
            .startLong = [this](PageBindings::Task task) { threads_.emplace_back(std::move(task)); },
            .longCall = std::move(longCall)};
  }

  bool post(PageBindings::Task task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    posted_.notify_all();
    return true;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Runs posted tasks until `done` holds; false when it does not within five seconds.
  template <class Done>
  bool pumpUntil(const Done& done) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!posted_.wait_until(lock, deadline, [&] { return !tasks_.empty(); })) return false;
      PageBindings::Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
    }
    return true;
  }
  // Runs what has been posted so far.
  void runPosted() {
    std::deque<PageBindings::Task> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
  }
  void joinLongCalls() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<PageBindings::Task> tasks_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

// What the page got back, in order.
struct Page {
  std::vector<std::string> answers;
  PageBindings::Reply reply() {
    return [this](const std::string& answer) { answers.push_back(answer); };
  }
};

Json echo(const Json& params) { return params; }

// A long call that returns its argument once the test opens the gate, and says on which thread
// it ran. Declared after the WindowThread, so that a test that fails early still opens it before
// the long calls are joined.
struct Gate {
  ~Gate() { open(); }
  void open() {
    if (!opened_) opening_.set_value();
    opened_ = true;
  }
  PageBindings::Function function() {
    return [this, opened = opening_.get_future().share()](const Json& params) {
      ranOn = std::this_thread::get_id();
      opened.wait();
      return params.empty() ? Json() : params[0];
    };
  }
  std::thread::id ranOn;

 private:
  std::promise<void> opening_;
  bool opened_ = false;
};

std::function<void(bool)> recordInto(std::vector<bool>& longCalls) {
  return [&longCalls](bool running) { longCalls.push_back(running); };
}

TEST(PageBindings, EachCallIsAnsweredOnceAndTextThatIsNoCallIsIgnored) {
  WindowThread thread;
  PageBindings bindings(thread.host());
  ASSERT_TRUE(bindings.add("echo", echo));
  EXPECT_FALSE(bindings.add("echo", echo)) << "a name is bound once";
  EXPECT_FALSE(bindings.add("", echo));

  struct Case {
    const char* message;
    const char* answer;  // null: nothing is answered
  } cases[] = {
      {R"({"id":1,"method":"echo","params":["a",2]})", R"({"id":1,"result":["a",2]})"},
      {R"({"id":2,"method":"echo"})", R"({"id":2,"result":[]})"},
      {R"({"id":3,"method":"echo","params":"a"})", R"({"id":3,"result":[]})"},
      {R"({"id":4,"method":"dvNoSuchThing","params":[]})", R"({"id":4,"error":"unknown binding"})"},
      {R"({"id":-5,"method":"echo","params":["Папка <D:\\Игры>"]})", R"({"id":-5,"result":["Папка <D:\\Игры>"]})"},
      {"not json", nullptr},
      {R"(["echo",1])", nullptr},
      {R"({"method":"echo","params":[]})", nullptr},
      {R"({"id":"6","method":"echo"})", nullptr},
      {R"({"id":6.5,"method":"echo"})", nullptr},
      {R"({"id":7,"method":["echo"]})", nullptr},
      {R"({"id":8})", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Page page;
    bindings.receive(c.message, page.reply());
    if (c.answer)
      EXPECT_EQ(page.answers, std::vector<std::string>{c.answer});
    else
      EXPECT_TRUE(page.answers.empty());
  }
}

// A binding's own message loop (a drag) delivers the page's next call while it still runs.
TEST(PageBindings, ACallThatArrivesWhileAnotherRunsWaitsForIt) {
  WindowThread thread;
  PageBindings bindings(thread.host());
  Page page;
  std::vector<std::string> ran;
  ASSERT_TRUE(bindings.add("outer", [&](const Json&) {
    ran.push_back("outer begins");
    bindings.receive(R"({"id":2,"method":"inner"})", page.reply());
    ran.push_back("outer ends");
    return Json("outer");
  }));
  ASSERT_TRUE(bindings.add("inner", [&](const Json&) {
    ran.push_back("inner");
    return Json("inner");
  }));

  bindings.receive(R"({"id":1,"method":"outer"})", page.reply());

  EXPECT_EQ(ran, (std::vector<std::string>{"outer begins", "outer ends", "inner"}));
  EXPECT_EQ(page.answers, (std::vector<std::string>{R"({"id":1,"result":"outer"})", R"({"id":2,"result":"inner"})"}));
}

TEST(PageBindings, ALongCallRunsApartAndTheNextCallsWaitForItsAnswer) {
  WindowThread thread;
  Page page;
  std::vector<bool> longCalls;
  std::vector<size_t> answeredAtHook;
  // The host re-enables its window when told that the call ends: before the answer goes, so that
  // a page that sees the answer finds the window usable.
  PageBindings bindings(thread.host([&](bool running) {
    longCalls.push_back(running);
    answeredAtHook.push_back(page.answers.size());
  }));
  Gate gate;
  ASSERT_TRUE(bindings.add("pick", gate.function(), PageBindings::CallKind::Long));
  ASSERT_TRUE(bindings.add("echo", echo));
  bindings.receive(R"({"id":1,"method":"pick","params":["D:\\Игры"]})", page.reply());
  bindings.receive(R"({"id":2,"method":"echo","params":[true]})", page.reply());
  bindings.receive(R"({"id":3,"method":"echo","params":[3]})", page.reply());

  EXPECT_TRUE(page.answers.empty()) << "a call ran before the long call answered";
  EXPECT_TRUE(bindings.awaitingLongCall());
  EXPECT_EQ(longCalls, std::vector<bool>{true});
  gate.open();
  ASSERT_TRUE(thread.pumpUntil([&] { return page.answers.size() == 3; }));

  EXPECT_NE(gate.ranOn, std::this_thread::get_id()) << "the long call ran on the window's thread";
  EXPECT_EQ(page.answers, (std::vector<std::string>{R"({"id":1,"result":"D:\\Игры"})", R"({"id":2,"result":[true]})",
                                                    R"({"id":3,"result":[3]})"}));
  EXPECT_EQ(longCalls, (std::vector<bool>{true, false}));
  EXPECT_EQ(answeredAtHook, (std::vector<size_t>{0, 0}));
  EXPECT_FALSE(bindings.awaitingLongCall());
}

// The window closes while a dialog is open: the answer that comes later reaches nothing, and
// nothing of the bindings is touched after they are gone.
TEST(PageBindings, AnAnswerAfterTheWindowOrTheBindingsAreGoneIsDropped) {
  for (bool windowClosed : {true, false}) {
    SCOPED_TRACE(windowClosed ? "the window closed" : "the bindings gone");
    WindowThread thread;
    Gate gate;
    Page page;
    std::vector<bool> longCalls;
    std::optional<PageBindings> bindings(std::in_place, thread.host(recordInto(longCalls)));
    ASSERT_TRUE(bindings->add("pick", gate.function(), PageBindings::CallKind::Long));
    bindings->receive(R"({"id":1,"method":"pick","params":["x"]})", page.reply());

    if (windowClosed) thread.close();
    bindings.reset();
    gate.open();
    thread.joinLongCalls();
    thread.runPosted();

    EXPECT_TRUE(page.answers.empty());
    EXPECT_EQ(longCalls, std::vector<bool>{true});
  }
}

TEST(PageBindings, CallsStillWaitingWhenThePageIsLetGoAreNeverAnswered) {
  WindowThread thread;
  PageBindings bindings(thread.host());
  Gate gate;
  Page page;
  ASSERT_TRUE(bindings.add("pick", gate.function(), PageBindings::CallKind::Long));
  ASSERT_TRUE(bindings.add("echo", echo));
  bindings.receive(R"({"id":1,"method":"pick","params":["x"]})", page.reply());
  bindings.receive(R"({"id":2,"method":"echo"})", page.reply());

  bindings.dropWaiting();
  gate.open();
  ASSERT_TRUE(thread.pumpUntil([&] { return !bindings.awaitingLongCall(); }));
  bindings.receive(R"({"id":3,"method":"echo"})", page.reply());

  EXPECT_EQ(page.answers, (std::vector<std::string>{R"({"id":1,"result":"x"})", R"({"id":3,"result":[]})"}));
}

}  // namespace
}  // namespace dv::launcher
