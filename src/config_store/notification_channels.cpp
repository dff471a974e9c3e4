/*
 * Keeps notification channels in a table through a row store and converts between its rows and the
 * two forms callers see. Reads take two paths: the full one opens a stored secret with the store's
 * cipher and throws if it can't, while the summary one notes only whether a secret is there and
 * needs no cipher. A save goes the other way, sealing the secret before it upserts the row by id.
 * Masking and the choice of which secret an edit keeps are free functions that the store itself
 * doesn't call.
 */
#include "config_store/notification_channels.hpp"

#include <array>
#include <chrono>

#include "config_store/stored_secrets.hpp"
#include "core/text.hpp"
#include "db/kept_time.hpp"

namespace corvantis::config_store {

namespace ch = entities::notification_channels;

namespace {
// The order must follow the enumerators (Email 0, Telegram 1, Webhook 2), as a position is cast to
// a kind and back. Reordering one side alone would give stored words another meaning.
constexpr std::array<std::string_view, 3> kKindWords{"email", "telegram", "webhook"};
}  // namespace

std::string_view channel_kind_word(NotificationChannelKind kind) noexcept {
  // The index is unchecked, so `kind` has to be one of the three enumerators.
  return kKindWords[static_cast<std::size_t>(kind)];
}

std::optional<NotificationChannelKind> channel_kind_from_word(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kKindWords.size(); ++i) {
    if (kKindWords[i] == word) return static_cast<NotificationChannelKind>(i);
  }
  return std::nullopt;
}

NotificationChannel channel_from_row(const ch::Record& row, const secret::Cipher* cipher) {
  auto kind = channel_kind_from_word(row.kind);
  if (!kind) throw Error("unknown notification channel kind '" + row.kind + "'");
  NotificationChannel out;
  // The cipher is asked for only when there is text to open, so a store without one still reads
  // channels that have no secret.
  if (row.secret && !row.secret->empty()) {
    if (cipher == nullptr) throw ChannelSecretError(secret::SecretError::key_required());
    auto plain = secret::decrypt(*cipher, *row.secret);
    if (!plain) throw ChannelSecretError(std::move(plain.error()));
    out.secret = std::move(*plain);
  }
  out.id = row.id;
  out.user_id = row.user_id;
  out.kind = *kind;
  out.target = row.target;
  out.enabled = row.enabled;
  out.created_at = row.created_at;
  return out;
}

ChannelSummary channel_summary_from_row(const ch::Record& row) {
  auto kind = channel_kind_from_word(row.kind);
  if (!kind) throw Error("unknown notification channel kind '" + row.kind + "'");
  ChannelSummary out;
  out.id = row.id;
  out.user_id = row.user_id;
  out.kind = *kind;
  out.target = row.target;
  // True says only that text is stored; it may still fail to open.
  out.has_secret = row.secret && !row.secret->empty();
  out.enabled = row.enabled;
  out.created_at = row.created_at;
  return out;
}

NotificationChannel ChannelSummary::masked() const {
  NotificationChannel c;
  c.id = id;
  c.user_id = user_id;
  c.kind = kind;
  c.target = target;
  // This form is for showing, not for saving: an empty secret is stored as NULL, so saving the
  // result would drop the stored one.
  if (has_secret) c.secret = std::string();
  c.enabled = enabled;
  c.created_at = created_at;
  return c;
}

std::optional<std::string> masked_secret(const std::optional<std::string>& secret) {
  if (!secret) return std::nullopt;
  return std::string();
}

NotificationChannel masked(NotificationChannel channel) {
  channel.secret = masked_secret(channel.secret);
  return channel;
}

