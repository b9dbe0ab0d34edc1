/*
 * Runs one asio event loop on a dedicated thread that the links share. Post queues work onto it,
 * and Stop, which the destructor also runs, drops the work guard, stops the loop and joins the
 * thread.
 */
#include "settings_core/link_thread.h"

#include <asio.hpp>

namespace tarvex::settings {

struct LinkThread::Impl {
  asio::io_context loop;
  // The guard keeps run() from returning while nothing is queued, so the thread waits for posted
  // work instead of ending.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(loop);
  std::thread thread;
};

LinkThread::LinkThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] {
    // A handler's escaping error must not end the loop for the other links.
    for (;;) {
      try {
        impl->loop.run();
        return;
      } catch (const std::exception&) {
      }
    }
  });
}

LinkThread::~LinkThread() { Stop(); }

asio::io_context& LinkThread::loop() { return impl_->loop; }

void LinkThread::Post(std::function<void()> work) { asio::post(impl_->loop, std::move(work)); }

void LinkThread::Stop() {
  // A second Stop finds the thread already joined and returns.
  if (!impl_->thread.joinable()) return;
  impl_->work.reset();
  impl_->loop.stop();
  impl_->thread.join();
}

}  // namespace tarvex::settings
