#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "config_store/notification_channels.hpp"

#include <array>
#include <chrono>

#include "config_store/stored_secrets.hpp"
#include "core/text.hpp"

namespace corvantis::config_store {

namespace ch = entities::notification_channels;

namespace {
constexpr std::array<std::string_view, 3> kKindWords{"email", "telegram", "webhook"};
}  // namespace

std::string_view channel_kind_word(NotificationChannelKind kind) noexcept {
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
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (existing != nullptr && existing->kind == kind && existing->target == target) return existing->secret;
  return std::nullopt;
}

// ---- SQL ------------------------------------------------------------------------------------

db::awaitable<std::vector<NotificationChannel>> SqlNotificationChannelStore::select(db::Statement statement) {
  auto rows = co_await db_.query(std::move(statement));
  auto records = ch::read_rows(rows);
  std::vector<NotificationChannel> out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(channel_from_row(r, cipher_.get()));
  co_return out;
}

namespace {
std::string select_from(const db::Dialect& d) {
  return "SELECT " + ch::select_list(d) + " FROM " + d.quote(ch::Entity::kTable);
}
}  // namespace

db::awaitable<std::vector<NotificationChannel>> SqlNotificationChannelStore::list_for_user(db::Uuid user_id) {
  const auto d = db_.dialect();
  db::Statement st(select_from(d) + " WHERE " + d.quote("user_id") + " = ?");
  st.bind(user_id);
  co_return co_await select(std::move(st));
}

db::awaitable<std::vector<NotificationChannel>> SqlNotificationChannelStore::list_for_users(
    const std::vector<db::Uuid>& user_ids) {
  if (user_ids.empty()) co_return std::vector<NotificationChannel>{};
  const auto d = db_.dialect();
  std::string sql = select_from(d) + " WHERE " + d.quote("user_id") + " IN (";
  for (std::size_t i = 0; i < user_ids.size(); ++i) sql += i ? ", ?" : "?";
  sql += ")";
  db::Statement st(std::move(sql));
  for (const auto& id : user_ids) st.bind(id);
  co_return co_await select(std::move(st));
}

db::awaitable<std::optional<NotificationChannel>> SqlNotificationChannelStore::get(db::Uuid id) {
  const auto d = db_.dialect();
  db::Statement st(select_from(d) + " WHERE " + d.quote("id") + " = ? LIMIT 1");
  st.bind(id);
  auto row = co_await db_.query_optional(std::move(st));
  std::optional<NotificationChannel> out;
  if (row) out = channel_from_row(ch::read_row(*row), cipher_.get());
  co_return out;
}

db::awaitable<std::vector<NotificationChannel>> SqlNotificationChannelStore::list() {
  co_return co_await select(db::Statement(select_from(db_.dialect())));
}

db::awaitable<void> SqlNotificationChannelStore::save(const NotificationChannel& channel) {
  auto sealed = channel_secret_encrypt(channel.secret, cipher_.get());
  if (!sealed) throw ChannelSecretError(std::move(sealed.error()));
  const auto now = std::chrono::system_clock::now();
  const auto d = db_.dialect();
  static constexpr std::array<std::string_view, 1> kKey{"id"};
  static constexpr std::array<std::string_view, 6> kUpdate{"user_id", "kind",    "target",
                                                           "secret",  "enabled", "updated_at"};
  db::Statement st("INSERT INTO " + d.quote(ch::Entity::kTable) + " (" + ch::select_list(d) +
                   ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)" + d.upsert_clause(kKey, kUpdate));
  st.bind(channel.id);
  st.bind(channel.user_id);
  st.bind(channel_kind_word(channel.kind));
  st.bind(channel.target);
  st.bind(std::move(*sealed));
  st.bind(channel.enabled);
  st.bind(now);
  st.bind(now);
  co_await db_.execute(std::move(st));
}

db::awaitable<void> SqlNotificationChannelStore::remove(db::Uuid id) {
  const auto d = db_.dialect();
  db::Statement st("DELETE FROM " + d.quote(ch::Entity::kTable) + " WHERE " + d.quote("id") + " = ?");
  st.bind(id);
  co_await db_.execute(std::move(st));
}

}  // namespace corvantis::config_store
