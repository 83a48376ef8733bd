#pragma once

#include "corvane/fleet/v1/fleet_service.pb.h"
#include "preview/device_preview.h"

namespace corvane::fleet {

namespace fleetpb = corvane::fleet::v1;

// The PreviewDevice answer for a preview, within the bounds of
// preview_limits.h: the changes with their values as JSON and as text for a
// reader (file ids described by the file names their side's configuration
// gives them), the Store writes with their method, in order; what is past a
// bound cut or left out and counted.
fleetpb::PreviewDeviceResponse previewAnswer(const preview::DevicePreview& preview);

}  // namespace corvane::fleet
