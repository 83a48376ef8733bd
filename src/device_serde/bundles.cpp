/*
 * Converts bundle lists between the store form and the device form; detail::copyBundles does both
 * directions, each time into a new, empty list.
 */
#include "device_serde/copy_fields.h"

namespace corvane::device_serde {

List<DeviceForm::Bundle> ConfigBundlesFromStorePB(const List<StoreForm::Bundle>& bundles) {
  List<DeviceForm::Bundle> result;
  detail::copyBundles(bundles, &result);
  return result;
}

List<StoreForm::Bundle> ConfigBundlesToStorePB(const List<DeviceForm::Bundle>& bundles) {
  List<StoreForm::Bundle> result;
  detail::copyBundles(bundles, &result);
  return result;
}

}  // namespace corvane::device_serde
