// An Asio loop on a thread of its own, as the service's capture thread runs
// its links; a test runs work on it and waits for the result.
#pragma once

#include <asio.hpp>
#include <future>
#include <thread>

namespace tarvex::test {

class LoopThread {
 public:
  LoopThread() : thread_([this] { loop.run(); }) {}
  ~LoopThread() {
    guard_.reset();
    loop.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `f` on the loop and returns what it returned (or rethrows).
  template <typename F>
  auto Run(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(loop, [&task] { task(); });
    return result.get();
  }

  asio::io_context loop;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(loop);
  std::thread thread_;
};

}  // namespace tarvex::test
