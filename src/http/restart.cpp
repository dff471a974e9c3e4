#include "http/restart.hpp"

#include "http/answers.hpp"
#include "logging/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <unistd.h>

namespace corvantis::http {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> restart_exit_task(std::function<void()> exit_process) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kRestartDelay);
  co_await timer.async_wait(asio::use_awaitable);
  exit_process();
}

asio::awaitable<Response> restart_process(std::function<void()> exit_process, Request) {
  CORVANTIS_LOG_WARN(kWebLogTarget,
                     "restart requested via POST /api/system/restart — exiting now (no in-process supervisor; "
                     "something outside this process must relaunch it)");
  // The delay counts from the answer's delivery, not from this handler's return: the layers
  // after it (the journal's entry of the restart) and the write itself may take longer than the
  // delay on a loaded machine, and an exit before them would lose both.
  Response answer(Status::accepted);
  answer.on_sent([executor = co_await asio::this_coro::executor, exit_process = std::move(exit_process)] {
    asio::co_spawn(executor, restart_exit_task(exit_process), asio::detached);
  });
  co_return answer;
}

}  // namespace

Handler restart_handler(std::function<void()> exit_process) {
  // _exit: other threads keep running, so running static destructors under them is unsafe.
  if (!exit_process) exit_process = [] { ::_exit(0); };
  return [exit_process](Request request) { return restart_process(exit_process, std::move(request)); };
}

}  // namespace corvantis::http
