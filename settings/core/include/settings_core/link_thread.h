// An event loop on a thread of its own for the PBX link objects (serial
// port, telnet client), which do all their work on their loop. The window's
// thread hands work to it and gets results back; slow steps (a telnet
// connect and login) never hold the window.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

namespace asio {
class io_context;
}

namespace tarvex::settings {

class LinkThread {
 public:
  LinkThread();
  ~LinkThread();  // Stop()
  LinkThread(const LinkThread&) = delete;
  LinkThread& operator=(const LinkThread&) = delete;

  asio::io_context& loop();

  // Runs `work` on the loop later.
  void Post(std::function<void()> work);

  // Runs `work` on the loop and waits for its result; its exception is
  // rethrown here. For quick steps only.
  template <typename Work>
  auto Call(Work work) -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    std::future<Result> result = task->get_future();
    Post([task] { (*task)(); });
    return result.get();
  }

  // Ends the loop and joins the thread; pending work is dropped. The link
  // objects may then be destroyed from the owner's thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvex::settings
