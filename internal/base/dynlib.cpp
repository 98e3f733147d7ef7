#include "internal/base/dynlib.h"

#include <dlfcn.h>

namespace stavelin::base {

LibraryLoader::LibraryLoader(const char* name) : name_(name) {
  // Every symbol is bound now, so a library that lacks one fails here, not at a later call.
  handle_ = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = fmt::format("cannot load {}: {}", name_, why != nullptr ? why : "unknown reason");
  }
}

void* LibraryLoader::find(const char* symbol) {
  if (handle_ == nullptr) return nullptr;
  void* fn = ::dlsym(handle_, symbol);
  if (fn == nullptr && error_.empty()) error_ = fmt::format("{} has no {}", name_, symbol);
  return fn;
}

Result<> LibraryLoader::Done() const {
  if (!error_.empty()) return Fail(error_);
  return Ok();
}

}  // namespace stavelin::base
