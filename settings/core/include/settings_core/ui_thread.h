// Getting results back to the view's user-interface thread. A view
// supplies the one way to do that (a Post function); these helpers add
// what every core object needs on top: work for an object that is gone by
// then is dropped, and slow work runs on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tarvex::settings {

// Runs `work` on the view's user-interface thread, later; callable from any
// thread.
using PostFunction = std::function<void(std::function<void()> work)>;

// A core object's way to its view's thread: what it posts runs only while
// the object lives, and nothing reaches the view once the object is gone
// (a catalogue request that answers after the window closed). Create, use
// and destroy it on the user-interface thread; Post may be called from any
// thread.
class UiThread {
 public:
  explicit UiThread(PostFunction post) : guard_(std::make_shared<Guard>()) { guard_->post = std::move(post); }
  ~UiThread() {
    std::lock_guard<std::mutex> lock(guard_->mutex);
    guard_->alive = false;
  }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  void Post(std::function<void()> work) const { Send(guard_, std::move(work)); }

  // Runs `work` on a new thread, then `done(result)` on the user-interface
  // thread. The thread is detached: work that never ends (a peer that never
  // answers) must not keep the program from closing.
  template <typename Work, typename Done>
  void Run(Work work, Done done) const {
    std::thread([guard = guard_, work = std::move(work), done = std::move(done)]() mutable {
      auto result = std::make_shared<decltype(work())>(work());
      Send(guard, [result, done = std::move(done)]() mutable { done(std::move(*result)); });
    }).detach();
  }

 private:
  struct Guard {
    std::mutex mutex;
    bool alive = true;  // written under the mutex on the user-interface thread only
    PostFunction post;
  };

  static void Send(const std::shared_ptr<Guard>& guard, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(guard->mutex);
    if (!guard->alive) return;
    guard->post([guard, work = std::move(work)] {
      if (guard->alive) work();
    });
  }

  std::shared_ptr<Guard> guard_;
};

}  // namespace tarvex::settings
