/*
 * Runs named jobs periodically on an io_context or wherever a job's post function sends them. Add
 * comes before Start, which arms the timers of the jobs present at that moment. Each expiry goes
 * through Due, which hands out the job unless its previous run is unfinished, and then arms the
 * timer again. Halt ends the timers, and Stop also waits for runs already handed out.
 */
#include "console/Scheduler.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "console/Guard.h"

namespace console {

namespace asio = boost::asio;

struct Scheduler::Job {
    Job(asio::io_context& io, std::string name, std::chrono::milliseconds period, std::function<void()> run,
        Post post)
        : name(std::move(name)),
          period(period),
          run(std::move(run)),
          post(std::move(post)),
          timer(asio::make_strand(io))
    {
    }
    const std::string name;
    const std::chrono::milliseconds period;
    const std::function<void()> run;
    const Post post;
    asio::steady_timer timer;  // on its own strand
    // Set from the moment a run is posted until its body ends, so a job never overlaps itself.
    std::atomic<bool> busy{false};
    std::atomic<std::int64_t> runs{0}, failures{0}, skipped{0};
};

Scheduler::Scheduler(asio::io_context& io) : io_(io) {}

Scheduler::~Scheduler()
{
    Stop(std::chrono::seconds(5));
}

void Scheduler::Add(std::string name, std::chrono::milliseconds period, std::function<void()> run, Post post)
{
    jobs_.push_back(std::make_shared<Job>(io_, std::move(name), period, std::move(run), std::move(post)));
}

void Scheduler::Start()
{
    for (auto& job : jobs_) asio::post(job->timer.get_executor(), [this, job] { Arm(job); });
}

void Scheduler::Arm(const std::shared_ptr<Job>& job)
{
    if (stopped_) return;
    job->timer.expires_after(job->period);
    job->timer.async_wait([this, job](boost::system::error_code ec) {
        if (ec || stopped_) return;
        Guarded("server", job->name, [&] { Due(job); });
        // Armed again once the run is posted, not once it ends, so a slow job meets its next
        // expiry while busy and that turn is counted as skipped.
        Arm(job);
    });
}

void Scheduler::Due(const std::shared_ptr<Job>& job)
{
    if (job->busy.exchange(true)) {
        ++job->skipped;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted before posting, so that Stop also waits for bodies still in a queue. A post
        // function must therefore run what it is given, or Stop uses up its whole wait.
        ++running_;
    }
    auto body = [this, job] {
        // A body that starts after Halt skips the job but still clears busy and lowers running_,
        // which Stop depends on.
        if (!stopped_) {
            ++job->runs;
            if (!Guarded("server", job->name, job->run)) ++job->failures;
        }
        job->busy = false;
        std::lock_guard<std::mutex> lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
    };
    if (job->post)
        job->post(std::move(body));
    else
        asio::post(io_, std::move(body));
}

void Scheduler::Halt()
{
    if (stopped_.exchange(true)) return;
    // A timer may not be used from two threads at once, so the cancel goes through the strand on
    // which Arm runs.
    for (auto& job : jobs_) asio::post(job->timer.get_executor(), [job] { job->timer.cancel(); });
}

// Returns false if runs are still in progress after the given time. Called from within a job, it
// would wait for that very job and time out.
bool Scheduler::Stop(std::chrono::milliseconds most)
{
    Halt();
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, most, [this] { return running_ == 0; });
}

std::vector<Scheduler::JobStats> Scheduler::Stats() const
{
    std::vector<JobStats> out;
    for (const auto& job : jobs_)
        out.push_back({job->name, job->runs.load(), job->failures.load(), job->skipped.load()});
    return out;
}

}  // namespace console
