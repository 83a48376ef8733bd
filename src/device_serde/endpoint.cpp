#include "device_serde/copy_fields.h"

namespace corvane::device_serde {

// device_id and service_instance_id exist only in the device form: left
// absent in one direction, dropped in the other.
DeviceForm::Endpoint ConfigEndpointFromStorePB(const StoreForm::Endpoint& endpoint) {
  DeviceForm::Endpoint result;
  detail::copyEndpoint(endpoint, &result);
  return result;
}

StoreForm::Endpoint ConfigEndpointToStorePB(const DeviceForm::Endpoint& endpoint) {
  StoreForm::Endpoint result;
  detail::copyEndpoint(endpoint, &result);
  return result;
}

}  // namespace corvane::device_serde
