/*
 * Turns a request into the Russian text that describes it, and finds the note to add when an
 * internal caller made it. The description comes from a constant table searched by HTTP method and
 * route pattern, with those two joined as the fallback. The suffix is decided separately from one
 * header: one overload fetches the value, the other judges it. Joining description and suffix is
 * left to the caller. Nothing here changes at run time, so the functions share no mutable state.
 */
#include "journal/actions.hpp"

#include <array>

namespace corvantis::journal {

namespace {

// The views point at string literals, which live as long as the program, so a row owns nothing.
struct ActionText {
  std::string_view method;
  // Compared as plain text, placeholders included: ":name" does not match ":id". Renaming a route
  // parameter needs the same change here, or the action falls back to the raw form.
  std::string_view pattern;
  std::string_view text;
};

// clang-format off
constexpr ActionText kActionTexts[] = {
    {"POST", "/api/users", "Создан пользователь"},
    {"POST", "/api/roles", "Создана роль"},
    {"POST", "/api/devices", "Создано устройство"},
    {"POST", "/api/profiles", "Сохранён профиль"},
    {"POST", "/api/system/restart", "Инициирован перезапуск процесса"},
    {"POST", "/api/topology/rules", "Сохранено правило топологии"},
    {"POST", "/api/alerts/:id/close", "Закрыта тревога"},
    {"POST", "/api/discovery-configs", "Сохранён конфиг дискаверинга"},
    {"POST", "/api/group-alerts/rules", "Сохранено правило группового подавления тревог"},
    {"POST", "/api/alerts/:id/comments", "Добавлен комментарий к тревоге"},
    {"POST", "/api/maintenance-windows", "Сохранено окно обслуживания"},
    {"POST", "/api/notifications/rules", "Сохранено правило матрицы нотификации"},
    {"POST", "/api/devices/:id/sync-profile", "Синхронизированы метрики устройства с профилем"},
    {"POST", "/api/queues/:kind/jobs/:id/pause", "Приостановлена задача"},
    {"POST", "/api/devices/:id/actions/:action", "Запущено действие оператора"},
    {"POST", "/api/discovery-configs/:name/run", "Запущен дискаверинг вручную"},
    {"POST", "/api/profiles/:name/sync-devices", "Синхронизированы устройства профиля"},
    {"POST", "/api/queues/:kind/jobs/:id/resume", "Возобновлена задача"},
    {"POST", "/api/users/:id/notification-channels", "Сохранён канал нотификации пользователя"},
    {"PUT", "/api/roles/:id", "Изменены права роли"},
    {"PUT", "/api/settings/ping", "Изменены настройки ping"},
    {"PUT", "/api/users/:id/role", "Изменена роль пользователя"},
    {"PUT", "/api/users/:id/admin", "Изменён admin-флаг пользователя"},
    {"PUT", "/api/devices/enabled", "Массово изменена активность устройств"},
    {"PUT", "/api/settings/routing", "Изменена маршрутизация доменов по БД"},
    {"PUT", "/api/users/:id/password", "Сброшен пароль пользователя"},
    {"PUT", "/api/settings/databases", "Изменён список подключений к БД"},
    {"PUT", "/api/queues/:kind/paused", "Изменена пауза очереди"},
    {"PUT", "/api/devices/:id/enabled", "Изменена активность устройства"},
    {"PUT", "/api/settings/ai-assistant", "Изменена конфигурация провайдера ИИ-ассистента"},
    {"PUT", "/api/settings/log-retention", "Изменён срок хранения логов"},
    {"PUT", "/api/settings/config-backup", "Изменены настройки резервного копирования конфигураций"},
    {"PUT", "/api/settings/notifications", "Изменена конфигурация провайдера нотификаций"},
    {"PUT", "/api/settings/poll-intervals", "Изменены каденсы фоновых циклов"},
    {"PUT", "/api/settings/alert-retention", "Изменён срок хранения тревог"},
    {"PUT", "/api/settings/journal-retention", "Изменён срок хранения журнала"},
    {"PUT", "/api/settings/dead-device-retention", "Изменена авто-очистка недоступных устройств"},
    {"PUT", "/api/devices/:id/metrics/:name/enabled", "Включена метрика устройства (override)"},
    {"PUT", "/api/topology/rules/:name/hierarchy/:device_a/:device_b", "Установлено ручное направление иерархии топологии"},
    {"DELETE", "/api/roles/:id", "Удалена роль"},
    {"DELETE", "/api/users/:id", "Удалён пользователь"},
    {"DELETE", "/api/alerts/:id", "Удалена тревога"},
    {"DELETE", "/api/devices/:id", "Удалено устройство"},
    {"DELETE", "/api/profiles/:name", "Удалён профиль"},
    {"DELETE", "/api/queues/:kind/jobs", "Очищена очередь"},
    {"DELETE", "/api/topology/rules/:id", "Удалено правило топологии"},
    {"DELETE", "/api/queues/:kind/jobs/:id", "Удалена задача очереди"},
    {"DELETE", "/api/group-alerts/rules/:id", "Удалено правило группового подавления тревог"},
    {"DELETE", "/api/discovery-configs/:name", "Удалён конфиг дискаверинга"},
    {"DELETE", "/api/maintenance-windows/:id", "Удалено окно обслуживания"},
    {"DELETE", "/api/notifications/rules/:id", "Удалено правило матрицы нотификации"},
    {"DELETE", "/api/devices/:id/actions/jobs/:job_id", "Отменено действие оператора"},
    {"DELETE", "/api/devices/:id/metrics/:name/enabled", "Сброшен override метрики устройства"},
    {"DELETE", "/api/users/:id/notification-channels/:channel_id", "Удалён канал нотификации пользователя"},
    {"DELETE", "/api/topology/rules/:name/hierarchy/:device_a/:device_b", "Сброшено ручное направление иерархии топологии"},
};
// clang-format on

}  // namespace

// `pattern` has to be the route's template, not the requested path: "DELETE" with "/api/roles/:id"
// finds its row, while "/api/roles/7" finds none and comes back as "DELETE /api/roles/7".
std::string journal_action_description(std::string_view method, std::string_view pattern) {
  // Both columns must match, since one pattern can serve several methods: "/api/roles/:id" has a
  // row for PUT and another for DELETE. Case counts, so "delete" finds nothing.
  for (const auto& row : kActionTexts)
    if (row.method == method && row.pattern == pattern) return std::string(row.text);
  std::string out;
  // The 1 is for the space: "PATCH" and "/api/x" need 5 + 1 + 6 = 12 bytes.
  out.reserve(method.size() + 1 + pattern.size());
  out.append(method).append(" ").append(pattern);
  return out;
}

std::optional<std::string_view> internal_caller_suffix(std::optional<std::string_view> first_value) {
  if (!first_value) return std::nullopt;
  // Tab and 0x20 to 0x7E pass; a single other byte refuses the whole value. A newly accepted value
  // must keep to this range or it would never match below.
  for (unsigned char c : *first_value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  // The whole value must match, case included: "Assistant" gives no suffix. The text starts with a
  // space so that it can follow a description directly.
  if (*first_value == "assistant") return " (через ИИ-ассистента)";
  if (*first_value == "assistant-auto") return " (через ИИ-ассистента, авто-подтверждено)";
  return std::nullopt;
}

std::optional<std::string_view> internal_caller_suffix(const http::Fields& headers) {
  auto it = headers.find(kInternalCallerHeader);
  if (it == headers.end()) return std::nullopt;
  // The returned view points at a literal, not into `headers`, so it stays valid after they are
  // gone.
  return internal_caller_suffix(std::string_view(it->value()));
}

}  // namespace corvantis::journal
