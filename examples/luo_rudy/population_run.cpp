/*
 * Paces the sets on a pool of threads that share one atomic counter: a worker claims the next
 * index, paces that cell, and fills that index's outcome slot and its block of the trace file.
 * Results therefore sit in set order whatever order the workers finish in. The calling thread only
 * reports progress and waits. The first exception caught in a worker is kept and rethrown here
 * once every thread has been joined.
 */
#include "population_run.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace lr91 {

std::vector<Paced> simulate_population(const std::vector<Scalings>& sets,
                                       const Simulation& simulation, unsigned threads,
                                       npy::Float64Writer& traces,
                                       const std::function<void(std::size_t)>& on_progress,
                                       std::chrono::milliseconds period) {
  const std::size_t count = sets.size();
  const std::vector<double> times = record_times(simulation.protocol);
  const std::size_t length =
      times.size() * static_cast<std::size_t>(simulation.protocol.recorded_beats);
  std::vector<Paced> outcomes(count);
  std::atomic<std::size_t> next{0}, done{0};
  std::exception_ptr error;
  std::mutex error_mutex;  // guards error and running
  std::condition_variable worker_ended;
  std::size_t running = 0;

  auto worker = [&] {
    try {
      Pacer pacer(simulation.solver, *simulation.model, simulation.variant);
      // One buffer per worker, overwritten by each set; V and Ca are views of its halves, so a
      // single write stores both. With length 500, set 3 starts at element 3000.
      std::vector<double> block(2 * length);
      const std::span<double> V(block.data(), length), Ca(block.data() + length, length);
      for (std::size_t n; (n = next.fetch_add(1)) < count;) {
        const auto cell = simulation.model->make_cell(sets[n], simulation.variant);
        outcomes[n] = pacer.pace(*cell, simulation.protocol, times, V, Ca);
        traces.write_at(2 * length * n, block);
        done.fetch_add(1);
      }
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (!error) error = std::current_exception();
      next.store(count);  // the others stop after their current set
    }
    // Reached after success and failure alike. The count drops under the mutex the reporter waits
    // with, so the last worker's end cannot slip between its check and its sleep.
    std::lock_guard lock(error_mutex);
    --running;
    worker_ended.notify_one();
  };

  std::vector<std::thread> pool;
  const auto workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, count));
  // Set before any thread starts, since each worker decrements it on ending.
  running = workers;
  for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(worker);
  if (on_progress) {
    // Report every period until the last worker ends; its end wakes the wait
    // at once, so a short run is not held up by a full period.
    std::size_t shown = 0;
    std::unique_lock lock(error_mutex);
    while (!worker_ended.wait_for(lock, period, [&] { return running == 0; })) {
      // Reports only a changed count, and leaves the full count to the single call after the join.
      if (const std::size_t now = done.load(); now != shown && now < count) on_progress(shown = now);
    }
  }
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  if (on_progress) on_progress(count);
  return outcomes;
}

}  // namespace lr91
