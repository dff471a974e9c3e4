// The notification channel store: each user's delivery channels (e-mail, Telegram, webhook)
// in `notification_channels`, with the channel secret sealed by the secret box at rest and in
// plain text in the records the rest of the system handles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/secret.hpp"
#include "db/sql.hpp"
#include "entities/notification_channels.hpp"
#include "entities/row_store.hpp"

namespace corvantis::config_store {

enum class NotificationChannelKind : std::uint8_t { Email, Telegram, Webhook };

// The stored word of a kind: "email", "telegram", "webhook".
std::string_view channel_kind_word(NotificationChannelKind kind) noexcept;
// The kind whose word equals `word` byte for byte (no trimming, no case folding).
std::optional<NotificationChannelKind> channel_kind_from_word(std::string_view word) noexcept;

struct NotificationChannel {
  db::Uuid id{};
  db::Uuid user_id{};
  NotificationChannelKind kind = NotificationChannelKind::Email;
  // The e-mail address, the Telegram chat id or the webhook URL; never looked into here.
  std::string target;
  // Plain text; absent when the channel has none.
  std::optional<std::string> secret;
  bool enabled = true;
  // As read from the row; a save ignores it (the first save's time is kept).
  db::Timestamp created_at{};

  friend bool operator==(const NotificationChannel&, const NotificationChannel&) = default;
};

// A channel secret that could not be sealed or opened. The message is the secret box's own,
// with no context added; `secret_error()` tells the cases apart (KeyRequired,
// DecryptionFailed, ...).
class ChannelSecretError : public secret::SecretBoxError {
 public:
  using SecretBoxError::SecretBoxError;
};

// Turns one row into a channel. Throws Error("unknown notification channel kind '<text>'")
// for a kind that is not one of the three words (the secret is then not looked at), and
// ChannelSecretError when a stored secret cannot be opened: a channel whose secret is unusable
// must not be delivered as if it had none, so this never reads it as absent. NULL and the
// empty text mean no secret. Logs nothing.
NotificationChannel channel_from_row(const entities::notification_channels::Record& row,
                                     const secret::Cipher* cipher);

// A channel as read without opening its secret: what listings and the notification fan-out
// need. Reading it never needs the secret box, so one channel whose secret cannot be opened
// (key missing or changed) does not hide the others.
struct ChannelSummary {
  db::Uuid id{};
  db::Uuid user_id{};
  NotificationChannelKind kind = NotificationChannelKind::Email;
  std::string target;
  bool has_secret = false;
  bool enabled = true;
  db::Timestamp created_at{};

  // The channel as answers show it: a set secret as "", an absent one as none.
  NotificationChannel masked() const;
  friend bool operator==(const ChannelSummary&, const ChannelSummary&) = default;
};

// Turns one row into a summary; throws Error("unknown notification channel kind '<text>'").
ChannelSummary channel_summary_from_row(const entities::notification_channels::Record& row);

// ---- secrets in answers and edits ------------------------------------------------------------
// Channel secrets never leave the system: every answer shows "" for a set secret and null for
// an absent one, and an edit that does not send the secret again keeps the stored one only
// while the channel still delivers to the same place.

// "" when a secret is set, none when absent.
std::optional<std::string> masked_secret(const std::optional<std::string>& secret);
// The channel as it may be shown: its secret masked.
NotificationChannel masked(NotificationChannel channel);

// The secret a save should store. A `given` secret that is not blank (Unicode white space
// trimmed from both ends) is used, trimmed. Otherwise the `existing` channel's secret is kept
// when its kind and target equal the new ones; a channel that now delivers elsewhere (or a
// new channel) has no secret until one is sent, so a secret is never handed to a target its
// owner did not give it to.
std::optional<std::string> secret_for_save(const std::optional<std::string>& given,
                                           const NotificationChannel* existing,
                                           NotificationChannelKind kind, std::string_view target);

// ---- the store ------------------------------------------------------------------------------

// Every operation is one statement; a database failure is thrown as the access layer raised
// it, with no context added. Lists come back in the database's order and are all or nothing:
// the first row that cannot be read or converted fails the whole call. The store keeps no
// cache and writes no log events.
class NotificationChannelStore {
 public:
  virtual ~NotificationChannelStore() = default;

