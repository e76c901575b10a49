#pragma once

#include "httpconnector/Httplib.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

/// The task queue of an HTTP server: one job per accepted connection. A worker thread is
/// started when a job finds none idle, up to the limit; beyond it, jobs wait in arrival order.
/// Workers stay until shutdown(), so a burst leaves its threads behind (each reserves a stack
/// of the process's default size, of which only the touched pages are resident).
class WorkerPool : public httplib::TaskQueue
{
public:
    explicit WorkerPool(std::size_t limit);
    ~WorkerPool() override;

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Runs on the server's listener thread.
    void enqueue(std::function<void()> job) override;

    /// Runs the jobs queued already, then joins every worker. Called once, on the listener thread.
    void shutdown() override;

private:
    /// Runs on each worker thread until shutdown.
    void work();

    const std::size_t m_limit;
    std::mutex m_mutex; ///< guards every member below
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0; ///< workers waiting for a job
    bool m_stopping = false;
};

} // namespace http
