// Checkpoints of an SQLite engine's WAL, which keep the log bounded: passive ones on a
// blocking thread as the log grows, and now and then one in the writer's turn that makes the
// log start over. All of them sync the file, so none runs on an I/O thread.
#include <thread>

#include "db/sqlite_engine.hpp"

namespace corvantis::db::detail::sqlite {


int Engine::on_wal(void* self, sqlite3*, const char*, int pages) {
  auto* engine = static_cast<Engine*>(self);
  // The log is made to start over once the passive checkpoint of its last stretch before
  // restart_at_ has ended (see checkpoint()); should that one not have come back by then,
  // the writer's own checkpoint copies what is left.
  if (pages >= engine->restart_at_.load(std::memory_order_relaxed))
    engine->restart_due_.store(true, std::memory_order_release);
  else
    engine->maybe_checkpoint(pages);
  return SQLITE_OK;
}

// Copies the whole log into the file in the writer's turn, so that the next commit starts the
// log over. With no writer, readers arriving meanwhile read the newest snapshot, and once the
// log is copied they read the file alone; those still on older snapshots are waited for, at
// most restart_wait_, and nobody else is ever made to wait or fail. Writes queue meanwhile
// and go in one batch afterwards. Syncs the file: on a blocking thread.
awaitable<void> Engine::restart_log() {
  auto whole = [this]() {
    // A passive checkpoint still copying holds the checkpoint lock, which SQLite never waits
    // for: take the turn from it once it is done (it waits for nobody), or try again after
    // the next commit should it not even have started yet.
    const auto give_up = Clock::now() + restart_wait_;
    while (checkpointing_.exchange(true, std::memory_order_acquire)) {
      if (Clock::now() >= give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A passive checkpoint that ended meanwhile asked for this very restart.
    restart_due_.store(false, std::memory_order_relaxed);
    Handle& w = *writer_;
    w.set_busy_timeout(clamp_ms(restart_wait_));
    int log = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(w.get(), nullptr, SQLITE_CHECKPOINT_RESTART, &log, &copied);
    w.set_busy_timeout(0);
    checkpointing_.store(false, std::memory_order_release);
    // A reader held on past the wait: what it allowed was copied; try again once the log
    // has grown by as much as a passive checkpoint's worth, not at every commit.
    restart_at_.store(rc == SQLITE_OK ? kRestartPages : std::max(log, kRestartPages) + kCheckpointPages,
                      std::memory_order_relaxed);
  };
  co_await run_blocking(std::move(whole));
}

bool Engine::asks_checkpoint(std::string_view sql) noexcept {
  const std::string_view w = from_first_word(sql);
  if (!starts_with_word(w, "PRAGMA")) return false;
  std::string_view rest = from_first_word(w.substr(6));
  // An optional schema name ("main.") before the pragma's name.
  if (const auto dot = rest.find('.'); dot != std::string_view::npos && dot < rest.find('(')) {
    rest = rest.substr(dot + 1);
  }
  return starts_with_word(rest, "WAL_CHECKPOINT");
}

void Engine::take_checkpoint_turn() noexcept {
  // A passive checkpoint waits for nobody: it ends after copying what it can.
  while (checkpointing_.exchange(true, std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Past the threshold the log keeps its length until it starts over, so the length alone would
// start a checkpoint after every commit, each copying (and syncing) the few pages just added
// and the same hot pages again. A checkpoint starts once the log has grown by the threshold
// since the last one started.
void Engine::maybe_checkpoint(int pages) {
  // Only the writer's commits call this, one after another.
  if (pages < checkpoint_from_) checkpoint_from_ = 0;  // the log started over
  if (pages - checkpoint_from_ < kCheckpointPages || checkpointing_.exchange(true)) return;
  checkpoint_from_ = pages;
  post_blocking([weak = weak_from_this(), pages] {
    if (auto self = weak.lock()) self->checkpoint(pages);
  });
}

// A passive checkpoint of the log as it was at `pages`. One started within the last stretch
// before restart_at_ makes the log start over in the writer's next turn: the writer's own
// checkpoint then copies only what was written while this one ran, instead of a whole stretch
// of the log (and syncs the file after that much less), so the turn it takes is shorter.
void Engine::checkpoint(int pages) noexcept {
  try {
    if (!checkpointer_) {
      checkpointer_ = open_handle(options_, false);
      checkpointer_->set_busy_timeout(0);
      checkpointer_->leave_log_on_close();
      // A connection learns the file is in WAL mode only once it reads it; before that a
      // checkpoint reports success and copies nothing, and the WAL grows without end.
      checkpointer_->script("SELECT 1 FROM sqlite_master LIMIT 1");
    }
    // Passive: copies what no reader still needs, and never waits for anyone.
    sqlite3_wal_checkpoint_v2(checkpointer_->get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } catch (...) {
    // The next commit past the threshold tries again.
  }
  if (pages >= restart_at_.load(std::memory_order_relaxed) - kCheckpointPages)
    restart_due_.store(true, std::memory_order_release);
  checkpointing_ = false;
}

}  // namespace corvantis::db::detail::sqlite
