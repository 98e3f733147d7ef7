#include "internal/secrets/reserved.h"

#include "internal/secrets/secrets.h"

namespace stavelin::secrets {

const std::string& Reserved::Value(std::string_view key) const {
  static const std::string kNone;
  for (const auto& k : kReservedKeys) {
    if (k.name == key) return this->*k.field;
  }
  return kNone;
}

base::Result<Reserved> ReadReserved(const std::string& data_dir) {
  auto set = Get(data_dir, std::string(kReservedSet));
  if (!set) return std::unexpected(std::move(set.error()));
  Reserved r;
  for (const auto& k : kReservedKeys) {
    if (auto it = set->find(std::string(k.name)); it != set->end()) r.*k.field = it->second;
  }
  return r;
}

}  // namespace stavelin::secrets
