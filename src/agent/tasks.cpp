// The task table. A subsystem that builds a loop fills its row's start function, e.g.
//   {"log clean-up", [](const BackgroundContext& c) { c.tasks.spawn(log_cleanup::run(c.stores.logs,
//                                                                    c.stores.settings, c.stop)); }},
// creating right there whatever the loop alone needs.
#include "agent/tasks.hpp"

namespace corvantis::agent {

const std::array<TaskRow, kTaskCount>& task_table() {
  static const std::array<TaskRow, kTaskCount> table{{
      {"profile reload"},
      {"discovery schedule"},
      {"configuration backup schedule"},
      {"metric history clean-up"},
      {"trap listener"},
      {"trap TTL sweep"},
      {"syslog listener"},
      {"syslog TTL sweep"},
      {"alert history clean-up"},
      {"log clean-up"},
      {"journal clean-up"},
      {"session clean-up"},
      {"dead device clean-up"},
      {"group-alert sweep"},
      {"login-throttle sweep"},
  }};
  return table;
}

void start_tasks(const BackgroundContext& context) {
  for (const auto& row : task_table()) {
    if (row.start) row.start(context);
  }
}

}  // namespace corvantis::agent
