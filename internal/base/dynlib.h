#pragma once

#include <string>

#include "internal/base/error.h"

namespace stavelin::base {

// LibraryLoader opens a shared library at run time and fills a table of its functions, for the
// libraries that only some commands use: each library an executable names is loaded and bound
// before main, in every command. The library is never closed, since what it made (handles,
// threads) may outlive any caller.
//
//   base::LibraryLoader load("libcurl.so.4");
//   load(table.easy_init, "curl_easy_init");
//   if (auto r = load.Done(); !r) ...
class LibraryLoader {
 public:
  explicit LibraryLoader(const char* name);

  // Sets fn to the library's function of that name, or to nullptr when it has none (which
  // Done then reports).
  template <class F>
  void operator()(F*& fn, const char* symbol) {
    fn = reinterpret_cast<F*>(find(symbol));
  }

  // Done reports the first failure: the library could not be opened or lacks a function.
  [[nodiscard]] Result<> Done() const;

 private:
  void* find(const char* symbol);

  std::string name_;
  void* handle_ = nullptr;
  std::string error_;  // the first failure
};

}  // namespace stavelin::base
