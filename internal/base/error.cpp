#include "internal/base/error.h"

#include <cctype>
#include <cstring>

namespace stavelin::base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error Errno(std::string_view what, int err) {
  std::string message = what.empty() ? ErrnoText(err) : fmt::format("{}: {}", what, ErrnoText(err));
  return Error{.message = std::move(message),
               .code = std::error_code(err, std::generic_category())};
}

Error Wrap(Error inner, std::string_view prefix) {
  Error outer{.message = fmt::format("{}: {}", prefix, inner.message),
              .code = inner.code,
              .exit_status = inner.exit_status};
  outer.cause = std::make_shared<const Error>(std::move(inner));
  return outer;
}

bool IsNotExist(const Error& e) { return e.code == std::errc::no_such_file_or_directory; }

}  // namespace stavelin::base
