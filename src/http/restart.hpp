// Ending the process on an operator's request so that its supervisor starts it again.
#pragma once

#include "http/router.hpp"

#include <chrono>
#include <functional>

namespace corvantis::http {

inline constexpr std::chrono::milliseconds kRestartDelay{200};

// The handler of the restart endpoint: logs the warning and answers 202 with an empty body;
// once that answer has been delivered, a detached task calls `exit_process` kRestartDelay
// later. The default ends the process at once with status 0, running no destructors and
// stopping no task.
Handler restart_handler(std::function<void()> exit_process = {});

}  // namespace corvantis::http
