#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

/// The threads that run a server's handlers: one job per request whose head and body are in
/// memory. A worker thread is started when a job finds none idle, up to the worker limit; beyond
/// it, jobs wait in arrival order. At most maxJobs wait or run at once.
///
/// Workers are started by a starter thread of the pool, never by the caller of enqueue() and
/// never under the pool's lock: creating a thread maps its stack, which waits behind every other
/// mapping in the process (a burst of command spawns), and the event loop must not wait with it.
/// For the same reason nothing is allocated or freed under the lock: the waiting jobs sit in a
/// ring and the thread list is reserved, both sized at construction. Workers stay until the pool
/// is destroyed, so a burst leaves its threads behind (each reserves a stack of the process's
/// default size, of which only the touched pages are resident).
class WorkerPool
{
public:
    /// Called with true on a worker; with false when the pool stopped before a worker took it
    /// (on the thread that calls stop()).
    using Job = std::function<void(bool run)>;

    WorkerPool(std::size_t workers, std::size_t maxJobs);
    /// Stops, then joins every thread once the running jobs end.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    /// False, the job dropped unrun, when maxJobs are held already or the pool has stopped.
    bool enqueue(Job job);

    /// From now on jobs are no longer taken: each one still waiting is called with false, here.
    void stop();

private:
    /// Runs on each worker thread until the pool stops.
    void work();
    /// Runs on the starter thread until the pool stops.
    void startWorkers();
    /// Whether a waiting job finds no idle worker and another may start; m_mutex held.
    bool workerWanted() const;

    const std::size_t m_workerLimit;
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
