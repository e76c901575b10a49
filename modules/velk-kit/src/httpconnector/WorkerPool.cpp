#include "WorkerPool.h"

#include "log/Log2.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace http {

namespace {

/// How long the starter waits after a thread could not be started (out of memory or threads).
constexpr std::chrono::milliseconds retryDelay(100);

} // namespace

WorkerPool::WorkerPool(std::size_t workers, std::size_t maxJobs)
    : m_workerLimit(workers)
    , m_ring(std::max<std::size_t>(maxJobs, 1))
    , m_starter([pool = this] { pool->startWorkers(); })
{
    m_threads.reserve(workers);
}

WorkerPool::~WorkerPool()
{
    stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        threads.swap(m_threads);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

bool WorkerPool::enqueue(Job job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping || m_heldJobs >= m_ring.size()) {
        return false;
    }
    // Waiting jobs are among the held ones, so the ring has room.
    m_ring[(m_first + m_waiting) % m_ring.size()] = std::move(job);
    ++m_waiting;
    ++m_heldJobs;
    if (workerWanted()) {
        m_wanted.notify_one();
    }
    m_changed.notify_one();
    return true;
}

void WorkerPool::stop()
{
    std::vector<Job> waiting;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_stopping = true;
        waiting.reserve(m_waiting);
        for (; m_waiting > 0; --m_waiting) {
            waiting.push_back(std::move(m_ring[m_first]));
            m_first = (m_first + 1) % m_ring.size();
        }
        m_heldJobs -= waiting.size();
    }
    m_wanted.notify_all();
    m_changed.notify_all();
    m_starter.join();
    for (Job& job : waiting) {
        job(false);
    }
}

bool WorkerPool::workerWanted() const
{
    return m_waiting > m_idle && m_threads.size() < m_workerLimit;
}

void WorkerPool::startWorkers()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wanted.wait(lock, [pool = this] { return pool->m_stopping || pool->workerWanted(); });
        if (m_stopping) {
            return;
        }
        // The new worker counts as idle from now on, so that the next job does not start another
        // for the same waiting one; it takes a job when it runs.
        ++m_idle;
        lock.unlock();
        std::thread thread;
        try {
            thread = std::thread([pool = this] { pool->work(); });
        } catch (const std::system_error& error) {
            // The jobs wait for a worker that is running already.
            LOG_WARNING << "Can't start an HTTP worker: " << error.what();
        }
        lock.lock();
        if (thread.joinable()) {
            m_threads.push_back(std::move(thread));
        } else {
            --m_idle;
            // Tried again a moment later, not in a tight loop.
            m_wanted.wait_for(lock, retryDelay);
        }
    }
}

void WorkerPool::work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // m_idle counts this worker already (the starter counted it, or the end of its last job).
        m_changed.wait(lock, [pool = this] { return pool->m_waiting > 0 || pool->m_stopping; });
        --m_idle;
        if (m_waiting == 0) {
            return;
        }
        Job job = std::move(m_ring[m_first]);
        m_ring[m_first] = nullptr;
        m_first = (m_first + 1) % m_ring.size();
        --m_waiting;
        if (workerWanted()) {
            m_wanted.notify_one();
        }
        lock.unlock();
        job(true);
        job = nullptr;
        lock.lock();
        --m_heldJobs;
        ++m_idle;
    }
}

} // namespace http
