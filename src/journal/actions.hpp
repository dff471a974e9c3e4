// The texts of journal entries: the Russian action text of a (method, matched route) pair and
// the suffix that marks calls the assistant made. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace corvantis::journal {

// The request header the in-process assistant sets; requests from the network never carry it
// (the server removes it), so a person's action cannot be recorded as the assistant's.
inline constexpr std::string_view kInternalCallerHeader = "X-Corvantis-Internal-Caller";

// The action text of a method and a matched route pattern ("/api/devices/:id"); both compare
// exactly. Pairs without a text of their own give the method, a blank and the pattern.
std::string journal_action_description(std::string_view method, std::string_view pattern);

// " (через ИИ-ассистента)" for "assistant", " (через ИИ-ассистента, авто-подтверждено)" for
// "assistant-auto", taken from the first value of the internal-caller header; any other
// value, one with a byte outside visible ASCII and tab, or no header gives none.
std::optional<std::string_view> internal_caller_suffix(std::optional<std::string_view> first_value);
std::optional<std::string_view> internal_caller_suffix(const http::Fields& headers);

}  // namespace corvantis::journal
