// The device-report and subscription-refresh loops of the service. What they
// do on their schedules comes with the subscription and center-service code;
// until then they only keep their place among the loops and end at the stop
// signal.
#include "core/app/app.h"

namespace korb {

void App::runDeviceReportLoop() { stop_.wait(); }

void App::subscriptionRefreshLoop() { stop_.wait(); }

}  // namespace korb