  virtual db::awaitable<std::vector<NotificationChannel>> list_for_user(db::Uuid user_id) = 0;
  // An empty list answers an empty list without a statement.
  virtual db::awaitable<std::vector<NotificationChannel>> list_for_users(std::vector<db::Uuid> user_ids) = 0;
  virtual db::awaitable<std::optional<NotificationChannel>> get(db::Uuid id) = 0;
  // The channel with that id, its secret left sealed: fails only on the database or an
  // unknown kind, so a channel whose secret cannot be opened can still be told apart and edited.
  virtual db::awaitable<std::optional<ChannelSummary>> get_summary(db::Uuid id) = 0;
  virtual db::awaitable<std::vector<NotificationChannel>> list() = 0;
  // The same lists with secrets left sealed: they fail only on the database or an unknown kind.
  virtual db::awaitable<std::vector<ChannelSummary>> list_summaries_for_user(db::Uuid user_id) = 0;
  virtual db::awaitable<std::vector<ChannelSummary>> list_summaries_for_users(std::vector<db::Uuid> user_ids) = 0;
  // Inserts the channel, or replaces every field but `created_at` of the row with its id
  // (the owner and the secret included: no secret removes a stored one). A new row takes the
  // channel's `created_at`, as the database keeps it; the answer is that creation time, so a
  // caller answers what a later read gives. A non-empty secret without a key throws
  // ChannelSecretError (KeyRequired) before any statement.
  virtual db::awaitable<db::Timestamp> save(NotificationChannel channel) = 0;
  // Succeeds whether or not the row existed.
  virtual db::awaitable<void> remove(db::Uuid id) = 0;
};

using NotificationChannelStoreHandle = std::shared_ptr<NotificationChannelStore>;

class SqlNotificationChannelStore final : public NotificationChannelStore {
 public:
  // Built over the database of the `settings` domain.
  explicit SqlNotificationChannelStore(db::Database db) : rows_(std::move(db)) {}
  SqlNotificationChannelStore(db::Database db, secret::CipherHandle cipher)
      : rows_(std::move(db)), cipher_(std::move(cipher)) {}
  static std::shared_ptr<SqlNotificationChannelStore> create(db::Database db, secret::CipherHandle cipher) {
    return std::make_shared<SqlNotificationChannelStore>(std::move(db), std::move(cipher));
  }

  // Installs the secret box (present when CORVANTIS_SECRET_KEY holds a usable key), releasing
  // any it held before.
  SqlNotificationChannelStore& with_secret_key(secret::CipherHandle cipher) {
    cipher_ = std::move(cipher);
    return *this;
  }

  db::awaitable<std::vector<NotificationChannel>> list_for_user(db::Uuid user_id) override;
  db::awaitable<std::vector<NotificationChannel>> list_for_users(std::vector<db::Uuid> user_ids) override;
  db::awaitable<std::optional<NotificationChannel>> get(db::Uuid id) override;
  db::awaitable<std::optional<ChannelSummary>> get_summary(db::Uuid id) override;
  db::awaitable<std::vector<NotificationChannel>> list() override;
  db::awaitable<std::vector<ChannelSummary>> list_summaries_for_user(db::Uuid user_id) override;
  db::awaitable<std::vector<ChannelSummary>> list_summaries_for_users(std::vector<db::Uuid> user_ids) override;
  db::awaitable<db::Timestamp> save(NotificationChannel channel) override;
  db::awaitable<void> remove(db::Uuid id) override;

 private:
  std::vector<NotificationChannel> convert(const std::vector<entities::notification_channels::Record>& records) const;

  entities::SqlRowStore<entities::notification_channels::Entity> rows_;
  secret::CipherHandle cipher_;
};

}  // namespace corvantis::config_store
