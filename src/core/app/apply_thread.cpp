/*
 * Runs jobs one at a time on a worker thread and releases freed memory after each. A caller of
 * run() sleeps until loop() marks its task done, while post() returns once the task is queued. One
 * mutex guards the queue, the stopping flag and the done flags.
 */
#include "core/app/apply_thread.h"

#include <system_error>

#include "core/engine/memory_release.h"
#include "core/system/logger.h"

namespace korb {

ApplyThread::ApplyThread() {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    // Out of threads or memory: applies then run on their callers' threads.
    KLOG("⚠ 启动后台任务失败: %s", e.what());
  }
}

ApplyThread::~ApplyThread() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status ApplyThread::run(const std::function<Status()>& job) {
  auto here = [&job] {
    Status result = job();
    returnFreedMemory();
    return result;
  };
  // A job that calls run() on the worker must not queue: the worker would wait for a task only it
  // can execute.
  if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return here();
  Status result;
  // The task refers to this call's locals, which stay valid because the wait below ends only after
  // the job has.
  auto task = std::make_shared<Task>(Task{[&] { result = job(); }});
  std::unique_lock lk(mu_);
  // The thread may have ended already; nobody else would run the job.
  if (stopping_) {
    lk.unlock();
    return here();
  }
  queue_.push_back(task);
  wake_.notify_all();
  done_.wait(lk, [&] { return task->done; });
  return result;
}

void ApplyThread::post(std::function<void()> job) {
  if (!thread_.joinable()) {
    job();
    returnFreedMemory();
    return;
  }
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::make_shared<Task>(Task{std::move(job)}));
  }
  wake_.notify_all();
}

void ApplyThread::loop() {
  std::unique_lock lk(mu_);
  while (true) {
    wake_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nobody waits
    std::shared_ptr<Task> task = queue_.front();
    queue_.pop_front();
    // Unlocked during the job, so other threads can queue work and the job itself can call post().
    lk.unlock();
    task->job();
    returnFreedMemory();
    lk.lock();
    task->done = true;
    done_.notify_all();
  }
}

}  // namespace korb
