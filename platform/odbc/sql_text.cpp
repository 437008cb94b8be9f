// What an SQL text is made of, as far as what a database makes of it goes:
// its tokens, counted as SQLite's tokenizer would cut them, and the words
// for a statement refused for one of its database's limits.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/odbc/odbc.h"
#include "platform/text/text.h"

namespace quor::odbc {

namespace {

bool IdChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c >= 0x80;
}
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool HexDigit(unsigned char c) { return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool Space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Where the scan and SQLite's tokenizer could differ, the scan counts more:
// a text it took for one quoted token while SQLite reads many would hide
// their cost, so quotes, comments and variables are cut as SQLite cuts
// them; an operator of two characters counts two, a number's sign one more.
uint64_t SqlTokens(std::string_view sql) {
  uint64_t tokens = 0;
  const size_t n = sql.size();
  const auto at = [&](size_t i) -> unsigned char { return i < n ? static_cast<unsigned char>(sql[i]) : 0; };
  size_t i = 0;
  while (i < n) {
    const unsigned char c = at(i);
    if (Space(c)) {
      ++i;
      continue;
    }
    if (c == '-' && at(i + 1) == '-') {
      const size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? n : end + 1;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      const size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    ++tokens;
    if (c == '\'' || c == '"' || c == '`') {
      // To its closing quote, a doubled one held within.
      for (++i; i < n; ++i) {
        if (at(i) != c) continue;
        if (at(i + 1) != c) break;
        ++i;
      }
      ++i;
    } else if (c == '[') {
      const size_t end = sql.find(']', i);
      i = end == std::string_view::npos ? n : end + 1;
    } else if (Digit(c) || (c == '.' && Digit(at(i + 1)))) {
      // A number: hexadecimal digits, or digits with a point and an
      // exponent; letters right after it make it one bad token.
      if (c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X') && HexDigit(at(i + 2))) {
        for (i += 3; HexDigit(at(i)); ++i) {
        }
      } else {
        while (Digit(at(i))) ++i;
        if (at(i) == '.')
          while (Digit(at(++i))) {
          }
        if ((at(i) == 'e' || at(i) == 'E') &&
            (Digit(at(i + 1)) || ((at(i + 1) == '+' || at(i + 1) == '-') && Digit(at(i + 2))))) {
          for (i += 2; Digit(at(i)); ++i) {
          }
        }
      }
      while (IdChar(at(i))) ++i;
    } else if (c == '$' || c == '@' || c == ':' || c == '#') {
      // A variable; a Tcl one may go on with "::" and a "(...)" of anything
      // but white space.
      size_t name = 0;
      for (++i; i < n; ++i) {
        const unsigned char d = at(i);
        if (IdChar(d)) {
          ++name;
        } else if (d == '(' && name > 0) {
          while (++i < n && !Space(at(i)) && at(i) != ')') {
          }
          if (at(i) == ')') ++i;
          break;
        } else if (d == ':' && at(i + 1) == ':') {
          ++i;
        } else {
          break;
        }
      }
    } else if (IdChar(c)) {
      while (++i < n && IdChar(at(i))) {
      }
    } else {
      ++i;
    }
  }
  return tokens;
}

namespace {

// A whole number at the start of `text`, taken off it.
std::optional<unsigned> TakeNumber(std::string_view& text) {
  unsigned number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return number;
}

}  // namespace

std::optional<std::string> LimitReached(std::string_view said) {
  // SQLite's "Expression tree is too large (maximum depth 1000)", at the end
  // of what the driver said but for its code ("(1)" from SQLite's driver):
  // nothing of the statement's text can end so.
  constexpr std::string_view kDepth = "Expression tree is too large (maximum depth ";
  const size_t found = said.rfind(kDepth);
  if (found == std::string_view::npos) return std::nullopt;
  std::string_view rest = said.substr(found + kDepth.size());
  while (!rest.empty() && Space(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
  const std::optional<unsigned> depth = TakeNumber(rest);
  if (!depth || !rest.starts_with(")")) return std::nullopt;
  rest.remove_prefix(1);
  if (rest.starts_with(" (")) {
    rest.remove_prefix(2);
    if (!TakeNumber(rest) || rest != ")") return std::nullopt;
  } else if (!rest.empty()) {
    return std::nullopt;
  }
  return text::Format(
      "The condition is nested or chained too deeply for the database: SQLite takes an expression at most %u "
      "levels deep (its expression depth limit), and each AND or OR of a chain is one level more. Use IN (...) "
      "for a list of values, or fewer terms.",
      *depth);
}

}  // namespace quor::odbc
