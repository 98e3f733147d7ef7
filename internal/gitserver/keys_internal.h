#pragma once

#include <cstddef>

namespace stavelin::gitserver {

// keyFileParses counts the key files this process has parsed, for the tests of the kept keys.
[[nodiscard]] size_t keyFileParses();

}  // namespace stavelin::gitserver
