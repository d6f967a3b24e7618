// Kept for files not yet moved to the shared helpers: the streaming upload
// client now lives in support/upload_client.h.
#pragma once

#include "support/upload_client.h"
