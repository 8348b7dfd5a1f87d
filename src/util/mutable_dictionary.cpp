/*
 * Checks key and value before Map::set, so a rejected value leaves an earlier entry untouched.
 */
#include "util/mutable_dictionary.h"

#include "util/zp_utils_values.h"

namespace nuvari {

void NuvariMutableDictionary::setObject(const Value& v, std::string_view key) {
  if (ZpUtils::isEmptyOrNull(key) || ZpUtils::isEmptyOrNull(&v)) return;
  dictionary_.set(std::string(key), v);
}

}  // namespace nuvari
