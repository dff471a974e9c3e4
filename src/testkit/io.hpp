// Runs a test's I/O context the way the agent runs its own: by several threads when the
// environment asks for it. CORVANTIS_TEST_IO_THREADS=N (the ThreadSanitizer run sets 4) makes
// every helper that runs an io_context to completion run it on N threads, so the handlers of one
// test really run concurrently; without it a context is run by the calling thread alone.
#pragma once

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace corvantis::testkit {

// The number of threads that run a test's io_context: CORVANTIS_TEST_IO_THREADS, 1 to 64, else 1.
inline unsigned io_threads() {
  const char* v = std::getenv("CORVANTIS_TEST_IO_THREADS");
  if (v == nullptr || *v == '\0') return 1;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0' || n == 0) return 1;
  return static_cast<unsigned>(std::min<unsigned long>(n, 64));
}

// Runs `io` until it has no work left (or is stopped), on `io_threads()` threads (the caller's
// among them). Answers how many handlers ran.
inline std::size_t run_io(boost::asio::io_context& io) {
  std::atomic<std::size_t> ran{0};
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < io_threads(); ++i) helpers.emplace_back([&io, &ran] { ran += io.run(); });
  ran += io.run();
  for (auto& t : helpers) t.join();
  return ran;
}

}  // namespace corvantis::testkit
