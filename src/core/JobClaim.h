#pragma once

#include <atomic>
#include <cstdint>

namespace orvessa {

/// A long job the page follows by polling: which kind runs (0 for none) and how far it got.
struct ProgressJob {
    std::atomic<int> kind{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> total{0}; // 0 while unknown
};

/// Holds a job record for one run; a second run is refused meanwhile.
class JobClaim {
public:
    JobClaim(ProgressJob& job, int kind) : m_job(job) {
        int expected = 0;
        m_claimed = job.kind.compare_exchange_strong(expected, kind);
        m_running = expected;
        if (m_claimed) {
            job.done = 0;
            job.total = 0;
        }
    }
    ~JobClaim() {
        if (m_claimed) m_job.kind = 0;
    }
    JobClaim(const JobClaim&) = delete;
    JobClaim& operator=(const JobClaim&) = delete;
    bool claimed() const { return m_claimed; }
    /// The kind of the run that holds the job when this one could not claim it.
    int running() const { return m_running; }

private:
    ProgressJob& m_job;
    bool m_claimed = false;
    int m_running = 0;
};

} // namespace orvessa
