/*
 * Converts a whole configuration between the store and device forms, both ways through
 * detail::copyConfig into a new message.
 */
#include "device_serde/copy_fields.h"

namespace corvane::device_serde {

DeviceForm ConfigFromStorePB(const StoreForm& config) {
  DeviceForm result;
  detail::copyConfig(config, &result);
  return result;
}

StoreForm ConfigToStorePB(const DeviceForm& config) {
  StoreForm result;
  detail::copyConfig(config, &result);
  return result;
}

}  // namespace corvane::device_serde
