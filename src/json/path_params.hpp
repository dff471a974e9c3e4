// Typed reading of a route's path parameters (already percent-decoded by the router), by
// position or by name, with the plain-text rejections answered before any body is read.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/uuid/uuid.hpp>

#include "json/body.hpp"

namespace corvantis::json {

enum class ParamKind : std::uint8_t { text, uuid, i64 };
using ParamValue = std::variant<std::string, boost::uuids::uuid, std::int64_t>;
// (name, decoded bytes) in route order.
using RawParams = std::span<const std::pair<std::string, std::string>>;

// Parameters taken in route order, the first at index 0.
std::expected<std::vector<ParamValue>, Rejection> read_path_positional(RawParams params,
                                                                        std::span<const ParamKind> kinds);
// Parameters matched by name, whatever their place in the route; values in `fields` order.
std::expected<std::vector<ParamValue>, Rejection> read_path_named(
    RawParams params, std::span<const std::pair<std::string_view, ParamKind>> fields);

// A decimal i64 with one optional sign; nothing for any other text.
std::optional<std::int64_t> parse_i64_text(std::string_view text);

}  // namespace corvantis::json
