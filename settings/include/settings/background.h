// Runs slow work (catalogue requests, link set-up) on a thread of its own
// and hands the result back to the user-interface thread, so the window
// keeps reacting. A result that arrives after its owner is gone is dropped.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tarvex::settings {

class BackgroundTasks {
 public:
  // Results are delivered to `owner`'s thread, as queued calls on it.
  explicit BackgroundTasks(QObject* owner) : guard_(std::make_shared<Guard>()) {
    guard_->owner = owner;
  }
  ~BackgroundTasks() {
    std::lock_guard<std::mutex> lock(guard_->mutex);
    guard_->owner = nullptr;
  }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Runs `work` on a new thread, then `done(result)` on the owner's thread.
  // The thread is detached: work that never ends (a peer that never answers)
  // must not keep the window or the program from closing.
  template <typename Work, typename Done>
  void Run(Work work, Done done) {
    auto sharedDone = std::make_shared<Done>(std::move(done));
    std::thread([guard = guard_, work = std::move(work), sharedDone]() mutable {
      auto result = std::make_shared<decltype(work())>(work());
      std::lock_guard<std::mutex> lock(guard->mutex);
      if (!guard->owner) return;
      QMetaObject::invokeMethod(
          guard->owner, [sharedDone, result]() { (*sharedDone)(std::move(*result)); },
          Qt::QueuedConnection);
    }).detach();
  }

 private:
  struct Guard {
    std::mutex mutex;
    QObject* owner = nullptr;
  };
  std::shared_ptr<Guard> guard_;
};

}  // namespace tarvex::settings
