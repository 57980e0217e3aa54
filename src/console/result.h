// Errors as values. An Error carries the German message the user will read;
// it travels upwards unchanged and is logged once, where it ends.
#pragma once

#include <expected>
#include <string>
#include <utility>

struct Error {
  std::string msg;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("PBF: ...");`
inline std::unexpected<Error> fail(std::string msg) { return std::unexpected<Error>(Error{std::move(msg)}); }
