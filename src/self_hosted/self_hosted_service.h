// What the rest of the service may use of the self-hosted servers: their
// stored records and the views the web API shows. Other subsystems include
// this header only.
#pragma once

#include "self_hosted/self_hosted_record.h"
#include "self_hosted/self_hosted_view.h"
