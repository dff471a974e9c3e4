#include "agent/startup.hpp"

namespace corvantis::agent {

boost::asio::awaitable<void> async_main() { co_return; }

}  // namespace corvantis::agent
