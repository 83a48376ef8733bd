/*
 * Logs a preview request, awaits the preview engine and turns its result into the RPC answer; an
 * engine error goes back as it came.
 */
#include "fleet/device_previews.h"

#include <utility>

#include "fleet/preview_answer.h"

namespace corvane::fleet {

// log_ is declared before previewer_, so it copies log before previewer_'s initializer moves that
// parameter away; reversing the members would copy a moved-from logger.
DevicePreviews::DevicePreviews(std::shared_ptr<corvane::store::v1::Store::StubInterface> store,
                               std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> lambdaClient,
                               logging::FieldLogger log, logging::FieldLogger uploadLog)
    : log_(log), previewer_(std::move(store), std::move(lambdaClient), std::move(log), std::move(uploadLog)) {}

Task<Result<fleetpb::PreviewDeviceResponse>> DevicePreviews::preview(
    const CallContext& context, const fleetpb::PreviewDeviceRequest& request) const {
  log_.withField("device", request.device_id()).trace("PreviewDevice()");
  auto preview = co_await previewer_.preview(context, request.device_id());
  if (!preview.ok()) co_return preview.error();
  co_return previewAnswer(*preview);
}

}  // namespace corvane::fleet