std::optional<std::string> secret_for_save(const std::optional<std::string>& given,
                                           const NotificationChannel* existing,
                                           NotificationChannelKind kind, std::string_view target) {
  if (given) {
    const auto trimmed = text::trim_white_space(*given);
    // Blank text falls through and counts as not given, so it can't clear a kept secret.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // The target is compared as exact text, so even an added trailing slash counts as another
  // destination and drops the secret.
  if (existing != nullptr && existing->kind == kind && existing->target == target) return existing->secret;
  return std::nullopt;
}

// ---- SQL ------------------------------------------------------------------------------------

std::vector<NotificationChannel> SqlNotificationChannelStore::convert(const std::vector<ch::Record>& records) const {
  std::vector<NotificationChannel> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(channel_from_row(r, cipher_.get()));
  return out;
}

db::awaitable<std::vector<NotificationChannel>> SqlNotificationChannelStore::list_for_user(db::Uuid user_id) {
  std::vector<db::Value> ids;
  ids.emplace_back(user_id);
  auto records = co_await rows_.list_where(ch::Column::user_id, std::move(ids));
  co_return convert(records);
}

db::awaitable<std::vector<NotificationChannel>> SqlNotificationChannelStore::list_for_users(
    std::vector<db::Uuid> user_ids) {
  // An empty list goes on to `list_where` unchecked, so answering it without a statement is left
  // to the row store.
  std::vector<db::Value> ids(user_ids.begin(), user_ids.end());
  auto records = co_await rows_.list_where(ch::Column::user_id, std::move(ids));
  co_return convert(records);
}

db::awaitable<std::vector<ChannelSummary>> SqlNotificationChannelStore::list_summaries_for_user(db::Uuid user_id) {
  std::vector<db::Value> ids;
  ids.emplace_back(user_id);
  auto records = co_await rows_.list_where(ch::Column::user_id, std::move(ids));
  std::vector<ChannelSummary> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(channel_summary_from_row(r));
  co_return out;
}

db::awaitable<std::vector<ChannelSummary>> SqlNotificationChannelStore::list_summaries_for_users(
    std::vector<db::Uuid> user_ids) {
  std::vector<ChannelSummary> out;
  if (user_ids.empty()) co_return out;
  std::vector<db::Value> ids(user_ids.begin(), user_ids.end());
  auto records = co_await rows_.list_where(ch::Column::user_id, std::move(ids));
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(channel_summary_from_row(r));
  co_return out;
}

db::awaitable<std::optional<NotificationChannel>> SqlNotificationChannelStore::get(db::Uuid id) {
  auto record = co_await rows_.get(id);
  std::optional<NotificationChannel> out;
  if (record) out = channel_from_row(*record, cipher_.get());
  co_return out;
}

db::awaitable<std::optional<ChannelSummary>> SqlNotificationChannelStore::get_summary(db::Uuid id) {
  auto record = co_await rows_.get(id);
  std::optional<ChannelSummary> out;
  if (record) out = channel_summary_from_row(*record);
  co_return out;
}

db::awaitable<std::vector<NotificationChannel>> SqlNotificationChannelStore::list() {
  auto records = co_await rows_.list();
  co_return convert(records);
}

namespace {
// Every field but created_at follows the saved channel, the owner and the secret included.
constexpr std::array<ch::Column, 6> kChannelColumnsUpdated{ch::Column::user_id, ch::Column::kind,    ch::Column::target,
                                             ch::Column::secret,  ch::Column::enabled, ch::Column::updated_at};
}  // namespace

db::awaitable<db::Timestamp> SqlNotificationChannelStore::save(NotificationChannel channel) {
  // Sealing comes before the upsert, so a missing key throws while the stored row is still
  // untouched.
  auto sealed = channel_secret_encrypt(channel.secret, cipher_.get());
  if (!sealed) throw ChannelSecretError(std::move(sealed.error()));
  const auto now = std::chrono::system_clock::now();
  // Cut to the backend's precision first, so the time written and the time answered are one value.
  // It isn't read back: on an update the caller has to pass the `created_at` it read for the
  // answer to match the row.
  const auto created_at = db::kept_time(rows_.database().backend(), channel.created_at);
  ch::Record r;
  r.id = channel.id;
  r.user_id = channel.user_id;
  r.kind = std::string(channel_kind_word(channel.kind));
  r.target = std::move(channel.target);
  r.secret = std::move(*sealed);
  r.enabled = channel.enabled;
  r.created_at = created_at;
  r.updated_at = now;
  // A new id gets the whole record, `created_at` included; for an id already there only the listed
  // columns change, which keeps the first creation time.
  co_await rows_.upsert(ch::ActiveRecord(std::move(r)), kChannelColumnsUpdated);
  co_return created_at;
}

db::awaitable<void> SqlNotificationChannelStore::remove(db::Uuid id) { co_await rows_.remove(id); }

}  // namespace corvantis::config_store
