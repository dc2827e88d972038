/*
 * Holds the factories by name in a function-local map, so static initialisers in other files can
 * fill it in any order.
 */
#include "conformance/target.hpp"

namespace varnel_test {

std::map<std::string, TargetFactory>& targets() {
  static std::map<std::string, TargetFactory> all;
  return all;
}

bool register_target(const std::string& name, TargetFactory factory) {
  targets()[name] = std::move(factory);
  return true;
}

}  // namespace varnel_test
