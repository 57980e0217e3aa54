#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace web {

// The built-in copy of a page file ("index.html", "matcher.js"), compiled into
// the program; nothing when there is none of that name.
std::optional<std::string_view> builtinFile(std::string_view name);

}  // namespace web
