// The relay's message formatting.
//
// Placeholders, as every log text and error message uses them:
//   %s    a text unchanged            %d    a decimal integer
//   %q    a quoted text (see quote)   %v    an error's message or a value in plain form
//   %.Nf  a number with N decimals    %0Nd  an integer, zero-padded to N digits
//   %%    a percent sign
// A placeholder without a matching value prints "%!(MISSING)"; surplus values
// are ignored. Formatting never throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "console/result.h"

// One value for a placeholder; built implicitly from the usual types.
class FmtArg {
 public:
  enum class Kind { text, integer, unsignedInt, real, boolean };

  FmtArg(std::string_view s) : kind_(Kind::text), text_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::text), text_(s) {}
  FmtArg(const char* s) : kind_(Kind::text), text_(s ? s : "") {}
  FmtArg(const Error& e) : kind_(Kind::text), text_(e.msg) {}
  FmtArg(bool b) : kind_(Kind::boolean), int_(b) {}
  FmtArg(double d) : kind_(Kind::real), real_(d) {}
  FmtArg(float d) : kind_(Kind::real), real_(d) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) FmtArg(I i)
      : kind_(Kind::integer), int_(i) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>) FmtArg(I i)
      : kind_(Kind::unsignedInt), uint_(i) {}

  // Appends the value as placeholder `verb` ('s', 'd', 'q', 'v', 'f') wants it.
  void append(std::string& out, char verb, int width, bool zeroPad, int precision) const;

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double real_ = 0;
};

std::string formatArgs(std::string_view fmt, const FmtArg* args, size_t count);

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return formatArgs(fmt, nullptr, 0);
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return formatArgs(fmt, list, sizeof...(A));
  }
}

// The %q form: the text in double quotes; a backslash before an inner double
// quote or backslash; \a \b \f \n \r \t \v; \xHH for other control bytes, 0x7F
// and bytes that are not valid UTF-8; \uHHHH (\UHHHHHHHH above U+FFFF) for
// other non-printable characters; printable characters, umlauts included, as
// they are. Hex digits are lower case.
std::string quote(std::string_view text);

// Shortest decimal text that reads back to the same double ("0.1", "50",
// "1e+21"); callers must not pass a non-finite value.
std::string shortestDouble(double d);
