#include "population_run.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

namespace lr91 {

PopulationResult simulate_population(const std::vector<Scalings>& sets, const Protocol& protocol,
                                     std::span<const double> times, unsigned threads,
                                     npy::Float64Writer& traces,
                                     const std::function<void(std::size_t)>& on_progress) {
  const std::size_t count = sets.size();
  const std::size_t length = times.size();
  PopulationResult result{std::vector<std::uint8_t>(count, 0), std::vector<Outcome>(count)};
  std::atomic<std::size_t> next{0}, done{0};
  std::exception_ptr error;
  std::mutex error_mutex;

  auto worker = [&] {
    std::vector<double> block(2 * length);
    const std::span<double> V(block.data(), length), Ca(block.data() + length, length);
    try {
      for (std::size_t n; (n = next.fetch_add(1)) < count;) {
        const Outcome o = pace(conductances_from(sets[n]), protocol, times, V, Ca);
        result.outcomes[n] = o;
        result.mask[n] = o == Outcome::ok ? 0 : 1;
        traces.write_at(2 * length * n, block);
        done.fetch_add(1);
      }
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (!error) error = std::current_exception();
      next.store(count);  // the others stop after their current set
    }
  };

  std::vector<std::thread> pool;
  const auto workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, count));
  for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(worker);
  if (on_progress) {
    while (done.load() < count) {
      {
        std::lock_guard lock(error_mutex);
        if (error) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      on_progress(done.load());
    }
  }
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
  return result;
}

}  // namespace lr91
