/*
 * Lets a whole list of lambdas be converted in either direction, by handing a fresh list to the
 * shared copyLambdas and returning it.
 */
#include "device_serde/copy_fields.h"

namespace corvane::device_serde {

List<DeviceForm::Lambda> ConfigLambdasFromStorePB(const List<StoreForm::Lambda>& lambdas) {
  List<DeviceForm::Lambda> result;
  detail::copyLambdas(lambdas, &result);
  return result;
}

List<StoreForm::Lambda> ConfigLambdasToStorePB(const List<DeviceForm::Lambda>& lambdas) {
  List<StoreForm::Lambda> result;
  detail::copyLambdas(lambdas, &result);
  return result;
}

}  // namespace corvane::device_serde
