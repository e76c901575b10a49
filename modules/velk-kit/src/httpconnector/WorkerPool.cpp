#include "WorkerPool.h"

#include "log/Log2.h"

#include <system_error>

namespace http {

WorkerPool::WorkerPool(std::size_t limit)
    : m_limit(limit)
{
}

WorkerPool::~WorkerPool()
{
    shutdown();
}

void WorkerPool::enqueue(std::function<void()> job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_jobs.push_back(std::move(job));
    if (m_jobs.size() > m_idle && m_threads.size() < m_limit) {
        try {
            m_threads.emplace_back([pool = this] { pool->work(); });
        } catch (const std::system_error& error) {
            // The job waits for a worker that is running already.
            LOG_WARNING << "Can't start an HTTP worker: " << error.what();
        }
    }
    m_changed.notify_one();
}

void WorkerPool::shutdown()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_changed.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void WorkerPool::work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_idle;
            m_changed.wait(lock, [pool = this] { return !pool->m_jobs.empty() || pool->m_stopping; });
            --m_idle;
            if (m_jobs.empty()) {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

} // namespace http
