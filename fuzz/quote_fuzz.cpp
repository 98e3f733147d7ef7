// Quoting of values that end up in shell lines and messages.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "internal/base/strings.h"

using namespace stavelin;

namespace {

// unquoteShellWord reads one POSIX shell word made only of single-quoted parts and \' escapes,
// the only forms ShellQuote writes; false when the text is anything else.
bool unquoteShellWord(std::string_view w, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < w.size()) {
    if (w[i] == '\'') {
      size_t end = w.find('\'', i + 1);
      if (end == std::string_view::npos) return false;
      out.append(w.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (w[i] == '\\' && i + 1 < w.size() && w[i + 1] == '\'') {
      out += '\'';
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string word = base::ShellQuote(text);
  std::string back;
  fuzz::Check(unquoteShellWord(word, back) && back == text, "a shell word reads back as the text");
  std::string q = base::Quote(text);
  fuzz::Check(q.size() >= 2 && q.front() == '"' && q.back() == '"',
              "a quoted text is in double quotes");
  fuzz::Check(base::ValidUTF8(q), "a quoted text is valid UTF-8");
  for (char c : q)
    fuzz::Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
                "no control byte survives quoting");
  return 0;
}
