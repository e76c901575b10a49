#pragma once

#include "httpconnector/Httplib.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

/// The task queue of an HTTP server: one job per accepted connection, held from its arrival
/// until it ends. A worker thread is started when a job finds none idle, up to the worker limit;
/// beyond it, jobs wait in arrival order. At most maxJobs are held (waiting or running): a job
/// beyond that, and a job still waiting at shutdown, is given to the refusal instead, which runs
/// it at once on the thread that offered it (the job must then answer quickly and end).
///
/// Workers are started by a starter thread of the pool, never by the listener and never under
/// the pool's lock: creating a thread maps its stack, which waits behind every other mapping in
/// the process (a burst of command spawns), and the accept loop must not wait with it. For the
/// same reason nothing is allocated or freed under the lock: the waiting jobs sit in a ring and
/// the thread list is reserved, both sized at construction (malloc's arena locks are shared by
/// every thread, and one held across a mapping would stall the listener through the pool's lock).
/// Workers stay until shutdown(), so a burst leaves its threads behind (each reserves a stack
/// of the process's default size, of which only the touched pages are resident).
class WorkerPool : public httplib::TaskQueue
{
public:
    using Job = std::function<void()>;
    using Refusal = std::function<void(Job& job)>;

    WorkerPool(std::size_t workers, std::size_t maxJobs, Refusal refuse);
    ~WorkerPool() override;

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// Runs on the server's listener thread.
    void enqueue(Job job) override;

    /// Refuses the jobs still waiting, then joins every thread once the running jobs end. Called
    /// once, on the listener thread.
    void shutdown() override;

private:
    /// Runs on each worker thread until shutdown.
    void work();
    /// Runs on the starter thread until shutdown.
    void startWorkers();
    /// Whether a waiting job finds no idle worker and another may start; m_mutex held.
    bool workerWanted() const;

    const std::size_t m_workerLimit;
    const Refusal m_refuse;
    std::mutex m_mutex; ///< guards every member below
    std::condition_variable m_changed; ///< a job arrived or the pool stops; workers wait on it
    std::condition_variable m_wanted; ///< a worker may be wanted; the starter waits on it
    std::vector<Job> m_ring; ///< the waiting jobs: m_waiting of them from m_first, wrapping
    std::size_t m_first = 0;
    std::size_t m_waiting = 0;
    std::size_t m_heldJobs = 0; ///< waiting or running, at most the ring's size (maxJobs)
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0; ///< workers waiting for a job
    bool m_stopping = false;
    std::thread m_starter; ///< started last, joined first
};

} // namespace http
