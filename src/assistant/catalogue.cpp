/*
 * Builds the table of tools that a language model can call, pairing each tool with an HTTP verb,
 * an API path and a JSON schema of its arguments. The schemas start as constant parameter tables,
 * which build_schema turns into JSON through descriptor and object_schema. The catalogue holds the
 * schema functions rather than finished schemas, so the JSON is made when tool_specs calls them to
 * produce the list for the model. When a tool is looked up by name, find_tool gives back its
 * catalogue entry, and is_read_only tells from the verb whether it only reads. Apart from
 * constants there is no shared state, so these functions can be called in any order.
 */
#include "assistant/catalogue.hpp"

namespace corvantis::assistant {

namespace {

using http::Verb;

// One parameter of a tool: its JSON type and, where the model needs them, its description, its
// allowed words and, for arrays, the element descriptor. An empty text means "not given".
struct Param {
  // The tables below fill these fields by position, so reordering them or inserting one in the
  // middle would shift the meaning of the rows. A new field belongs at the end, with a default.
  std::string_view name;
  std::string_view type;
  // From here on the fields have defaults, so a row can stop early, as {"id", "string"} does. A
  // row that needs a later field writes {} for those it skips: {"level", "string", {}, words} has
  // no description but does have allowed words.
  std::string_view description = {};
  // The span only refers to the words and does not own them. The arrays it is given in this code
  // are constexpr at namespace scope, so they outlive any use of the table.
  std::span<const std::string_view> words = {};
  // This field decides whether an element descriptor is written at all. While it is empty,
  // build_schema ignores the two fields after it, even if they are set.
  std::string_view items_type = {};
  std::string_view items_description = {};
  std::span<const std::string_view> items_words = {};
};

// Turns a word list into a JSON array in the same order. It serves both the "enum" of a parameter
// and the "required" list of a whole schema; an empty list gives an empty array, not null.
json::Value words_array(std::span<const std::string_view> words) {
  json::Array out;
  out.reserve(words.size());
  for (auto w : words) out.emplace_back(w);
  return out;
}

// Describes one value, either a parameter or the element of an array parameter. Only "type" is
// always written. For the level parameter of list_alerts the result is {"type": "string", "enum":
// ["info", "warning", "critical"]}, with no "description" key because the table gives none.
json::Value descriptor(std::string_view type, std::string_view description, std::span<const std::string_view> words) {
  json::Object d;
  d.emplace("type", json::Value(type));
  if (!description.empty()) d.emplace("description", json::Value(description));
  // The key is left out when there are no words, because in JSON Schema an "enum" with no entries
  // would match no value, which is not the same as leaving the value free.
  if (!words.empty()) d.emplace("enum", words_array(words));
  return d;
}

// Makes one property per table row and hands the result to object_schema. The required names are
// passed on as they are and are not compared with the rows, so whoever edits a table has to keep
// both lists in step: each required name must also be the name of a row.
json::Value build_schema(std::span<const Param> params, std::span<const std::string_view> required) {
  json::Object properties;
  for (const auto& p : params) {
    json::Value d = descriptor(p.type, p.description, p.words);
    // The element descriptor has to go in before the next statement moves d away. For days_of_week
    // this adds "items": {"type": "string", "enum": ["Mon", ..., "Sun"]}, which puts the allowed
    // words on the elements and not on the array itself.
    if (!p.items_type.empty()) d["items"] = descriptor(p.items_type, p.items_description, p.items_words);
    properties.emplace(std::string(p.name), std::move(d));
  }
  return object_schema(required, std::move(properties));
}

// The schemas, in the order of each one's first tool. The texts are the model's whole guide to
// the arguments; keep them as they are.
constexpr std::string_view kListAlertsLevelWords[] = {"info", "warning", "critical"};
// The words are offered to the model exactly as spelled, so changing one changes the value the
// model will send.
constexpr std::string_view kListAlertsStateWords[] = {"active", "cleared"};
// No parameter here is required, so there is no matching required array and the schema function
// passes an empty list. The same holds for the tables of list_devices, list_profiles, get_logs and
// list_discovery_configs.
constexpr Param kListAlertsParams[] = {
    {"search", "string", "Свободный текстовый поиск"},
    {"level", "string", {}, kListAlertsLevelWords},
    {"state", "string", {}, kListAlertsStateWords},
    {"page", "integer", "Номер страницы, с 1"},
    {"page_size", "integer", "Размер страницы, по умолчанию 50"},
};

// Kept apart from kDeviceIdParams and kIdParams, which have the same shape, because the
// description tells the model which kind of id to supply.
constexpr Param kAlertIdParams[] = {
    {"id", "string", "UUID тревоги"},
};
constexpr std::string_view kAlertIdRequired[] = {"id"};

constexpr Param kCommentAlertParams[] = {
    {"id", "string"},
    {"text", "string", "Текст комментария"},
};
constexpr std::string_view kCommentAlertRequired[] = {"id", "text"};

// The profile filter takes an exact profile name, while search is a separate free field. A call
// may combine them, since none of the parameters excludes another in the schema.
constexpr Param kListDevicesParams[] = {
    {"search", "string"},
    {"profile", "string", "Точное имя профиля"},
    {"has_error", "boolean", "Только устройства с метрикой в состоянии ошибки"},
    {"page", "integer"},
    {"page_size", "integer"},
};

constexpr Param kDeviceIdParams[] = {
    {"id", "string", "UUID устройства"},
};
constexpr std::string_view kDeviceIdRequired[] = {"id"};

// Both fields are required, so the wanted state is stated outright with true or false. One tool
// thus covers both switching on and switching off, and it is not a toggle.
constexpr Param kSetDeviceEnabledParams[] = {
    {"id", "string"},
    {"enabled", "boolean"},
};
constexpr std::string_view kSetDeviceEnabledRequired[] = {"id", "enabled"};

// Shared by tools that act on different things: devices, maintenance windows, and notification,
// topology and group alert rules. A description naming one of them would mislead the model for the
// others, so what the id refers to comes from the tool's own description.
constexpr Param kIdParams[] = {
    {"id", "string"},
};
constexpr std::string_view kIdRequired[] = {"id"};


// The profiles row skips the allowed words with {} to reach the element type, giving an array of
// strings.
constexpr Param kCreateMaintenanceWindowParams[] = {
    {"name", "string"},
    {"enabled", "boolean"},
    {"starts_at", "string", "ISO-8601, например 2026-09-20T22:00:00Z"},
    {"ends_at", "string", "ISO-8601"},
    {"profiles", "array", "Имена профилей устройств, на которые действует окно", {}, "string"},
};
// profiles is not in this list, so the schema accepts a call without it. The warning that a window
// with an empty profile list affects nothing is given in the tool's description instead.
constexpr std::string_view kCreateMaintenanceWindowRequired[] = {"name", "enabled", "starts_at", "ends_at"};

// The text sends the model to list_queues for valid values. Texts in other tables and in the
// catalogue refer to tools by name in the same way, so renaming a tool means searching these
// strings too.
constexpr Param kSetQueuePausedParams[] = {
    {"kind", "string", "Идентификатор очереди, см. list_queues"},
    {"paused", "boolean"},
};
constexpr std::string_view kSetQueuePausedRequired[] = {"kind", "paused"};

// The lower bound applies to last_observed_at, the end of an interval and not its start. Going by
// that text, an interval that began at 10:00 and was last observed at 12:00 still matches a since
// of 11:00.
constexpr Param kGetMetricHistoryParams[] = {
    {"id", "string", "UUID устройства"},
    {"name", "string", "Имя метрики, см. get_device"},
    {"since", "string", "ISO-8601, нижняя граница last_observed_at"},
    {"until", "string", "ISO-8601, верхняя граница"},
    {"page", "integer"},
    {"page_size", "integer"},
};
constexpr std::string_view kGetMetricHistoryRequired[] = {"id", "name"};

// id and name together pick one metric on one device, and both also appear as placeholders in the
// tool's path. enabled is the only argument that is not part of the path.
constexpr Param kSetMetricOverrideParams[] = {
    {"id", "string"},
    {"name", "string"},
    {"enabled", "boolean"},
};
constexpr std::string_view kSetMetricOverrideRequired[] = {"id", "name", "enabled"};

// The same pair of keys as in kSetMetricOverrideParams but without enabled: clearing removes the
// manual choice and, as the tool's text says, returns the metric to the control of the profile.
constexpr Param kClearMetricOverrideParams[] = {
    {"id", "string"},
    {"name", "string"},
};
constexpr std::string_view kClearMetricOverrideRequired[] = {"id", "name"};

constexpr std::string_view kListProfilesSortByWords[] = {"name", "priority"};
constexpr std::string_view kListProfilesSortDirWords[] = {"asc", "desc"};
// sort_by and sort_dir are two independent optional words, so the schema also admits a direction
// without a sort column.
constexpr Param kListProfilesParams[] = {
    {"search", "string", "Ищет по имени профиля и по именам опрашиваемых метрик"},
    {"sort_by", "string", {}, kListProfilesSortByWords},
    {"sort_dir", "string", {}, kListProfilesSortDirWords},
    {"page", "integer"},
    {"page_size", "integer"},
};

// Shared by the profile tools and the discovery configuration tools that address their object by
// name, so it has no description that would fit only one of the two.
constexpr Param kNameParams[] = {
    {"name", "string"},
};
constexpr std::string_view kNameRequired[] = {"name"};

// A Param has no place for nested properties, so the schema says just "object" for these parts and
// their inner shape is told to the model in the description text. When the shape of a part
// changes, that text is what has to follow it.
constexpr Param kUpsertProfileParams[] = {
    {"profile", "object", "{name: string, priority?: integer — выше пробуется раньше}"},
    {"match", "object", "{expression: string} — Rhai булево выражение"},
    {"metrics", "object", "{poll: {имя метрики: спецификация опроса}} — опционально"},
    {"traps", "object", "SNMP trap bindings — опционально"},
    {"syslog", "object", "Syslog bindings — опционально"},
    {"service_checks", "object", "TCP/HTTP(S)/SSH проверки — опционально"},
    {"alerts", "array", "Правила тревог — опционально", {}, "object"},
};
// Only these two parts are demanded. The tool replaces a whole profile, and its description warns
// that metrics and alerts may be erased if the model sends an incomplete one, hence the advice to
// call get_profile first.
constexpr std::string_view kUpsertProfileRequired[] = {"profile", "match"};

// The words run from the most to the least severe, and the level parameter is a threshold: "warn"
// asks for warn and error lines. These spellings differ from the alert levels, which use
// "warning", so the two lists cannot be merged.
constexpr std::string_view kGetLogsLevelWords[] = {"error", "warn", "info", "debug", "trace"};
constexpr std::string_view kGetLogsSortDirWords[] = {"asc", "desc"};
constexpr Param kGetLogsParams[] = {
    {"level", "string", "Этот уровень и хуже", kGetLogsLevelWords},
    {"target", "string", "Префикс имени модуля, например corvantis_agent"},
    {"search", "string"},
    {"since", "string", "ISO-8601"},
    {"until", "string", "ISO-8601"},
    {"sort_dir", "string", "desc (по умолчанию) — сначала новые", kGetLogsSortDirWords},
    {"page", "integer"},
    {"page_size", "integer"},
};

// These words are capitalised, unlike the lower-case levels offered by list_alerts. The two lists
// name similar levels but belong to different endpoints, so neither can stand in for the other.
constexpr std::string_view kNotificationRuleMinLevelWords[] = {"Info", "Warning", "Critical"};
constexpr std::string_view kNotificationRuleDaysOfWeekItemsWords[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// In the array rows the two {} skip the description and the allowed words to reach the element
// type. days_of_week needs a third {} for the element description, so that its word list lands in
// items_words; with one fewer, the list would be in the wrong position.
constexpr Param kNotificationRuleParams[] = {
    {"id", "string", "UUID существующего правила — опустить при создании нового"},
    {"name", "string"},
    {"enabled", "boolean"},
    {"min_level", "string", {}, kNotificationRuleMinLevelWords},
    {"subnets", "array", {}, {}, "object", "{ip, mask}"},
    {"profiles", "array", {}, {}, "string"},
    {"device_ids", "array", {}, {}, "string"},
    {"active_from", "string", "HH:MM:SS, вместе с active_to"},
    {"active_to", "string", "HH:MM:SS, вместе с active_from"},
    {"days_of_week", "array", {}, {}, "string", {}, kNotificationRuleDaysOfWeekItemsWords},
    {"notify_on_activate", "boolean"},
    {"notify_on_clear", "boolean"},
    {"recipients", "array", "UUID пользователей, см. list_notification_recipients", {}, "string"},
};
// id is left out on purpose of the call's meaning: present, it selects the rule to replace, and
// absent, a new one is created. active_from and active_to are also optional one by one; that they
// go together is said only in the texts, since a required list cannot express "both or neither".
constexpr std::string_view kNotificationRuleRequired[] = {"name", "enabled", "min_level", "notify_on_activate", "notify_on_clear"};

// Two expressions are optional and my_key_expression is not. The rule has both an id and a name,
// and the tools use both: reading and deleting a rule go by id, while neighbours, edges and
// direction overrides go by the rule's name.
constexpr Param kUpsertTopologyRuleParams[] = {
    {"id", "string", "UUID существующего правила — опустить при создании нового"},
    {"name", "string"},
    {"enabled", "boolean"},
    {"my_key_expression", "string", "Rhai-выражение — идентификатор устройства с точки зрения этого протокола"},
    {"claimed_neighbors_expression", "string", "Rhai-выражение — список заявленных соседних ключей, опционально"},
    {"rank_expression", "string", "Rhai-выражение для определения направления связи (upstream/downstream), опционально"},
    {"watched_metrics", "array", "Какие метрики триггерят пересбор топологии, опционально", {}, "string"},
};
constexpr std::string_view kUpsertTopologyRuleRequired[] = {"name", "enabled", "my_key_expression"};

// name is the name of a topology rule and not of a device; the device is given by device_id.
constexpr Param kGetTopologyNeighborsParams[] = {
    {"name", "string", "Имя правила топологии"},
    {"device_id", "string"},
};
constexpr std::string_view kGetTopologyNeighborsRequired[] = {"name", "device_id"};

constexpr Param kGetTopologyEdgesParams[] = {
    {"name", "string", "Имя правила топологии"},
};
constexpr std::string_view kGetTopologyEdgesRequired[] = {"name"};

// upstream_device_id has to repeat one of the two device ids: with device_a = X and device_b = Y
// it may be X or Y and nothing else. The schema sees three separate strings, so this link between
// them is carried by the description alone.
constexpr Param kSetTopologyHierarchyOverrideParams[] = {
    {"name", "string", "Имя правила топологии"},
    {"device_a", "string", "UUID одного из двух устройств связи"},
    {"device_b", "string", "UUID другого устройства связи"},
    {"upstream_device_id", "string", "Должен совпадать с device_a или device_b"},
};
constexpr std::string_view kSetTopologyHierarchyOverrideRequired[] = {"name", "device_a", "device_b", "upstream_device_id"};

// The link is identified by the rule name and the two devices, the same three values that fill the
// path. No upstream device is needed, because the direction goes back to rank_expression.
constexpr Param kClearTopologyHierarchyOverrideParams[] = {
    {"name", "string"},
    {"device_a", "string"},
    {"device_b", "string"},
};
constexpr std::string_view kClearTopologyHierarchyOverrideRequired[] = {"name", "device_a", "device_b"};

// Since the name is not checked for uniqueness, it cannot identify a rule. The tools that read,
// replace and delete these rules therefore use the id.
constexpr Param kUpsertGroupAlertRuleParams[] = {
    {"id", "string", "UUID существующего правила — опустить при создании нового"},
    {"name", "string", "Отображаемое имя, без проверки уникальности"},
    {"enabled", "boolean"},
    {"cause_expression", "string", "Rhai-выражение — какая тревога считается причиной"},
    {"effect_expression", "string", "Rhai-выражение — какие тревоги эта причина подавляет"},
};
constexpr std::string_view kUpsertGroupAlertRuleRequired[] = {"name", "enabled", "cause_expression", "effect_expression"};

constexpr std::string_view kListDiscoveryConfigsSortByWords[] = {"name", "enabled"};
constexpr std::string_view kListDiscoveryConfigsSortDirWords[] = {"asc", "desc"};
// enabled is a filter here, so leaving it out differs from sending false, which asks for the
// disabled configurations.
constexpr Param kListDiscoveryConfigsParams[] = {
    {"search", "string", "Ищет по имени конфига и по подсетям (ip/mask/label)"},
    {"enabled", "boolean"},
    {"sort_by", "string", {}, kListDiscoveryConfigsSortByWords},
    {"sort_dir", "string", {}, kListDiscoveryConfigsSortDirWords},
    {"page", "integer"},
    {"page_size", "integer"},
};

// There is no id, because the tool only creates: its description says that an existing name is
// refused. The two forms of schedule are alternatives, for example {"interval_secs": 3600} or an
// object with months, days_of_month and time, but the schema itself says only "object".
constexpr Param kCreateDiscoveryConfigParams[] = {
    {"name", "string"},
    {"enabled", "boolean", "По умолчанию true"},
    {"schedule", "object", "{interval_secs: integer} ИЛИ {months: [integer], days_of_month: [integer], time: \"HH:MM:SS\"}"},
    {"subnets", "array", {}, {}, "object", "{ip, mask, port?(161), credentials?: [{...SNMP community/USM}], oids?: {...}}"},
};
// enabled is missing from this list because its text gives true as the default, whereas the other
// creating tools with an enabled flag require it.
constexpr std::string_view kCreateDiscoveryConfigRequired[] = {"name", "schedule"};

// Each schema gets a small function without arguments, so that the catalogue can store it in one
// uniform form whatever tables lie behind it. Tools with the same arguments share one function, as
// get_alert and close_alert do.
json::Value list_alerts_tool_schema() { return build_schema(kListAlertsParams, {}); }
json::Value alert_id_tool_schema() { return build_schema(kAlertIdParams, kAlertIdRequired); }
json::Value comment_alert_tool_schema() { return build_schema(kCommentAlertParams, kCommentAlertRequired); }
json::Value list_devices_tool_schema() { return build_schema(kListDevicesParams, {}); }
json::Value device_id_tool_schema() { return build_schema(kDeviceIdParams, kDeviceIdRequired); }
json::Value set_device_enabled_tool_schema() { return build_schema(kSetDeviceEnabledParams, kSetDeviceEnabledRequired); }
json::Value id_tool_schema() { return build_schema(kIdParams, kIdRequired); }
// For tools without arguments. The result is still a full object schema: {"type": "object",
// "properties": {}, "required": []}.
json::Value empty_tool_schema() { return build_schema({}, {}); }
json::Value create_maintenance_window_tool_schema() { return build_schema(kCreateMaintenanceWindowParams, kCreateMaintenanceWindowRequired); }
json::Value set_queue_paused_tool_schema() { return build_schema(kSetQueuePausedParams, kSetQueuePausedRequired); }
json::Value get_metric_history_tool_schema() { return build_schema(kGetMetricHistoryParams, kGetMetricHistoryRequired); }
json::Value set_metric_override_tool_schema() { return build_schema(kSetMetricOverrideParams, kSetMetricOverrideRequired); }
json::Value clear_metric_override_tool_schema() { return build_schema(kClearMetricOverrideParams, kClearMetricOverrideRequired); }
json::Value list_profiles_tool_schema() { return build_schema(kListProfilesParams, {}); }
json::Value name_tool_schema() { return build_schema(kNameParams, kNameRequired); }
json::Value upsert_profile_tool_schema() { return build_schema(kUpsertProfileParams, kUpsertProfileRequired); }
json::Value get_logs_tool_schema() { return build_schema(kGetLogsParams, {}); }
json::Value notification_rule_tool_schema() { return build_schema(kNotificationRuleParams, kNotificationRuleRequired); }
json::Value upsert_topology_rule_tool_schema() { return build_schema(kUpsertTopologyRuleParams, kUpsertTopologyRuleRequired); }
json::Value get_topology_neighbors_tool_schema() { return build_schema(kGetTopologyNeighborsParams, kGetTopologyNeighborsRequired); }
json::Value get_topology_edges_tool_schema() { return build_schema(kGetTopologyEdgesParams, kGetTopologyEdgesRequired); }
json::Value set_topology_hierarchy_override_tool_schema() { return build_schema(kSetTopologyHierarchyOverrideParams, kSetTopologyHierarchyOverrideRequired); }
json::Value clear_topology_hierarchy_override_tool_schema() { return build_schema(kClearTopologyHierarchyOverrideParams, kClearTopologyHierarchyOverrideRequired); }
json::Value upsert_group_alert_rule_tool_schema() { return build_schema(kUpsertGroupAlertRuleParams, kUpsertGroupAlertRuleRequired); }
json::Value list_discovery_configs_tool_schema() { return build_schema(kListDiscoveryConfigsParams, {}); }
json::Value create_discovery_config_tool_schema() { return build_schema(kCreateDiscoveryConfigParams, kCreateDiscoveryConfigRequired); }

}  // namespace

// Decides by the verb alone, so any verb other than GET and HEAD counts as changing something,
// including one added later. In the catalogue this split agrees with the texts: the tools with
// another verb are the ones whose description says that the user must confirm.
bool is_read_only(const AssistantTool& tool) noexcept {
  return tool.method == Verb::get || tool.method == Verb::head;
}

// Wraps finished property descriptors into the outer schema object. properties is taken by value
// and moved in, so a caller that no longer needs its object can move it here and avoid a copy.
// "required" is written even when it is empty.
json::Value object_schema(std::span<const std::string_view> required, json::Object properties) {
  json::Object schema;
  schema.emplace("type", json::Value("object"));
  schema.emplace("properties", json::Value(std::move(properties)));
  schema.emplace("required", words_array(required));
  return schema;
}

// Returns a new vector on each call. Since find_tool hands out pointers into the catalogue it is
// given, a caller should keep one vector alive and unchanged for as long as it uses such a
// pointer.
std::vector<AssistantTool> build_tool_catalogue() {
  // Each entry gives name, description, verb, path and schema function, the last without
  // parentheses so that it is stored and not called. A placeholder such as {id} in a path has the
  // same name as a required parameter of that tool's schema, so a rename has to be made in both
  // places. Names must stay distinct, because a lookup stops at the first match. A path may occur
  // more than once with different verbs, as with PUT and DELETE for a metric override.
  return {
      {"list_alerts",
       "Список тревог с поиском/фильтром/пагинацией — активных и снятых.",
       Verb::get, "/api/alerts", list_alerts_tool_schema},
      {"get_alert",
       "Одна тревога по id, со всеми полями.",
       Verb::get, "/api/alerts/{id}", alert_id_tool_schema},
      {"close_alert",
       "Закрыть тревогу вручную. Требует подтверждения пользователя перед выполнением.",
       Verb::post, "/api/alerts/{id}/close", alert_id_tool_schema},
      {"comment_alert",
       "Добавить свободный комментарий к тревоге. Требует подтверждения пользователя перед выполнением.",
       Verb::post, "/api/alerts/{id}/comments", comment_alert_tool_schema},
      {"list_devices",
       "Список устройств — поиск/фильтр по профилю/пагинация.",
       Verb::get, "/api/devices", list_devices_tool_schema},
      {"get_device",
       "Одно устройство по id, со всеми метриками.",
       Verb::get, "/api/devices/{id}", device_id_tool_schema},
      {"set_device_enabled",
       "Включить/выключить мониторинг устройства. Требует подтверждения пользователя перед выполнением.",
       Verb::put, "/api/devices/{id}/enabled", set_device_enabled_tool_schema},
      {"sync_device_profile",
       "Пересинхронизировать метрики устройства с его текущим профилем. Требует подтверждения пользователя перед выполнением.",
       Verb::post, "/api/devices/{id}/sync-profile", id_tool_schema},
      {"list_maintenance_windows",
       "Список окон обслуживания (подавление тревог на время плановых работ).",
       Verb::get, "/api/maintenance-windows", empty_tool_schema},
      {"create_maintenance_window",
       "Создать окно обслуживания. Требует подтверждения пользователя перед выполнением. Пустой список profiles означает, что окно ни на что не подействует — почти всегда нужно указать хотя бы один профиль устройств.",
       Verb::post, "/api/maintenance-windows", create_maintenance_window_tool_schema},
      {"delete_maintenance_window",
       "Удалить окно обслуживания. Требует подтверждения пользователя перед выполнением.",
       Verb::delete_, "/api/maintenance-windows/{id}", id_tool_schema},
      {"list_queues",
       "Статистика по всем очередям фоновой обработки.",
       Verb::get, "/api/queues", empty_tool_schema},
      {"set_queue_paused",
       "Поставить на паузу или возобновить очередь целиком. Требует подтверждения пользователя перед выполнением.",
       Verb::put, "/api/queues/{kind}/paused", set_queue_paused_tool_schema},
      {"list_workers",
       "Живая активность фоновых воркеров.",
       Verb::get, "/api/workers", empty_tool_schema},
      {"get_metric_history",
       "История значений одной метрики устройства ('state run' модель — интервалы с одним и тем же значением, не точка на каждый опрос).",
       Verb::get, "/api/devices/{id}/metrics/{name}/history", get_metric_history_tool_schema},
      {"set_metric_override",
       "Включить/выключить конкретную метрику на конкретном устройстве вручную (не весь мониторинг устройства, см. set_device_enabled). Требует подтверждения пользователя перед выполнением.",
       Verb::put, "/api/devices/{id}/metrics/{name}/enabled", set_metric_override_tool_schema},
      {"clear_metric_override",
       "Снять ручной override с метрики устройства — метрика возвращается под управление профиля. Требует подтверждения пользователя перед выполнением.",
       Verb::delete_, "/api/devices/{id}/metrics/{name}/enabled", clear_metric_override_tool_schema},
      {"list_profiles",
       "Список профилей устройств — поиск/сортировка/пагинация.",
       Verb::get, "/api/profiles", list_profiles_tool_schema},
      {"get_profile",
       "Один профиль по имени, целиком (match-выражение, опрашиваемые метрики, тревоги).",
       Verb::get, "/api/profiles/{name}", name_tool_schema},
      {"upsert_profile",
       "Создать или полностью заменить профиль устройств по имени (`profile.name`). Требует подтверждения пользователя перед выполнением. `match.expression` — булево Rhai-выражение над `facts`/`metrics` (например `metrics.sys_descr.contains(\"Cisco\")`); `metrics.poll` — карта имя метрики → как и как часто опрашивать; `alerts` — список правил тревог. Не зная точного текущего содержимого профиля — сначала вызови get_profile, отредактируй результат и отправь целиком, иначе рискуешь стереть существующие метрики/тревоги.",
       Verb::post, "/api/profiles", upsert_profile_tool_schema},
      {"delete_profile",
       "Удалить профиль по имени. Требует подтверждения пользователя перед выполнением.",
       Verb::delete_, "/api/profiles/{name}", name_tool_schema},
      {"sync_profile_devices",
       "Пересинхронизировать метрики всех устройств на этом профиле с его текущим содержимым. Требует подтверждения пользователя перед выполнением.",
       Verb::post, "/api/profiles/{name}/sync-devices", name_tool_schema},
      {"get_logs",
       "Строки серверного лога — фильтр по уровню/источнику/тексту/времени, пагинация.",
       Verb::get, "/api/logs", get_logs_tool_schema},
      {"list_notification_rules",
       "Список правил матрицы нотификации (кто и когда получает уведомления по тревогам).",
       Verb::get, "/api/notifications/rules", empty_tool_schema},
      {"get_notification_rule",
       "Одно правило нотификации по id.",
       Verb::get, "/api/notifications/rules/{id}", id_tool_schema},
      {"upsert_notification_rule",
       "Создать или полностью заменить правило нотификации (по `id`, если передан — иначе создаёт новое). Требует подтверждения пользователя перед выполнением. `active_from`/`active_to` — либо оба заданы (окно времени суток), либо ни один.",
       Verb::post, "/api/notifications/rules", notification_rule_tool_schema},
      {"delete_notification_rule",
       "Удалить правило нотификации. Требует подтверждения пользователя перед выполнением.",
       Verb::delete_, "/api/notifications/rules/{id}", id_tool_schema},
      {"list_notification_recipients",
       "Список пользователей, которых можно указать получателями в правиле нотификации (id + username).",
       Verb::get, "/api/notifications/recipients", empty_tool_schema},
      {"list_topology_rules",
       "Список правил извлечения топологии (Rhai-выражения, определяющие ключ устройства и его заявленных соседей).",
       Verb::get, "/api/topology/rules", empty_tool_schema},
      {"get_topology_rule",
       "Одно правило топологии по id.",
       Verb::get, "/api/topology/rules/{id}", id_tool_schema},
      {"upsert_topology_rule",
       "Создать или полностью заменить правило топологии (по `id`, если передан). Требует подтверждения пользователя перед выполнением. Выражения — Rhai, синтаксически проверяются на сервере перед сохранением.",
       Verb::post, "/api/topology/rules", upsert_topology_rule_tool_schema},
      {"delete_topology_rule",
       "Удалить правило топологии. Требует подтверждения пользователя перед выполнением.",
       Verb::delete_, "/api/topology/rules/{id}", id_tool_schema},
      {"get_topology_neighbors",
       "Разрешённые соседи одного устройства по одному правилу топологии.",
       Verb::get, "/api/topology/rules/{name}/neighbors/{device_id}", get_topology_neighbors_tool_schema},
      {"get_topology_edges",
       "Все связи (рёбра), разрешённые одним правилом топологии, целиком.",
       Verb::get, "/api/topology/rules/{name}/edges", get_topology_edges_tool_schema},
      {"set_topology_hierarchy_override",
       "Вручную задать, какая сторона связи между двумя устройствами — upstream (используется, когда rank_expression не может определить направление или дал ничью). Требует подтверждения пользователя перед выполнением.",
       Verb::put, "/api/topology/rules/{name}/hierarchy/{device_a}/{device_b}", set_topology_hierarchy_override_tool_schema},
      {"clear_topology_hierarchy_override",
       "Снять ручной override направления связи — решение возвращается к rank_expression. Требует подтверждения пользователя перед выполнением.",
       Verb::delete_, "/api/topology/rules/{name}/hierarchy/{device_a}/{device_b}", clear_topology_hierarchy_override_tool_schema},
      {"list_group_alert_rules",
       "Список правил группировки тревог (подавление одних тревог другими по причинно-следственной связи, например порт вверх по течению гасит тревоги за ним).",
       Verb::get, "/api/group-alerts/rules", empty_tool_schema},
      {"get_group_alert_rule",
       "Одно правило группировки тревог по id.",
       Verb::get, "/api/group-alerts/rules/{id}", id_tool_schema},
      {"upsert_group_alert_rule",
       "Создать или полностью заменить правило группировки тревог (по `id`, если передан). Требует подтверждения пользователя перед выполнением. `cause_expression`/`effect_expression` — Rhai-выражения, проверяются на сервере перед сохранением.",
       Verb::post, "/api/group-alerts/rules", upsert_group_alert_rule_tool_schema},
      {"delete_group_alert_rule",
       "Удалить правило группировки тревог. Требует подтверждения пользователя перед выполнением.",
       Verb::delete_, "/api/group-alerts/rules/{id}", id_tool_schema},
      {"list_discovery_configs",
       "Список конфигов автодискаверинга подсетей — поиск/фильтр/сортировка/пагинация. SNMP-креды подсетей (credentials) скрыты в ответе — их не видно даже для уже настроенных конфигов.",
       Verb::get, "/api/discovery-configs", list_discovery_configs_tool_schema},
      {"get_discovery_config",
       "Один конфиг автодискаверинга по имени. SNMP-креды подсетей (credentials) скрыты в ответе.",
       Verb::get, "/api/discovery-configs/{name}", name_tool_schema},
      {"create_discovery_config",
       "Создать НОВЫЙ конфиг автодискаверинга — только создание, не редактирование: если конфиг с таким `name` уже существует, вызов будет отклонён (измените существующий конфиг вручную в дашборде). `schedule` — ровно одна из двух форм: {\"interval_secs\": число} (периодически) или {\"months\": [1-12], \"days_of_month\": [1-31], \"time\": \"HH:MM:SS\"} (пустые months/days_of_month = каждый месяц/день). Каждый элемент `subnets` может включать `credentials` (SNMP community/USM) — это единственный способ задать их через ассистента, доступный только при создании. Требует подтверждения пользователя перед выполнением.",
       Verb::post, "/api/discovery-configs", create_discovery_config_tool_schema},
      {"delete_discovery_config",
       "Удалить конфиг автодискаверинга. Требует подтверждения пользователя перед выполнением.",
       Verb::delete_, "/api/discovery-configs/{name}", name_tool_schema},
      {"run_discovery_config_now",
       "Запустить дискаверинг по конфигу немедленно, не дожидаясь расписания. Требует подтверждения пользователя перед выполнением.",
       Verb::post, "/api/discovery-configs/{name}/run", name_tool_schema},
  };
}

// Searches from the front with an exact comparison, so "List_Alerts" does not find list_alerts. An
// unknown name gives nullptr, which the caller must check for, as the name may be one that the
// catalogue lacks.
const AssistantTool* find_tool(std::span<const AssistantTool> catalogue, std::string_view name) noexcept {
  for (const auto& tool : catalogue) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

// Prepares what the model is told about the tools, in catalogue order. Verb and path are not
// passed on, so the model knows a tool only by its name, description and schema.
std::vector<llm::ToolSpec> tool_specs(std::span<const AssistantTool> catalogue) {
  std::vector<llm::ToolSpec> specs;
  specs.reserve(catalogue.size());
  for (const auto& tool : catalogue) {
    // The call to parameters() builds the schema anew each time, so a caller that needs the list
    // often can keep the result. Name and description are copied into strings of their own.
    specs.push_back(llm::ToolSpec{std::string(tool.name), std::string(tool.description), tool.parameters()});
  }
  return specs;
}

}  // namespace corvantis::assistant
