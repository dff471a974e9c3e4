# Writes the bytes of IN as a C++ string constant `corvantis::llm::detail::kGigaChatRootsPem`.
file(READ ${IN} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _count "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
file(WRITE ${OUT} "// Generated from gigachat_roots.pem; do not edit.\n#include <cstddef>\n#include <string_view>\n"
                  "namespace corvantis::llm::detail {\n"
                  "static constexpr char kBytes[${_count} + 1] = {${_bytes} '\\0'};\n"
                  "extern const std::string_view kGigaChatRootsPem{kBytes, ${_count}};\n"
                  "}  // namespace corvantis::llm::detail\n")
