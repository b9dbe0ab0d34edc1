// Getting results back to the view's user-interface thread. A view
// supplies the one way to do that (a Post function); these helpers add
// what every core object needs on top: work for an object that is gone by
// then is dropped, and slow work runs on a thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace tarvex::settings {

// Runs `work` on the view's user-interface thread, later; callable from any
// thread.
using PostFunction = std::function<void(std::function<void()> work)>;

// A core object's way to its view's thread: what it posts runs only while
// the object lives. Create, use and destroy it on the user-interface
// thread; Post may be called from any thread.
class UiThread {
 public:
  explicit UiThread(PostFunction post) : post_(std::move(post)), alive_(std::make_shared<bool>(true)) {}
  ~UiThread() { *alive_ = false; }
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  void Post(std::function<void()> work) const {
    post_([alive = alive_, work = std::move(work)] {
      if (*alive) work();
    });
  }

  // Runs `work` on a new thread, then `done(result)` on the user-interface
  // thread. The thread is detached: work that never ends (a peer that never
  // answers) must not keep the program from closing.
  template <typename Work, typename Done>
  void Run(Work work, Done done) const {
    std::thread([post = post_, alive = alive_, work = std::move(work), done = std::move(done)]() mutable {
      auto result = std::make_shared<decltype(work())>(work());
      post([alive, result, done = std::move(done)]() mutable {
        if (*alive) done(std::move(*result));
      });
    }).detach();
  }

 private:
  PostFunction post_;
  std::shared_ptr<bool> alive_;
};

}  // namespace tarvex::settings
